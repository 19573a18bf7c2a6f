// Prefix reuse through the engine on the tiny test models: a conversation
// whose every turn extends the previous one resumes from the previous
// turn's retained state and prefills only the new tokens, and produces the
// tokens an engine without a context cache produces for the same prompts
// (up to near ties the reference forward confirms).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "near_tie.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/prepared_prompt.h"
#include "support/test_model_cache.h"

namespace drelix {
namespace {

namespace f = models::qwen3_5::frontend;

struct ModelCase {
  const char* model;
  QType format;
};

PreparedPrompt token_prompt(const std::vector<TokenId>& ids) {
  auto impl = std::make_unique<f::FrontendPrompt::Impl>();
  impl->ids = ids;
  f::fill_text_positions(*impl);
  return make_prepared_prompt(f::FrontendPrompt(std::move(impl)));
}

std::vector<TokenId> fresh_tokens(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>(5 + (i * 37 + seed * 101) % 180));
  return ids;
}

EngineOptions engine_options(const ModelCase& m, std::uint8_t kv_dtype, bool cache) {
  tools::TestModelOptions model;
  model.model = m.model;
  model.matrix_format = m.format;
  EngineOptions options;
  options.artifact_path = testing::cached_test_model(model);
  options.max_context = 512;
  options.kv_capacity.tokens = 512;
  options.cuda_graph = false;
  options.prefill_chunk = 128;
  options.kv_dtype = kv_dtype;
  options.context_cache.enabled = cache;
  return options;
}

GenerationResult run(Engine& engine, const std::vector<TokenId>& prompt, std::uint32_t tokens) {
  RequestOptions request;
  request.max_new_tokens = tokens;
  request.default_stops = false;
  request.sampling.temperature = 0.0f;
  return engine.submit(token_prompt(prompt), request, OutputConsumerMode::Buffered, {}).wait(nullptr);
}

// A KV pool of about two conversations of the pressure test.
constexpr std::uint32_t kPressureKvTokens = 128;

// Three turns, each the previous prompt, its answer and new tokens: turn
// N + 1 reuses everything turn N's state covers (its prompt and answer but
// the last token, which was sampled and never run).
class EngineReuseConversation : public ::testing::TestWithParam<std::tuple<ModelCase, std::uint8_t>> {};

TEST_P(EngineReuseConversation, PrefillsOnlyItsNewTokensAndMatchesAnEngineWithoutCache) {
  const auto [m, kv] = GetParam();
  Engine reuse(engine_options(m, kv, true));
  Engine plain(engine_options(m, kv, false));
  std::vector<TokenId> prompt = fresh_tokens(24, kv);
  std::uint32_t expected_reuse = 0;
  std::uint64_t expected_total = 0;
  for (std::uint32_t turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    const GenerationResult a = run(reuse, prompt, 4);
    const GenerationResult b = run(plain, prompt, 4);
    ASSERT_EQ(a.token_ids.size(), 4u);
    testing::expect_same_or_near_tie(engine_options(m, kv, true).artifact_path, kv, prompt, a.token_ids,
                                     b.token_ids);
    EXPECT_EQ(a.reused_prompt_tokens, expected_reuse);
    EXPECT_EQ(a.prefix_reuse_path, expected_reuse == 0 ? 0 : 1);
    EXPECT_EQ(b.reused_prompt_tokens, 0u);
    expected_total += expected_reuse;
    prompt.insert(prompt.end(), a.token_ids.begin(), a.token_ids.end());
    expected_reuse = static_cast<std::uint32_t>(prompt.size()) - 1;
    const std::vector<TokenId> more = fresh_tokens(8 + turn, 7 + turn);
    prompt.insert(prompt.end(), more.begin(), more.end());
  }
  const EngineRuntimeStatistics on = reuse.runtime_statistics();
  const EngineRuntimeStatistics off = plain.runtime_statistics();
  EXPECT_EQ(on.reused_prompt_tokens, expected_total);
  EXPECT_EQ(on.selections[1], 2u);
  EXPECT_EQ(on.state_moves, 2u);
  EXPECT_EQ(on.computed_prefill_tokens + expected_total, off.computed_prefill_tokens);
}

// Four conversations take turns on an engine whose KV pool holds about two
// of them: kept states must give way to each new turn, and every turn still
// completes with the tokens of an engine without a cache. The first
// conversation is the longest, so its state is the dearest to rebuild: the
// cost model keeps it while the short ones give way (the least recently
// used order would drop it), and its later turns reuse it.
TEST(EngineReusePressure, InterleavedConversationsOnASmallKvPoolMatchAnEngineWithoutCache) {
  const ModelCase m{"tiny", QType::Q8_G32_FP16};
  EngineOptions small = engine_options(m, 0, true);
  small.kv_capacity.tokens = kPressureKvTokens;
  small.max_context = kPressureKvTokens;
  Engine reuse(small);
  Engine plain(engine_options(m, 0, false));
  std::vector<std::vector<TokenId>> prompts;
  for (std::uint32_t c = 0; c < 4; ++c) prompts.push_back(fresh_tokens(c == 0 ? 56 : 12 + 2 * c, 11 + c));
  std::uint64_t reused = 0;
  std::uint32_t evicting = 0;  // admissions that released kept states
  for (std::uint32_t turn = 0; turn < 3; ++turn) {
    for (std::uint32_t c = 0; c < prompts.size(); ++c) {
      SCOPED_TRACE("conversation " + std::to_string(c) + " turn " + std::to_string(turn));
      std::vector<TokenId>& prompt = prompts[c];
      const GenerationResult a = run(reuse, prompt, 4);
      const GenerationResult b = run(plain, prompt, 4);
      ASSERT_EQ(a.token_ids.size(), 4u);
      testing::expect_same_or_near_tie(small.artifact_path, 0, prompt, a.token_ids, b.token_ids);
      if (c == 0) reused += a.reused_prompt_tokens;
      if (a.materialization.selected_degradation_units > 0) {
        ++evicting;
        EXPECT_GT(a.materialization.targets_evaluated, 1u);
        EXPECT_EQ(a.materialization.predicted_total_ns,
                  a.materialization.predicted_now_ns + a.materialization.predicted_future_loss_ns);
      }
      prompt.insert(prompt.end(), a.token_ids.begin(), a.token_ids.end());
      const std::vector<TokenId> more = fresh_tokens(6, 3 * c + turn);
      prompt.insert(prompt.end(), more.begin(), more.end());
    }
  }
  EXPECT_GT(reused, 0u);
  EXPECT_GT(evicting, 0u);
}

INSTANTIATE_TEST_SUITE_P(ModelsAndKvDtypes, EngineReuseConversation,
                         ::testing::Combine(::testing::Values(ModelCase{"tiny", QType::Q8_G32_FP16},
                                                              ModelCase{"tiny-moe", QType::Q8_G32_FP16}),
                                            ::testing::Values(std::uint8_t{0}, std::uint8_t{1},
                                                              std::uint8_t{2}, std::uint8_t{3},
                                                              std::uint8_t{4})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).model == std::string("tiny") ? "Dense"
                                                                                                   : "Moe") +
                                  "Kv" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace drelix
