// The engine decoding with the model's MTP head and with the DFlash and
// DFlash2 block drafters: greedy requests get the tokens they get without
// speculation (with the decode graphs on and off), and each result
// carries its acceptance statistics. The MTP test model's
// echoing head drafts the target's last token, so drafts are accepted where
// the target repeats one (the first request's does, at its 24th token).
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "near_tie.h"
#include "runtime/engine/engine.h"
#include "support/test_model_cache.h"
#include "user_prompt.h"

namespace drelix {
namespace {
namespace engine_speculative_test {

using testing::user_says;

constexpr std::uint32_t kTokens = 32;
// The first prompt's continuation repeats a token once.
const char* const kPrompts[] = {"Hello!", "hello there, how are you"};

// One engine configuration: the test model and its speculative backend (0
// none, 1 MTP, 2 DFlash, 3 DFlash2) with its draft window.
struct EngineSetup {
  const char* model = "tiny-mtp-echo";
  std::uint8_t backend = 0;
  std::uint32_t window = 0;
  bool graphs = false;
  std::uint32_t concurrency = 1;
  QType format = QType::Q8_G32_FP16;  // of the model's matrices, the draft's included
};

std::filesystem::path artifact_of(const char* name, QType format = QType::Q8_G32_FP16) {
  tools::TestModelOptions model;
  model.model = name;
  model.matrix_format = format;
  return testing::cached_test_model(model);
}

// Greedy requests of `prompts`, request i generating `tokens[i]` tokens,
// submitted together; `ids`, when given, receives the prompts' token ids.
std::vector<GenerationResult> generate(const EngineSetup& setup, const std::vector<const char*>& prompts,
                                       const std::vector<std::uint32_t>& tokens,
                                       std::vector<std::vector<TokenId>>* ids = nullptr) {
  EngineOptions options;
  options.artifact_path = artifact_of(setup.model, setup.format);
  options.max_context = 256;
  options.kv_capacity.tokens = 256 * setup.concurrency;
  options.max_concurrency = setup.concurrency;
  options.cuda_graph = setup.graphs;
  options.speculative_backend = setup.backend;
  options.draft_tokens = setup.window;
  Engine engine(std::move(options));
  std::vector<GenerationHandle> handles;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    RequestOptions request;
    request.max_new_tokens = tokens[i];
    request.default_stops = false;
    request.sampling.temperature = 0.0f;
    if (ids != nullptr)
      ids->push_back(engine.prepare(user_says(prompts[i]), {}).release()->prompt.impl().ids);
    handles.push_back(
        engine.submit(engine.prepare(user_says(prompts[i]), {}), request, OutputConsumerMode::Buffered, {}));
  }
  std::vector<GenerationResult> results;
  for (GenerationHandle& handle : handles) results.push_back(handle.wait(nullptr));
  return results;
}

std::vector<GenerationResult> generate(std::uint8_t backend, std::uint32_t window, bool graphs,
                                       std::uint32_t concurrency) {
  return generate(EngineSetup{"tiny-mtp-echo", backend, window, graphs, concurrency},
                  std::vector<const char*>(std::begin(kPrompts), std::end(kPrompts)), {kTokens, kTokens});
}

// The statistics of one speculative result add up; returns its accepted
// drafts.
std::uint64_t checked_acceptance(const SpeculativeStats& s, std::uint8_t backend, std::uint32_t window) {
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.backend, backend);
  EXPECT_EQ(s.draft_window, window);
  EXPECT_GT(s.rounds, 0u);
  EXPECT_LE(s.accepted_tokens, s.drafted_tokens);
  EXPECT_EQ(s.accepted_per_position.size(), window);
  EXPECT_EQ(std::accumulate(s.accepted_per_position.begin(), s.accepted_per_position.end(), std::uint64_t{0}),
            s.accepted_tokens);
  // Every round either drafted (at most K) or fell back to one token.
  EXPECT_LE(s.drafted_tokens, std::uint64_t{window} * s.rounds);
  return s.accepted_tokens;
}

TEST(EngineSpeculative, MtpRequestsGetThePlainGreedyTokensAndTheirAcceptance) {
  const std::vector<GenerationResult> plain = generate(0, 0, true, 1);
  for (const bool graphs : {false, true}) {
    SCOPED_TRACE(graphs ? "graphs" : "eager");
    const std::vector<GenerationResult> mtp = generate(1, 3, graphs, 1);
    std::uint64_t accepted = 0;
    for (std::size_t r = 0; r < mtp.size(); ++r) {
      EXPECT_EQ(plain[r].token_ids.size(), kTokens);
      EXPECT_EQ(mtp[r].token_ids, plain[r].token_ids) << "request " << r;
      EXPECT_FALSE(plain[r].speculative.present);
      accepted += checked_acceptance(mtp[r].speculative, 1, 3);
    }
    EXPECT_GT(accepted, 0u);
  }
}

// The block drafters through the engine, two lanes for three requests: the
// short second request frees its lane while the first still decodes, and
// the third takes it over. Every request gets its plain greedy tokens.
TEST(EngineSpeculative, DFlashRequestsInTwoLanesGetThePlainGreedyTokens) {
  const std::vector<const char*> prompts = {"Hello!", "hi", "The sea, the wind and the lighthouse."};
  const std::vector<std::uint32_t> tokens = {48, 5, 48};
  for (const auto& [model, backend] : {std::pair{"tiny-dflash", std::uint8_t{2}}, {"tiny-dflash2", 3}}) {
    SCOPED_TRACE(model);
    std::vector<std::vector<TokenId>> ids;
    const std::vector<GenerationResult> plain =
        generate(EngineSetup{model, 0, 0, false, 2}, prompts, tokens, &ids);
    const std::vector<GenerationResult> drafted =
        generate(EngineSetup{model, backend, 4, false, 2}, prompts, tokens);
    std::uint64_t accepted = 0;
    for (std::size_t r = 0; r < prompts.size(); ++r) {
      SCOPED_TRACE("request " + std::to_string(r));
      ASSERT_EQ(plain[r].token_ids.size(), tokens[r]);
      ASSERT_EQ(drafted[r].token_ids.size(), tokens[r]);
      // The rows of a verification round differently from single decode
      // rows, so the runs may part, but only at a near tie.
      testing::expect_same_or_near_tie(artifact_of(model), 0, ids[r], plain[r].token_ids,
                                       drafted[r].token_ids);
      accepted += checked_acceptance(drafted[r].speculative, backend, 4);
    }
    // The random DFlash draft of the tiny model is not accepted on these
    // chat prompts (the Program tests show its acceptance on longer ones);
    // the DFlash2 selector's drafts are.
    if (backend == 3) {
      EXPECT_GT(accepted, 0u);
    }
  }
}

// The block drafters' rounds replayed from the decode graphs captured at
// load: every request gets the eager rounds' tokens and acceptance, with
// two lanes decoding together and one decoding alone.
TEST(EngineSpeculative, DFlashDecodeGraphsGiveTheEagerRoundsTokensAndAcceptance) {
  const std::vector<const char*> prompts = {"Hello!", "hi", "The sea, the wind and the lighthouse."};
  const std::vector<std::uint32_t> tokens = {14, 4, 14};
  for (const auto& [model, backend] : {std::pair{"tiny-dflash", std::uint8_t{2}}, {"tiny-dflash2", 3}}) {
    SCOPED_TRACE(model);
    const std::vector<GenerationResult> eager =
        generate(EngineSetup{model, backend, 4, false, 2}, prompts, tokens);
    const std::vector<GenerationResult> graphs =
        generate(EngineSetup{model, backend, 4, true, 2}, prompts, tokens);
    for (std::size_t r = 0; r < prompts.size(); ++r) {
      SCOPED_TRACE("request " + std::to_string(r));
      ASSERT_EQ(eager[r].token_ids.size(), tokens[r]);
      EXPECT_EQ(graphs[r].token_ids, eager[r].token_ids);
      checked_acceptance(graphs[r].speculative, backend, 4);
      EXPECT_EQ(graphs[r].speculative.rounds, eager[r].speculative.rounds);
      EXPECT_EQ(graphs[r].speculative.drafted_tokens, eager[r].speculative.drafted_tokens);
      EXPECT_EQ(graphs[r].speculative.accepted_per_position, eager[r].speculative.accepted_per_position);
    }
  }
}

// A DFlash draft whose matrices are BF16 (the tiny model's geometry has no
// kernel units; the permissive host runs it on the reference algebra).
TEST(EngineSpeculative, Bf16DFlashDraftsGetThePlainGreedyTokens) {
  const std::vector<const char*> prompts = {"Hello!", "The sea, the wind and the lighthouse."};
  const std::vector<std::uint32_t> tokens = {12, 12};
  for (const auto& [model, backend] :
       {std::pair{"tiny-dflash", std::uint8_t{2}}, std::pair{"tiny-dflash2", std::uint8_t{3}}}) {
    SCOPED_TRACE(model);
    std::vector<std::vector<TokenId>> ids;
    const std::vector<GenerationResult> plain =
        generate(EngineSetup{model, 0, 0, false, 2, QType::BF16}, prompts, tokens, &ids);
    const std::vector<GenerationResult> drafted =
        generate(EngineSetup{model, backend, 4, false, 2, QType::BF16}, prompts, tokens);
    for (std::size_t r = 0; r < prompts.size(); ++r) {
      SCOPED_TRACE("request " + std::to_string(r));
      ASSERT_EQ(drafted[r].token_ids.size(), tokens[r]);
      testing::expect_same_or_near_tie(artifact_of(model, QType::BF16), 0, ids[r], plain[r].token_ids,
                                       drafted[r].token_ids);
      checked_acceptance(drafted[r].speculative, backend, 4);
    }
  }
}

}  // namespace engine_speculative_test
}  // namespace
}  // namespace drelix
