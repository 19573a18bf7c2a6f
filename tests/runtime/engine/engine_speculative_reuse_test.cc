// Prefix reuse while decoding speculatively: a conversation whose turns
// extend the last one resumes at the retained endpoint, and one whose next
// rendering drops the last answer resumes at its rewrite checkpoint, with
// the MTP head, the DFlash draft (whose Full KV is the Backend KV) and the
// DFlash2 draft (all local layers). Each turn prefills only its new tokens
// and produces the tokens of the same engine without a context cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "near_tie.h"
#include "progress_gate.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/prepared_prompt.h"
#include "support/test_model_cache.h"
#include "user_prompt.h"

namespace drelix {
namespace {
namespace engine_speculative_reuse_test {

namespace f = models::qwen3_5::frontend;

struct SpeculativeCase {
  const char* model;
  std::uint8_t backend;  // 1 MTP, 2 DFlash, 3 DFlash2
  std::uint32_t window;
};

// Prints the case by value, so test listings read the same in every run.
void PrintTo(const SpeculativeCase& c, std::ostream* out) {
  *out << c.model << ", backend " << static_cast<int>(c.backend) << ", window " << c.window;
}

const SpeculativeCase kCases[] = {
    {"tiny-mtp-echo", 1, 3},
    {"tiny-dflash", 2, 4},
    {"tiny-dflash2", 3, 4},
};

// `shared`: a shared-prefix capture point (a system prompt's end).
PreparedPrompt token_prompt(const std::vector<TokenId>& ids, std::uint32_t rewrite,
                            std::uint32_t shared = 0) {
  auto impl = std::make_unique<f::FrontendPrompt::Impl>();
  impl->ids = ids;
  f::fill_text_positions(*impl);
  if (rewrite != 0) impl->rewrite_checkpoint = f::RewriteCheckpoint{false, rewrite};
  if (shared != 0) impl->cache_plan.markers.push_back(f::PlannedCacheMarker{0, 1, shared, 1});
  return make_prepared_prompt(f::FrontendPrompt(std::move(impl)));
}

std::vector<TokenId> fresh_tokens(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>((i * 37 + seed * 101 + 5) % 200));
  return ids;
}

EngineOptions engine_options(const SpeculativeCase& c, bool cache) {
  tools::TestModelOptions model;
  model.model = c.model;
  model.matrix_format = QType::Q8_G32_FP16;
  EngineOptions options;
  options.artifact_path = testing::cached_test_model(model);
  options.max_context = 512;
  options.kv_capacity.tokens = 512;
  options.cuda_graph = false;
  options.prefill_chunk = 128;
  options.speculative_backend = c.backend;
  options.draft_tokens = c.window;
  options.context_cache.enabled = cache;
  return options;
}

GenerationResult run(Engine& engine, const std::vector<TokenId>& prompt, std::uint32_t tokens,
                     std::uint32_t rewrite = 0, std::uint32_t shared = 0) {
  RequestOptions request;
  request.max_new_tokens = tokens;
  request.default_stops = false;
  request.sampling.temperature = 0.0f;
  return engine.submit(token_prompt(prompt, rewrite, shared), request, OutputConsumerMode::Buffered, {})
      .wait(nullptr);
}

class EngineSpeculativeReuse : public ::testing::TestWithParam<SpeculativeCase> {};

// Three turns, each the previous prompt, its answer and new tokens: turn
// N + 1 resumes at turn N's endpoint. Returns the tokens reused.
std::uint64_t endpoint_conversation(const SpeculativeCase& c, Engine& reuse, Engine& plain) {
  std::vector<TokenId> prompt = fresh_tokens(24, c.backend);
  std::uint32_t expected_reuse = 0;
  std::uint64_t reused = 0;
  std::uint64_t drafted = 0;
  for (std::uint32_t turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE("endpoint turn " + std::to_string(turn));
    const GenerationResult a = run(reuse, prompt, 8);
    const GenerationResult b = run(plain, prompt, 8);
    EXPECT_EQ(a.token_ids.size(), 8u);
    testing::expect_same_or_near_tie(engine_options(c, true).artifact_path, 0, prompt, a.token_ids,
                                     b.token_ids);
    EXPECT_EQ(a.reused_prompt_tokens, expected_reuse);
    EXPECT_EQ(a.prefix_reuse_path, expected_reuse == 0 ? 0 : 1);
    EXPECT_TRUE(a.speculative.present);
    drafted += a.speculative.drafted_tokens;
    reused += a.reused_prompt_tokens;
    prompt.insert(prompt.end(), a.token_ids.begin(), a.token_ids.end());
    expected_reuse = static_cast<std::uint32_t>(prompt.size()) - 1;
    const std::vector<TokenId> more = fresh_tokens(8 + turn, 7 + turn);
    prompt.insert(prompt.end(), more.begin(), more.end());
  }
  EXPECT_GT(drafted, 0u);
  return reused;
}

// Each prompt is the stable history, the last answer rendered anew, the next
// user message and a generation header, with its rewrite checkpoint after
// the user message: the second turn resumes at the first one's checkpoint,
// whose next token differs from the one the first turn had there.
std::uint64_t rewrite_conversation(const SpeculativeCase& c, Engine& reuse, Engine& plain) {
  const std::vector<TokenId> header = {11, 12, 13};
  std::vector<TokenId> stable = fresh_tokens(40, 2);
  std::uint32_t expected_reuse = 0;
  std::uint64_t reused = 0;
  for (std::uint32_t turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE("rewrite turn " + std::to_string(turn));
    std::vector<TokenId> prompt = stable;
    const auto checkpoint = static_cast<std::uint32_t>(prompt.size());
    prompt.insert(prompt.end(), header.begin(), header.end());
    const GenerationResult a = run(reuse, prompt, 8, checkpoint);
    const GenerationResult b = run(plain, prompt, 8, checkpoint);
    EXPECT_EQ(a.token_ids.size(), 8u);
    testing::expect_same_or_near_tie(engine_options(c, true).artifact_path, 0, prompt, a.token_ids,
                                     b.token_ids);
    EXPECT_EQ(a.reused_prompt_tokens, expected_reuse);
    EXPECT_EQ(a.prefix_reuse_path, expected_reuse == 0 ? 0 : 2);
    reused += a.reused_prompt_tokens;
    expected_reuse = checkpoint;
    const std::vector<TokenId> rendered = fresh_tokens(5, 20 + turn);
    const std::vector<TokenId> user = fresh_tokens(9, 30 + turn);
    stable.insert(stable.end(), rendered.begin(), rendered.end());
    stable.insert(stable.end(), user.begin(), user.end());
  }
  return reused;
}

TEST_P(EngineSpeculativeReuse, ATurnResumesAtTheLastTurnsEndpointWithTheTokensOfAnEngineWithoutCache) {
  const SpeculativeCase c = GetParam();
  Engine reuse(engine_options(c, true));
  Engine plain(engine_options(c, false));
  const std::uint64_t reused = endpoint_conversation(c, reuse, plain);
  const EngineRuntimeStatistics on = reuse.runtime_statistics();
  EXPECT_EQ(on.selections[1], 2u);
  EXPECT_EQ(on.computed_prefill_tokens + reused, plain.runtime_statistics().computed_prefill_tokens);
}

TEST_P(EngineSpeculativeReuse,
       ATurnResumesAtTheLastTurnsRewriteCheckpointWithTheTokensOfAnEngineWithoutCache) {
  const SpeculativeCase c = GetParam();
  Engine reuse(engine_options(c, true));
  Engine plain(engine_options(c, false));
  const std::uint64_t reused = rewrite_conversation(c, reuse, plain);
  const EngineRuntimeStatistics on = reuse.runtime_statistics();
  EXPECT_EQ(on.selections[2], 1u);
  EXPECT_EQ(on.computed_prefill_tokens + reused, plain.runtime_statistics().computed_prefill_tokens);
}

// A request that ends on its first token leaves its endpoint exactly at its
// prompt's end; the same prompt again is reused whole: its first token comes
// from the retained tail hidden state (with MTP through the exact-hit
// bridge, which also proposes the first drafts) and nothing is prefilled.
// Tokens, drafts and acceptance equal those of an engine without a cache
// (the MTP echo head's drafts are accepted where this prompt's answer
// repeats a token).
TEST_P(EngineSpeculativeReuse, APromptReusedToItsEndGetsTheTokensAndDraftsOfAnEngineWithoutCache) {
  const SpeculativeCase c = GetParam();
  Engine reuse(engine_options(c, true));
  Engine plain(engine_options(c, false));
  // The tokens of a chat prompt whose answer repeats a token (so the MTP
  // echo head's drafts are accepted there), sent as plain tokens.
  const std::vector<TokenId> prompt =
      plain.prepare(testing::user_says("Hello!"), {}).release()->prompt.impl().ids;
  const GenerationResult first = run(reuse, prompt, 1);
  ASSERT_EQ(first.token_ids.size(), 1u);
  // Another prompt in between leaves its own drafts in the device buffers.
  run(reuse, fresh_tokens(20, 40 + c.backend), 2);
  const std::uint64_t prefilled = reuse.runtime_statistics().computed_prefill_tokens;
  const GenerationResult a = run(reuse, prompt, 28);
  const GenerationResult b = run(plain, prompt, 28);
  const std::uint64_t prompt_tokens = prompt.size();
  EXPECT_EQ(a.reused_prompt_tokens, prompt_tokens);
  EXPECT_EQ(a.prefix_reuse_path, 1);
  EXPECT_EQ(reuse.runtime_statistics().computed_prefill_tokens, prefilled);
  ASSERT_EQ(a.token_ids.size(), 28u);
  EXPECT_EQ(a.token_ids.front(), first.token_ids.front());
  EXPECT_EQ(a.token_ids, b.token_ids);
  EXPECT_EQ(a.speculative.rounds, b.speculative.rounds);
  EXPECT_EQ(a.speculative.drafted_tokens, b.speculative.drafted_tokens);
  EXPECT_EQ(a.speculative.accepted_per_position, b.speculative.accepted_per_position);
  EXPECT_GT(a.speculative.drafted_tokens, 0u);
}

// Two requests with one system prompt: the first publishes it as a shared
// prefix, with the speculative decoder's state (the MTP KV one entry short
// of it, the DFlash draft's Full KV and rings at it); the second forks it
// (the MTP head bridged with its own next token) and prefills only its own
// part. Both get the tokens of an engine without a cache.
TEST_P(EngineSpeculativeReuse, ASecondRequestForksTheFirstsSystemPromptWithTheDraftersState) {
  const SpeculativeCase c = GetParam();
  EngineOptions on = engine_options(c, true), off = engine_options(c, false);
  on.max_concurrency = off.max_concurrency = 2;
  on.kv_capacity.tokens = off.kv_capacity.tokens = 1024;
  Engine reuse(std::move(on));
  Engine plain(std::move(off));
  constexpr std::uint32_t kSystem = 70;  // a partial tail page in every KV space
  const std::vector<TokenId> system = fresh_tokens(kSystem, 3);
  std::vector<TokenId> first = system, second = system;
  const std::vector<TokenId> first_user = fresh_tokens(20, 4), second_user = fresh_tokens(25, 5);
  first.insert(first.end(), first_user.begin(), first_user.end());
  second.insert(second.end(), second_user.begin(), second_user.end());
  RequestOptions request;
  request.max_new_tokens = 24;
  request.default_stops = false;
  request.sampling.temperature = 0.0f;
  // The second request arrives while the first, which holds the prefix, runs.
  testing::ProgressGate gate(kSystem + 1);
  GenerationHandle running =
      reuse.submit(token_prompt(first, 0, kSystem), request, OutputConsumerMode::Streaming, {});
  GenerationResult a;
  std::thread waiter([&] { a = running.wait(&gate); });
  gate.wait();
  const GenerationResult b = run(reuse, second, 12, 0, kSystem);
  waiter.join();
  const GenerationResult a_alone = run(plain, first, 24);
  const GenerationResult b_alone = run(plain, second, 12);
  const std::filesystem::path artifact = engine_options(c, true).artifact_path;
  testing::expect_same_or_near_tie(artifact, 0, first, a.token_ids, a_alone.token_ids);
  testing::expect_same_or_near_tie(artifact, 0, second, b.token_ids, b_alone.token_ids);
  EXPECT_EQ(b.reused_prompt_tokens, kSystem);
  EXPECT_EQ(b.prefix_reuse_path, 5);
  EXPECT_GT(b.speculative.drafted_tokens, 0u);
  // The forked drafter proposes what a fresh prefill's would.
  if (b.token_ids == b_alone.token_ids) {
    EXPECT_EQ(b.speculative.rounds, b_alone.speculative.rounds);
    EXPECT_EQ(b.speculative.accepted_per_position, b_alone.speculative.accepted_per_position);
  }
  EXPECT_EQ(reuse.runtime_statistics().computed_prefill_tokens + kSystem,
            plain.runtime_statistics().computed_prefill_tokens);
}

// A prompt that is exactly a shared prefix, published at the end of an
// earlier request's identical prompt with the hidden state its first token
// was sampled from: the fork samples its first token from that state (with
// MTP through the exact-hit bridge) and prefills nothing, and its tokens,
// drafts and acceptance equal those of an engine without a cache.
TEST_P(EngineSpeculativeReuse, APromptThatIsAWholeSharedPrefixIsForkedWithoutPrefill) {
  const SpeculativeCase c = GetParam();
  EngineOptions on = engine_options(c, true);
  on.max_concurrency = 2;  // room for the fork beside the first request's kept continuation
  on.kv_capacity.tokens = 1024;
  Engine plain(engine_options(c, false));
  {
    // A prefix published inside a longer prompt keeps no such state: a
    // prompt that is exactly that prefix is prefilled whole.
    Engine reuse{EngineOptions(on)};
    const std::vector<TokenId> inner = fresh_tokens(30, 11);
    std::vector<TokenId> longer = inner;
    const std::vector<TokenId> more = fresh_tokens(10, 12);
    longer.insert(longer.end(), more.begin(), more.end());
    run(reuse, longer, 2, 0, 30);
    const GenerationResult whole = run(reuse, inner, 8, 0, 30);
    EXPECT_EQ(whole.reused_prompt_tokens, 0u);
    EXPECT_EQ(whole.token_ids, run(plain, inner, 8).token_ids);
  }
  Engine reuse(std::move(on));
  const std::vector<TokenId> prompt =
      plain.prepare(testing::user_says("Hello!"), {}).release()->prompt.impl().ids;
  const auto n = static_cast<std::uint32_t>(prompt.size());
  // The first request's own endpoint lies past the prompt, so only the
  // shared prefix serves the second.
  const GenerationResult first = run(reuse, prompt, 6, 0, n);
  ASSERT_EQ(first.token_ids.size(), 6u);
  const std::uint64_t prefilled = reuse.runtime_statistics().computed_prefill_tokens;
  const GenerationResult a = run(reuse, prompt, 28, 0, n);
  const GenerationResult b = run(plain, prompt, 28);
  EXPECT_EQ(a.reused_prompt_tokens, n);
  EXPECT_EQ(a.prefix_reuse_path, 5);
  EXPECT_EQ(reuse.runtime_statistics().computed_prefill_tokens, prefilled);
  ASSERT_EQ(a.token_ids.size(), 28u);
  EXPECT_EQ(a.token_ids, b.token_ids);
  EXPECT_EQ(a.speculative.rounds, b.speculative.rounds);
  EXPECT_EQ(a.speculative.drafted_tokens, b.speculative.drafted_tokens);
  EXPECT_EQ(a.speculative.accepted_per_position, b.speculative.accepted_per_position);
  EXPECT_GT(a.speculative.drafted_tokens, 0u);
}

std::string backend_name(const ::testing::TestParamInfo<SpeculativeCase>& info) {
  static const char* const kNames[] = {"", "Mtp", "DFlash", "DFlash2"};
  return kNames[info.param.backend];
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineSpeculativeReuse, ::testing::ValuesIn(kCases), backend_name);

}  // namespace engine_speculative_reuse_test
}  // namespace
}  // namespace drelix
