// Prefix reuse through the engine on the tiny test models: a conversation
// whose every turn extends the previous one resumes from the previous
// turn's retained state and prefills only the new tokens, and produces the
// tokens an engine without a context cache produces for the same prompts
// (up to near ties the reference forward confirms).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "artifact/format_names.h"
#include "near_tie.h"
#include "product/throughput_record.h"
#include "progress_gate.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/prepared_prompt.h"
#include "support/test_model_cache.h"

namespace drelix {
namespace {
namespace engine_reuse_test {

namespace f = models::qwen3_5::frontend;

struct ModelCase {
  const char* model;
  QType format;

  friend void PrintTo(const ModelCase& m, std::ostream* os) {
    *os << m.model << " " << artifact::qtype_name(m.format);
  }
};

// `rewrite`: the prompt's rewrite checkpoint (where a chat turn's rendered
// history stops being stable), 0 for none.
// `shared`: a shared cache marker (the end of a system prompt), 0 for none.
// `shared`: an explicit shared cache marker there; `anchor`: a private one.
PreparedPrompt token_prompt(const std::vector<TokenId>& ids, std::uint32_t rewrite = 0,
                            std::uint32_t shared = 0, std::uint32_t anchor = 0) {
  auto impl = std::make_unique<f::FrontendPrompt::Impl>();
  impl->ids = ids;
  f::fill_text_positions(*impl);
  if (rewrite != 0) impl->rewrite_checkpoint = f::RewriteCheckpoint{false, rewrite};
  if (shared != 0) impl->cache_plan.markers.push_back(f::PlannedCacheMarker{0, 1, shared, 1});
  if (anchor != 0) impl->cache_plan.markers.push_back(f::PlannedCacheMarker{1, 0, anchor, 2});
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

RequestOptions greedy(std::uint32_t tokens) {
  RequestOptions request;
  request.max_new_tokens = tokens;
  request.default_stops = false;
  request.sampling.temperature = 0.0f;
  return request;
}

GenerationResult run(Engine& engine, const std::vector<TokenId>& prompt, std::uint32_t tokens,
                     std::uint32_t rewrite = 0) {
  return engine.submit(token_prompt(prompt, rewrite), greedy(tokens), OutputConsumerMode::Buffered, {})
      .wait(nullptr);
}

// A KV pool of about two conversations of the pressure test.
constexpr std::uint32_t kPressureKvTokens = 128;

// Three rounds in which every conversation takes a turn on an engine with
// options `on` (greedy, 4 tokens), checked against one with `off`, then is
// extended by its answer and `more` new tokens. `seen(conversation, turn,
// result)` sees every result; `statistics` gets the first engine's at the
// end.
template <class Seen>
void interleave_turns(const EngineOptions& on, const EngineOptions& off,
                      std::vector<std::vector<TokenId>>& prompts, std::uint32_t more, std::uint32_t seed_step,
                      Seen&& seen, EngineRuntimeStatistics& statistics) {
  Engine reuse(on);
  Engine plain(off);
  for (std::uint32_t turn = 0; turn < 3; ++turn) {
    for (std::uint32_t c = 0; c < prompts.size(); ++c) {
      SCOPED_TRACE("conversation " + std::to_string(c) + " turn " + std::to_string(turn));
      std::vector<TokenId>& prompt = prompts[c];
      const GenerationResult a = run(reuse, prompt, 4);
      const GenerationResult b = run(plain, prompt, 4);
      ASSERT_EQ(a.token_ids.size(), 4u);
      testing::expect_same_or_near_tie(on.artifact_path, 0, prompt, a.token_ids, b.token_ids);
      seen(c, turn, a);
      prompt.insert(prompt.end(), a.token_ids.begin(), a.token_ids.end());
      const std::vector<TokenId> fresh = fresh_tokens(more, seed_step * c + turn);
      prompt.insert(prompt.end(), fresh.begin(), fresh.end());
    }
  }
  statistics = reuse.runtime_statistics();
}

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
  // Turns 2 and 3 could also have been built from nothing; without a cache
  // there is never a second way.
  EXPECT_EQ(on.several_ready_admissions, 2u);
  EXPECT_EQ(off.several_ready_admissions, 0u);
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
  small.context_cache.host_kv_capacity_bytes = 0;  // kept states can only be released
  std::vector<std::vector<TokenId>> prompts;
  for (std::uint32_t c = 0; c < 4; ++c) prompts.push_back(fresh_tokens(c == 0 ? 56 : 12 + 2 * c, 11 + c));
  std::uint64_t reused = 0;
  std::uint32_t evicting = 0;  // admissions that released kept states
  EngineRuntimeStatistics statistics;
  interleave_turns(
      small, engine_options(m, 0, false), prompts, 6, 3,
      [&](std::uint32_t c, std::uint32_t, const GenerationResult& a) {
        if (c == 0) reused += a.reused_prompt_tokens;
        if (a.materialization.selected_degradation_units > 0) {
          ++evicting;
          EXPECT_GT(a.materialization.targets_evaluated, 1u);
          EXPECT_EQ(a.materialization.predicted_total_ns,
                    a.materialization.predicted_now_ns + a.materialization.predicted_future_loss_ns);
        }
      },
      statistics);
  EXPECT_GT(reused, 0u);
  EXPECT_GT(evicting, 0u);
  EXPECT_GT(statistics.searches, 0u);
  EXPECT_GT(statistics.private_owners_evicted, 0u);
  EXPECT_GE(statistics.checkpoints_dropped, statistics.private_owners_evicted);
}

// Six conversations take turns on a KV pool of about two, with Host memory
// for the rest: kept states move their KV to Host instead of being dropped,
// come back when their conversation continues, and every turn produces the
// tokens of an engine without a cache.
TEST(EngineReusePressure, KeptStatesMoveToHostAndComeBackWithTheSameTokens) {
  const ModelCase m{"tiny", QType::Q8_G32_FP16};
  EngineOptions small = engine_options(m, 0, true);
  small.kv_capacity.tokens = kPressureKvTokens;
  small.max_context = kPressureKvTokens;
  small.context_cache.host_kv_capacity_bytes = 4u << 20;
  // States and cells for every conversation: only the KV pool is short.
  small.context_cache.device_state_slots = 6;
  small.context_cache.max_private_continuations = 6;
  std::vector<std::vector<TokenId>> prompts;
  for (std::uint32_t c = 0; c < 6; ++c) prompts.push_back(fresh_tokens(20 + 3 * c, 31 + c));
  std::uint32_t resumed = 0;  // turns that reused their conversation's state
  EngineRuntimeStatistics s;
  interleave_turns(
      small, engine_options(m, 0, false), prompts, 5, 2,
      [&](std::uint32_t, std::uint32_t turn, const GenerationResult& a) {
        if (turn > 0 && a.reused_prompt_tokens > 0) ++resumed;
      },
      s);
  EXPECT_GT(s.spill_pages, 0u);
  EXPECT_EQ(s.main_kv_transfer_pages[0], s.spill_pages);
  EXPECT_GT(s.main_kv_transfer_pages[1], 0u);  // restored into resumed lanes
  // The restores were timed and observed.
  EXPECT_GT(s.main_kv_transfer_bytes[1], 0u);
  EXPECT_GT(s.main_kv_transfer_seconds[1], 0.0);
  EXPECT_GE(s.actual_transfer_seconds, s.main_kv_transfer_seconds[1]);
  EXPECT_GE(resumed, 6u);
  EXPECT_GT(s.private_owners_degraded, 0u);  // kept, their KV on Host
}

// Four chat conversations whose next turn resumes at the last turn's
// rewrite checkpoint, past the first KV page, on a KV pool of about one
// turn with Host memory for the rest: kept states move their KV to Host
// while the others run, come back cut to their checkpoint (the full first
// page keeps its Host copy, the rest is cut off), and every turn produces
// the tokens of an engine without a cache.
TEST(EngineReusePressure, KeptStatesMovedToHostResumeAtTheirRewriteCheckpoints) {
  const ModelCase m{"tiny", QType::Q8_G32_FP16};
  EngineOptions small = engine_options(m, 0, true);
  small.kv_capacity.tokens = kPressureKvTokens;
  small.max_context = kPressureKvTokens;
  small.context_cache.host_kv_capacity_bytes = 4u << 20;
  // An endpoint and a rewrite checkpoint per conversation: only the KV pool
  // is short.
  small.context_cache.device_state_slots = 8;
  small.context_cache.max_private_continuations = 4;
  Engine reuse(small);
  Engine plain(engine_options(m, 0, false));
  const std::vector<TokenId> header = {11, 12, 13};
  std::vector<std::vector<TokenId>> stable;
  for (std::uint32_t c = 0; c < 4; ++c) stable.push_back(fresh_tokens(66 + c, 40 + c));
  std::uint32_t resumed = 0;
  for (std::uint32_t turn = 0; turn < 2; ++turn) {
    for (std::uint32_t c = 0; c < stable.size(); ++c) {
      SCOPED_TRACE("conversation " + std::to_string(c) + " turn " + std::to_string(turn));
      std::vector<TokenId> prompt = stable[c];
      const auto checkpoint = static_cast<std::uint32_t>(prompt.size());
      prompt.insert(prompt.end(), header.begin(), header.end());
      const GenerationResult a = run(reuse, prompt, 4, checkpoint);
      const GenerationResult b = run(plain, prompt, 4, checkpoint);
      ASSERT_EQ(a.token_ids.size(), 4u);
      testing::expect_same_or_near_tie(small.artifact_path, 0, prompt, a.token_ids, b.token_ids);
      if (turn > 0 && a.reused_prompt_tokens > 0) {
        EXPECT_EQ(a.reused_prompt_tokens, 66 + c);  // the last turn's checkpoint
        ++resumed;
      }
      const std::vector<TokenId> rendered = fresh_tokens(5, 20 + turn);
      const std::vector<TokenId> user = fresh_tokens(9, 30 + turn);
      stable[c].insert(stable[c].end(), rendered.begin(), rendered.end());
      stable[c].insert(stable[c].end(), user.begin(), user.end());
    }
  }
  const EngineRuntimeStatistics s = reuse.runtime_statistics();
  EXPECT_GT(s.spill_pages, 0u);
  EXPECT_GT(s.main_kv_transfer_pages[1], 0u);
  EXPECT_GE(resumed, 2u);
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

// Chat turns whose next rendering drops the answer as it was generated (as a
// template that strips the thinking does): each prompt is the stable history,
// the last answer rendered anew, the next user message and the generation
// header, with its rewrite checkpoint after the user message. Turn N + 1
// shares only the first turn N's checkpoint tokens with turn N, so it
// resumes there, not at turn N's endpoint.
class EngineRewriteReuse : public ::testing::TestWithParam<std::tuple<ModelCase, std::uint8_t>> {};

TEST_P(EngineRewriteReuse, ATurnResumesAtTheLastTurnsCheckpointAndMatchesAnEngineWithoutCache) {
  const auto [m, kv] = GetParam();
  Engine reuse(engine_options(m, kv, true));
  Engine plain(engine_options(m, kv, false));
  const std::vector<TokenId> header = {11, 12, 13};
  std::vector<TokenId> stable = fresh_tokens(70, 2);  // system prompt and first user message
  std::uint32_t expected_reuse = 0;
  std::uint64_t expected_total = 0;
  for (std::uint32_t turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    std::vector<TokenId> prompt = stable;
    const auto checkpoint = static_cast<std::uint32_t>(prompt.size());
    prompt.insert(prompt.end(), header.begin(), header.end());
    const GenerationResult a = run(reuse, prompt, 4, checkpoint);
    const GenerationResult b = run(plain, prompt, 4, checkpoint);
    testing::expect_same_or_near_tie(engine_options(m, kv, true).artifact_path, kv, prompt, a.token_ids,
                                     b.token_ids);
    EXPECT_EQ(a.reused_prompt_tokens, expected_reuse);
    EXPECT_EQ(a.prefix_reuse_path, expected_reuse == 0 ? 0 : 2);
    expected_total += expected_reuse;
    expected_reuse = checkpoint;
    // The answer as the next turn renders it, then the next user message.
    const std::vector<TokenId> rendered = fresh_tokens(5, 20 + turn);
    const std::vector<TokenId> user = fresh_tokens(9, 30 + turn);
    stable.insert(stable.end(), rendered.begin(), rendered.end());
    stable.insert(stable.end(), user.begin(), user.end());
  }
  const EngineRuntimeStatistics on = reuse.runtime_statistics();
  const EngineRuntimeStatistics off = plain.runtime_statistics();
  EXPECT_EQ(on.reused_prompt_tokens, expected_total);
  EXPECT_EQ(on.selections[2], 2u);
  EXPECT_EQ(on.computed_prefill_tokens + expected_total, off.computed_prefill_tokens);
}

// Every KV dtype on the dense model (the cut-back tail page is stored in
// each format), the MoE model in bf16.
INSTANTIATE_TEST_SUITE_P(ModelsAndKvDtypes, EngineRewriteReuse,
                         ::testing::Values(std::tuple{ModelCase{"tiny", QType::Q8_G32_FP16}, std::uint8_t{0}},
                                           std::tuple{ModelCase{"tiny", QType::Q8_G32_FP16}, std::uint8_t{1}},
                                           std::tuple{ModelCase{"tiny", QType::Q8_G32_FP16}, std::uint8_t{2}},
                                           std::tuple{ModelCase{"tiny", QType::Q8_G32_FP16}, std::uint8_t{3}},
                                           std::tuple{ModelCase{"tiny", QType::Q8_G32_FP16}, std::uint8_t{4}},
                                           std::tuple{ModelCase{"tiny-moe", QType::Q8_G32_FP16},
                                                      std::uint8_t{0}}),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).model == std::string("tiny") ? "Dense"
                                                                                                   : "Moe") +
                                  "Kv" + std::to_string(std::get<1>(info.param));
                         });

// An agent's turns whose rewrite checkpoint stays put while the answer is
// open: turn 2 extends turn 1 whole (a tool result appended) with turn 1's
// rewrite frontier, so it takes turn 1 over at its endpoint and keeps turn
// 1's rewrite checkpoint instead of capturing one; turn 3 renders the answer
// anew and resumes from that kept checkpoint. Turns 4 and 5 each resume at
// turn 3's checkpoint with a prompt whose rewrite frontier is that one
// again: turn 4 runs on a copy of the checkpoint's state, which stays for
// turn 5. Every turn answers as an engine without a cache.
TEST(EngineRewriteReuse, AKeptRewriteCheckpointServesTheNextTurnsOwnAndALaterTurnResumesThere) {
  const ModelCase m{"tiny", QType::Q8_G32_FP16};
  const EngineOptions on = engine_options(m, 0, true);
  Engine reuse(on);
  Engine plain(engine_options(m, 0, false));
  const std::vector<TokenId> header = {11, 12, 13};
  const auto turn = [&](const std::vector<TokenId>& prompt, std::uint32_t rewrite) {
    const GenerationResult a = run(reuse, prompt, 4, rewrite);
    const GenerationResult b = run(plain, prompt, 4, rewrite);
    testing::expect_same_or_near_tie(on.artifact_path, 0, prompt, a.token_ids, b.token_ids);
    return a;
  };
  const std::vector<TokenId> stable = fresh_tokens(70, 41);
  std::vector<TokenId> first = stable;
  first.insert(first.end(), header.begin(), header.end());
  const GenerationResult t1 = turn(first, 70);
  EXPECT_EQ(t1.reused_prompt_tokens, 0u);

  std::vector<TokenId> second = first;
  second.insert(second.end(), t1.token_ids.begin(), t1.token_ids.end());
  const std::vector<TokenId> tool = fresh_tokens(10, 42);
  second.insert(second.end(), tool.begin(), tool.end());
  const GenerationResult t2 = turn(second, 70);
  EXPECT_EQ(t2.prefix_reuse_path, 1);
  EXPECT_EQ(t2.reused_prompt_tokens, 76u);  // turn 1's endpoint

  std::vector<TokenId> third = stable;
  const std::vector<TokenId> rendered = fresh_tokens(5, 43);
  const std::vector<TokenId> user = fresh_tokens(9, 44);
  third.insert(third.end(), rendered.begin(), rendered.end());
  third.insert(third.end(), user.begin(), user.end());
  const auto checkpoint = static_cast<std::uint32_t>(third.size());  // 84
  third.insert(third.end(), header.begin(), header.end());
  const GenerationResult t3 = turn(third, checkpoint);
  EXPECT_EQ(t3.prefix_reuse_path, 2);
  EXPECT_EQ(t3.reused_prompt_tokens, 70u);  // the checkpoint turn 2 kept

  for (std::uint32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("resume " + std::to_string(k));
    std::vector<TokenId> again(third.begin(), third.begin() + checkpoint);
    const std::vector<TokenId> other = fresh_tokens(12, 45 + k);
    again.insert(again.end(), other.begin(), other.end());
    again.insert(again.end(), header.begin(), header.end());
    const GenerationResult t = turn(again, checkpoint);
    EXPECT_EQ(t.prefix_reuse_path, 2);
    EXPECT_EQ(t.reused_prompt_tokens, checkpoint);
  }
  const EngineRuntimeStatistics s = reuse.runtime_statistics();
  EXPECT_EQ(s.selections[1], 1u);
  EXPECT_EQ(s.selections[2], 3u);
  // Turns 1 and 3 capture their checkpoints, turns 2, 4 and 5 capture none.
  EXPECT_EQ(s.captures_completed, 2u);
  // Turn 2 and turn 3 take their images over; turns 4 and 5 copy the kept
  // checkpoint's (forks beside the two captures').
  EXPECT_EQ(s.state_moves, 2u);
  EXPECT_EQ(s.state_forks, 4u);
  EXPECT_EQ(s.historical_fork_hits, 2u);
}

// A prompt that ends exactly at an earlier turn's checkpoint is reused
// whole: its first token is sampled from the checkpoint image's own hidden
// row, taken over at a rewrite checkpoint (the continuation is cut back to
// it) or forked at a long anchor (the continuation stays whole), and it
// answers as an engine without a cache.
TEST(EngineRewriteReuse, APromptEndingAtACheckpointIsReusedWhole) {
  const ModelCase m{"tiny", QType::Q8_G32_FP16};
  EngineOptions on = engine_options(m, 0, true);
  // Room for a fork's state image beside the continuation's endpoint and
  // checkpoint.
  on.context_cache.device_state_slots = 3;
  struct Case {
    bool anchor;  // a long anchor at the checkpoint, else a rewrite checkpoint
    std::uint8_t path;
  };
  for (const Case c : {Case{false, 2}, Case{true, 4}}) {
    SCOPED_TRACE(c.anchor ? "long anchor" : "rewrite checkpoint");
    Engine reuse(on);
    Engine plain(engine_options(m, 0, false));
    const std::vector<TokenId> stable = fresh_tokens(70, 51);
    std::vector<TokenId> first = stable;
    const std::vector<TokenId> more = fresh_tokens(20, 52);
    first.insert(first.end(), more.begin(), more.end());
    const GenerationResult a = reuse.submit(token_prompt(first, c.anchor ? 0 : 70, 0, c.anchor ? 70 : 0),
                                            greedy(4), OutputConsumerMode::Buffered, {})
                                   .wait(nullptr);
    ASSERT_EQ(a.token_ids.size(), 4u);
    const GenerationResult hit = run(reuse, stable, 6, c.anchor ? 0 : 70);
    const GenerationResult alone = run(plain, stable, 6, c.anchor ? 0 : 70);
    testing::expect_same_or_near_tie(on.artifact_path, 0, stable, hit.token_ids, alone.token_ids);
    EXPECT_EQ(hit.prefix_reuse_path, c.path);
    EXPECT_EQ(hit.reused_prompt_tokens, 70u);
    EXPECT_EQ(reuse.runtime_statistics().computed_prefill_tokens, first.size());
  }
}

// Two requests with one system prompt: the first publishes it as a shared
// prefix while it prefills; the second, submitted while the first still
// decodes, forks that prefix (full pages shared, the partial tail copied)
// and prefills only its own part. Both produce an engine without cache's
// tokens.
TEST(EngineSharedPrefix, ASecondRequestForksTheFirstsSystemPromptWhileItRuns) {
  const ModelCase m{"tiny", QType::Q8_G32_FP16};
  EngineOptions on = engine_options(m, 0, true);
  on.max_concurrency = 2;
  EngineOptions off = engine_options(m, 0, false);
  off.max_concurrency = 2;
  Engine reuse(on);
  Engine plain(off);
  constexpr std::uint32_t kSystem = 130;
  const std::vector<TokenId> system = fresh_tokens(kSystem, 3);
  std::vector<TokenId> first = system;
  std::vector<TokenId> second = system;
  const std::vector<TokenId> first_user = fresh_tokens(20, 4);
  const std::vector<TokenId> second_user = fresh_tokens(25, 5);
  first.insert(first.end(), first_user.begin(), first_user.end());
  second.insert(second.end(), second_user.begin(), second_user.end());

  testing::ProgressGate gate(kSystem + 1);
  GenerationHandle running =
      reuse.submit(token_prompt(first, 0, kSystem), greedy(24), OutputConsumerMode::Streaming, {});
  GenerationResult a;
  std::thread waiter([&] { a = running.wait(&gate); });
  gate.wait();
  const GenerationResult b =
      reuse.submit(token_prompt(second, 0, kSystem), greedy(6), OutputConsumerMode::Buffered, {})
          .wait(nullptr);
  waiter.join();

  const GenerationResult a_alone =
      plain.submit(token_prompt(first, 0, kSystem), greedy(24), OutputConsumerMode::Buffered, {})
          .wait(nullptr);
  const GenerationResult b_alone =
      plain.submit(token_prompt(second, 0, kSystem), greedy(6), OutputConsumerMode::Buffered, {})
          .wait(nullptr);
  testing::expect_same_or_near_tie(on.artifact_path, 0, first, a.token_ids, a_alone.token_ids);
  testing::expect_same_or_near_tie(on.artifact_path, 0, second, b.token_ids, b_alone.token_ids);
  EXPECT_EQ(a.reused_prompt_tokens, 0u);
  EXPECT_EQ(b.reused_prompt_tokens, kSystem);
  EXPECT_EQ(b.prefix_reuse_path, 5);
  const EngineRuntimeStatistics with = reuse.runtime_statistics();
  const EngineRuntimeStatistics without = plain.runtime_statistics();
  EXPECT_EQ(with.selections[5], 1u);
  // The second request's fork, and the first's capture of the system
  // prompt, a publication placed on the Device.
  EXPECT_EQ(with.captures_completed, 1u);
  EXPECT_EQ(with.state_forks, 2u);
  EXPECT_EQ(with.computed_prefill_tokens + kSystem, without.computed_prefill_tokens);
}

// The Device KV pool holds a cached conversation and the running request,
// and no page more; Host KV memory is ample. The marked system prompt's
// capture fits only once the conversation's pages move to Host: the pages
// its victim spilled count in the engine's spill pages, as many as the
// Device-to-Host Main KV copies timed.
TEST(EngineSharedPrefix, ACapturesSpilledVictimPagesCountAsSpillPages) {
  const ModelCase m{"tiny", QType::Q8_G32_FP16};
  EngineOptions cached = engine_options(m, 0, true);
  cached.kv_capacity.tokens = 320;
  cached.max_context = 320;
  cached.context_cache.device_state_slots = 8;
  cached.context_cache.max_private_continuations = 4;
  cached.context_cache.host_kv_capacity_bytes = 8u << 20;
  Engine reuse(cached);
  Engine plain(engine_options(m, 0, false));
  const std::vector<TokenId> lengthy = fresh_tokens(150, 61);
  std::vector<TokenId> first = fresh_tokens(100, 62);
  const std::vector<TokenId> question = fresh_tokens(10, 63);
  first.insert(first.end(), question.begin(), question.end());
  for (const auto& [prompt, shared] : {std::pair{lengthy, 0u}, std::pair{first, 100u}}) {
    const GenerationResult a =
        reuse.submit(token_prompt(prompt, 0, shared), greedy(3), OutputConsumerMode::Buffered, {})
            .wait(nullptr);
    const GenerationResult b =
        plain.submit(token_prompt(prompt), greedy(3), OutputConsumerMode::Buffered, {}).wait(nullptr);
    testing::expect_same_or_near_tie(cached.artifact_path, 0, prompt, a.token_ids, b.token_ids);
  }
  const EngineRuntimeStatistics s = reuse.runtime_statistics();
  EXPECT_EQ(s.captures_completed, 1u);
  EXPECT_EQ(s.private_owners_evicted, 0u);
  EXPECT_GT(s.spill_pages, 0u);
  EXPECT_EQ(s.spill_pages, s.main_kv_transfer_pages[0]);
}

// A request keeps a long anchor at its private cache marker; a later one
// that shares only that prefix with it resumes there, on a fork of the
// anchor's state (the anchor stays with the continuation), and gets the
// tokens of an engine without cache.
TEST(EngineLongAnchor, ARequestSharingOnlyTheAnchoredPrefixResumesThere) {
  const ModelCase m{"tiny", QType::Q8_G32_FP16};
  // Room for the fork's state images beside the continuation's endpoint
  // and anchor.
  EngineOptions cached = engine_options(m, 0, true);
  cached.context_cache.device_state_slots = 3;
  Engine reuse(cached);
  Engine plain(engine_options(m, 0, false));
  constexpr std::uint32_t kAnchor = 130;
  std::vector<TokenId> first = fresh_tokens(kAnchor, 7);
  std::vector<TokenId> second = first;
  const std::vector<TokenId> first_tail = fresh_tokens(40, 8);
  const std::vector<TokenId> second_tail = fresh_tokens(30, 9);
  first.insert(first.end(), first_tail.begin(), first_tail.end());
  second.insert(second.end(), second_tail.begin(), second_tail.end());
  for (const auto& [prompt, anchor] : {std::pair{first, kAnchor}, std::pair{second, 0u}}) {
    const GenerationResult a =
        reuse.submit(token_prompt(prompt, 0, 0, anchor), greedy(6), OutputConsumerMode::Buffered, {})
            .wait(nullptr);
    const GenerationResult b =
        plain.submit(token_prompt(prompt), greedy(6), OutputConsumerMode::Buffered, {}).wait(nullptr);
    testing::expect_same_or_near_tie(engine_options(m, 0, true).artifact_path, 0, prompt, a.token_ids,
                                     b.token_ids);
    EXPECT_EQ(a.reused_prompt_tokens, anchor == 0 ? kAnchor : 0u);
    EXPECT_EQ(a.prefix_reuse_path, anchor == 0 ? 4 : 0);
  }
  const EngineRuntimeStatistics with = reuse.runtime_statistics();
  const EngineRuntimeStatistics without = plain.runtime_statistics();
  EXPECT_EQ(with.selections[4], 1u);
  // The resuming request's fork, and the capture of the anchor, placed on
  // the Device.
  EXPECT_EQ(with.captures_completed, 1u);
  EXPECT_EQ(with.state_forks, 2u);
  EXPECT_EQ(with.computed_prefill_tokens + kAnchor, without.computed_prefill_tokens);
}

// A prompt of the session `key`.
PreparedPrompt session_prompt(const std::vector<TokenId>& ids, const std::string& key) {
  auto impl = std::make_unique<f::FrontendPrompt::Impl>();
  impl->ids = ids;
  f::fill_text_positions(*impl);
  impl->cache_plan.has_session_key = true;
  impl->cache_plan.session_key_length = static_cast<std::uint16_t>(key.size());
  std::copy(key.begin(), key.end(), impl->cache_plan.session_key.begin());
  return make_prepared_prompt(f::FrontendPrompt(std::move(impl)));
}

// Session "b" goes on from session "a"'s conversation: it forks "a"'s kept
// state, which stays cached, and "a" then takes its own conversation over.
// Each prefills only its new tokens and answers as an engine without cache.
TEST(EngineSessionFork, AnotherSessionForksAKeptConversationThatItsOwnSessionTakesOver) {
  const ModelCase dense{"tiny", QType::Q8_G32_FP16};
  const ModelCase moe{"tiny-moe", QType::Q8_G32_FP16};
  for (const auto& c : {std::pair{dense, std::uint8_t{0}}, std::pair{dense, std::uint8_t{1}},
                        std::pair{dense, std::uint8_t{2}}, std::pair{dense, std::uint8_t{3}},
                        std::pair{dense, std::uint8_t{4}}, std::pair{moe, std::uint8_t{0}}}) {
    const ModelCase m = c.first;
    const std::uint8_t kv = c.second;
    SCOPED_TRACE(std::string(m.model) + " kv " + std::to_string(kv));
    Engine reuse(engine_options(m, kv, true));
    Engine plain(engine_options(m, kv, false));
    std::vector<TokenId> conversation = fresh_tokens(90, 3);
    const auto turn = [&](const std::vector<TokenId>& prompt, const std::string& key) {
      const GenerationResult a =
          reuse.submit(session_prompt(prompt, key), greedy(4), OutputConsumerMode::Buffered, {}).wait(nullptr);
      const GenerationResult b = run(plain, prompt, 4);
      testing::expect_same_or_near_tie(engine_options(m, kv, true).artifact_path, kv, prompt, a.token_ids,
                                       b.token_ids);
      return a;
    };
    const GenerationResult first = turn(conversation, "a");
    conversation.insert(conversation.end(), first.token_ids.begin(), first.token_ids.end());
    const std::uint32_t endpoint = static_cast<std::uint32_t>(conversation.size()) - 1;
    std::vector<TokenId> other = conversation;
    std::vector<TokenId> own = conversation;
    const std::vector<TokenId> other_more = fresh_tokens(10, 4);
    const std::vector<TokenId> own_more = fresh_tokens(12, 5);
    other.insert(other.end(), other_more.begin(), other_more.end());
    own.insert(own.end(), own_more.begin(), own_more.end());
    for (const auto& [prompt, key] : {std::pair{other, "b"}, std::pair{own, "a"}}) {
      SCOPED_TRACE(key);
      const GenerationResult a = turn(prompt, std::string(key));
      EXPECT_EQ(a.reused_prompt_tokens, endpoint);
      EXPECT_EQ(a.prefix_reuse_path, 1);
    }
    const EngineRuntimeStatistics with = reuse.runtime_statistics();
    const EngineRuntimeStatistics without = plain.runtime_statistics();
    EXPECT_EQ(with.state_forks, 1u);
    EXPECT_EQ(with.state_moves, 1u);
    EXPECT_EQ(with.reused_prompt_tokens, 2u * endpoint);
    EXPECT_EQ(with.computed_prefill_tokens + 2u * endpoint, without.computed_prefill_tokens);
  }
}

// A fork whose pages and the source's would overfill the KV pool by one
// page moves the source's partial tail page to Host and takes its Device
// page; the source's own session later takes its conversation over, its
// tail page coming back from Host, and both answer as without cache.
TEST(EngineSessionFork, ASourceTailPageMovesToHostForAForkAndComesBackForItsSession) {
  const ModelCase m{"tiny", QType::Q8_G32_FP16};
  EngineOptions small = engine_options(m, 0, true);
  small.kv_capacity.tokens = 256;
  small.max_context = 256;
  small.context_cache.host_kv_capacity_bytes = 4u << 20;
  EngineOptions off = engine_options(m, 0, false);
  off.max_context = 256;
  off.kv_capacity.tokens = 256;
  Engine reuse(small);
  Engine plain(off);
  std::vector<TokenId> conversation = fresh_tokens(100, 6);
  const auto turn = [&](const std::vector<TokenId>& prompt, const std::string& key, std::uint32_t tokens) {
    const GenerationResult a =
        reuse.submit(session_prompt(prompt, key), greedy(tokens), OutputConsumerMode::Buffered, {}).wait(nullptr);
    const GenerationResult b = run(plain, prompt, tokens);
    testing::expect_same_or_near_tie(small.artifact_path, 0, prompt, a.token_ids, b.token_ids);
    return a;
  };
  const GenerationResult first = turn(conversation, "a", 2);
  conversation.insert(conversation.end(), first.token_ids.begin(), first.token_ids.end());
  const std::uint32_t endpoint = static_cast<std::uint32_t>(conversation.size()) - 1;  // 101: a partial tail
  std::vector<TokenId> other = conversation;
  const std::vector<TokenId> other_more = fresh_tokens(9, 4);
  other.insert(other.end(), other_more.begin(), other_more.end());
  // Up to 210 tokens: four pages with the source's two.
  const GenerationResult fork = turn(other, "b", 100);
  EXPECT_EQ(fork.reused_prompt_tokens, endpoint);
  EXPECT_EQ(fork.prefix_reuse_path, 1);
  const EngineRuntimeStatistics after_fork = reuse.runtime_statistics();
  EXPECT_EQ(after_fork.state_forks, 1u);
  // Observed: the fork's tail page copy on the Device and the source tail's
  // copy to Host.
  EXPECT_GT(after_fork.main_kv_transfer_bytes[2], 0u);
  EXPECT_EQ(after_fork.main_kv_transfer_pages[2], 1u);
  EXPECT_GT(after_fork.main_kv_transfer_bytes[0], 0u);
  EXPECT_GT(after_fork.main_kv_transfer_seconds[2], 0.0);

  std::vector<TokenId> own = conversation;
  const std::vector<TokenId> own_more = fresh_tokens(7, 5);
  own.insert(own.end(), own_more.begin(), own_more.end());
  const GenerationResult take = turn(own, "a", 16);
  EXPECT_EQ(take.reused_prompt_tokens, endpoint);
  EXPECT_EQ(take.prefix_reuse_path, 1);
  const EngineRuntimeStatistics with = reuse.runtime_statistics();
  EXPECT_EQ(with.state_moves, 1u);
  EXPECT_GE(with.main_kv_transfer_pages[1], 1u);  // the tail page came back
}

// With one Device state slot, a kept conversation's state image moves to the
// Host pool while another conversation runs, and comes back when its next
// turn takes it over: the engine counts that take-over as a restore, not a
// move, and so does the throughput record of the interval.
TEST(EngineStateRestore, AResumeFromAHostStateImageCountsAsARestore) {
  const ModelCase m{"tiny", QType::Q8_G32_FP16};
  EngineOptions small = engine_options(m, 0, true);
  small.context_cache.device_state_slots = 0;  // the lane's slot alone
  small.context_cache.host_state_slots = 4;
  Engine reuse(small);
  Engine plain(engine_options(m, 0, false));
  std::vector<TokenId> a = fresh_tokens(70, 11);
  const std::vector<TokenId> b = fresh_tokens(50, 12);
  const auto turn = [&](const std::vector<TokenId>& prompt) {
    const GenerationResult with = run(reuse, prompt, 4);
    const GenerationResult without = run(plain, prompt, 4);
    testing::expect_same_or_near_tie(small.artifact_path, 0, prompt, with.token_ids, without.token_ids);
    return with;
  };
  const GenerationResult first = turn(a);
  turn(b);
  const EngineRuntimeStatistics before = reuse.runtime_statistics();
  EXPECT_EQ(before.state_restores, 0u);
  a.insert(a.end(), first.token_ids.begin(), first.token_ids.end());
  const std::vector<TokenId> more = fresh_tokens(8, 13);
  a.insert(a.end(), more.begin(), more.end());
  const GenerationResult resumed = turn(a);
  EXPECT_EQ(resumed.prefix_reuse_path, 1);
  EXPECT_EQ(resumed.reused_prompt_tokens, 73u);
  const EngineRuntimeStatistics after = reuse.runtime_statistics();
  EXPECT_EQ(after.state_restores, 1u);
  EXPECT_EQ(after.state_moves, 0u);
  EXPECT_GE(after.state_transfer_count[1], 1u);  // the image came back from Host
  serve::ThroughputSample sample;
  sample.previous = before;
  sample.current = after;
  const nlohmann::json record = serve::build_throughput_record("reuse", 1, sample);
  EXPECT_EQ(record["context_cache"]["state_operations"]["restores"], 1u);
  EXPECT_EQ(record["context_cache"]["state_operations"]["moves"], 0u);
}

}  // namespace engine_reuse_test
}  // namespace
}  // namespace drelix
