// A seeded random workload of conversations through the engine's view of
// the program (ProgramCore over a Program on the tiny model): turns extend
// a conversation, branch from an earlier point of it, repeat an earlier
// prompt or are abandoned midway. Every answer must equal the answer of a
// program that takes no part in the context cache (up to near ties the
// reference forward confirms); enough turns must have
// resumed from a retained continuation to show reuse happened; and after
// the workload the program's accounting must equal a recount of its stores,
// with nothing left pinned.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "near_tie.h"
#include "program_core_fixture.h"
#include "support/test_model_cache.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using testing::Core;
using testing::ids_prompt;
using testing::recount;

// The tiny model's artifact, the oracle of near ties.
std::filesystem::path tiny_artifact() {
  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  return drelix::testing::cached_test_model(model);
}

// What every test here opens with: a core that takes part in the context
// cache (`priced`: its choices weighed in time), a plain core that never
// does, the tiny model's artifact and a seeded generator of fresh ids.
struct Bench {
  Bench(std::uint32_t seed, bool priced) : reuse(256, {}, priced), rng(seed) {}

  // `n` seeded random token ids.
  std::vector<TokenId> fresh(std::uint32_t n) {
    std::vector<TokenId> ids;
    for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>(3 + rng() % 190));
    return ids;
  }

  Core reuse;
  Core plain;
  const std::filesystem::path artifact = tiny_artifact();
  std::mt19937 rng;
};

struct WorkloadCounts {
  std::uint32_t turns = 0;
  std::uint32_t hits = 0;   // turns that reused a cached prefix
  std::uint32_t forks = 0;  // of which forks of a shared prefix
};

// Runs the seeded workload on the bench's `reuse` and `plain` (no cache)
// cores and compares every answer. With `system_prompts`, most new
// conversations begin with one of two system prompts, which every prompt
// that begins with it marks for shared caching (explicitly, or as a default
// automatic marker).
WorkloadCounts run_workload(Bench& bench, int steps, bool system_prompts) {
  auto& [reuse, plain, artifact, rng] = bench;
  std::vector<std::vector<TokenId>> conversations;
  std::vector<std::vector<TokenId>> systems;
  std::vector<std::uint8_t> evidence;
  if (system_prompts) {
    systems = {bench.fresh(40), bench.fresh(70)};
    evidence = {1, 4};
  }
  WorkloadCounts counts;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE(step);
    const std::uint32_t op = conversations.empty() ? 0 : rng() % 5;
    std::vector<TokenId> prompt;
    std::size_t into = conversations.size();
    if (op == 0 && !systems.empty() && rng() % 3 != 0) prompt = systems[rng() % systems.size()];
    if (op == 0 || op == 1) {  // a new conversation, or an extension of one
      if (op == 1) {
        into = rng() % conversations.size();
        prompt = conversations[into];
      }
      const std::vector<TokenId> more = bench.fresh(6 + rng() % 20);
      prompt.insert(prompt.end(), more.begin(), more.end());
    } else if (op == 2) {  // a branch from an earlier point
      const std::vector<TokenId>& from = conversations[rng() % conversations.size()];
      prompt.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(1 + rng() % from.size()));
      const std::vector<TokenId> more = bench.fresh(4 + rng() % 10);
      prompt.insert(prompt.end(), more.begin(), more.end());
    } else {  // a repeat of an earlier prompt (op 3), or an abandoned turn (op 4)
      into = rng() % conversations.size();
      prompt = conversations[into];
    }
    std::vector<q::frontend::PlannedCacheMarker> markers;
    for (std::size_t k = 0; k < systems.size(); ++k) {
      const std::vector<TokenId>& system = systems[k];
      if (prompt.size() > system.size() && std::equal(system.begin(), system.end(), prompt.begin()))
        markers.push_back({0, evidence[k], static_cast<std::uint32_t>(system.size()), 0});
    }
    const std::uint32_t tokens = 2 + rng() % 3;
    const std::optional<std::uint32_t> abandon = op == 4 ? std::optional<std::uint32_t>(1) : std::nullopt;
    const Core::Answer a = reuse.run(prompt, tokens, true, abandon, markers);
    const Core::Answer b = plain.run(prompt, tokens, false, abandon, markers);
    testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
    EXPECT_EQ(b.reused, 0u);
    counts.hits += a.reused != 0 ? 1 : 0;
    counts.forks += a.reused != 0 && a.path == 5 ? 1 : 0;
    ++counts.turns;
    if (op == 4) continue;
    prompt.insert(prompt.end(), a.tokens.begin(), a.tokens.end());
    if (into == conversations.size()) {
      conversations.push_back(prompt);
    } else {
      conversations[into] = prompt;
    }
  }
  return counts;
}

// After the workload the program's accounting equals a recount of its
// stores, nothing is pinned, and an abort gives everything back.
void expect_consistent_and_released(Core& reuse) {
  testing::expect_recount_matches(*reuse.tiny.program->impl());
  reuse.core.abort_all();
  EXPECT_EQ(reuse.tiny.program->resource_usage().main_kv_pages, 0u);
  EXPECT_EQ(reuse.tiny.program->resource_usage().state_images, 0u);
}

TEST(ProgramCoreReuse, ARandomConversationWorkloadMatchesAProgramWithoutCache) {
  Bench bench(20261217, false);
  const WorkloadCounts counts = run_workload(bench, 24, false);
  EXPECT_GE(counts.hits, 5u) << "of " << counts.turns << " turns";
  expect_consistent_and_released(bench.reuse);
}

TEST(ProgramCoreReuse, SharedSystemPromptsAreForkedAndMatchAProgramWithoutCache) {
  // Priced: which shared prefixes are worth publishing is weighed in time.
  Bench bench(20261218, true);
  const WorkloadCounts counts = run_workload(bench, 24, true);
  EXPECT_GE(counts.hits, 8u) << "of " << counts.turns << " turns";
  EXPECT_GE(counts.forks, 3u) << "of " << counts.hits << " hits";
  expect_consistent_and_released(bench.reuse);
}

TEST(ProgramCoreReuse, ALongAnchorIsResumedOnAForkAndStaysWithItsContinuation) {
  Bench bench(7, true);
  auto& [reuse, plain, artifact, rng] = bench;
  // A private marker at 70 tokens: the request keeps a long anchor there.
  const std::vector<TokenId> head = bench.fresh(70);
  const std::vector<q::frontend::PlannedCacheMarker> anchor = {{1, 0, 70, 0}};
  std::vector<TokenId> first = head;
  const std::vector<TokenId> tail = bench.fresh(30);
  first.insert(first.end(), tail.begin(), tail.end());
  ASSERT_EQ(reuse.run(first, 3, true, std::nullopt, anchor).reused, 0u);
  plain.run(first, 3, false);
  // Two prompts that share only the anchored prefix resume at the anchor,
  // each on a fork of its state: the second finds the anchor still held.
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    std::vector<TokenId> prompt = head;
    const std::vector<TokenId> more = bench.fresh(12 + 5 * turn);
    prompt.insert(prompt.end(), more.begin(), more.end());
    const Core::Answer a = reuse.run(prompt, 4, true);
    const Core::Answer b = plain.run(prompt, 4, false);
    EXPECT_EQ(a.reused, 70u);
    EXPECT_EQ(a.path, 4u);
    testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
  }
  expect_consistent_and_released(reuse);
}

TEST(ProgramCoreReuse, AFullLongAnchorSetGivesUpItsEarliestAnchor) {
  Bench bench(11, true);
  auto& [reuse, plain, artifact, rng] = bench;
  // Three private markers, two long-anchor slots: the third anchor replaces
  // the first.
  ASSERT_EQ(*reuse.tiny.options.context_cache.max_long_anchors_per_continuation, 2u);
  const std::vector<TokenId> first = bench.fresh(150);
  const std::vector<q::frontend::PlannedCacheMarker> anchors = {{1, 0, 40, 0}, {1, 0, 80, 1}, {1, 0, 120, 2}};
  reuse.run(first, 2, true, std::nullopt, anchors);
  std::vector<TokenId> prompt(first.begin(), first.begin() + 130);
  const std::vector<TokenId> more = bench.fresh(10);
  prompt.insert(prompt.end(), more.begin(), more.end());
  const Core::Answer a = reuse.run(prompt, 3, true);
  const Core::Answer b = plain.run(prompt, 3, false);
  EXPECT_EQ(a.reused, 120u);
  EXPECT_EQ(a.path, 4u);
  testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
  const q::PrivateContinuation* kept = nullptr;
  const q::SequenceStorage& storage = reuse.tiny.program->impl()->storage();
  for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
    if (storage.private_header(slot).state != q::SlotState::free) kept = &storage.continuation(slot);
  }
  ASSERT_NE(kept, nullptr);
  std::vector<std::uint32_t> frontiers;
  for (const q::LongAnchor& anchor : kept->long_anchors) frontiers.push_back(anchor.frontier);
  EXPECT_EQ(frontiers, (std::vector<std::uint32_t>{80, 120}));
  expect_consistent_and_released(reuse);
}

// A take-over at a long anchor cancelled before its first step, after the
// source was prepared (cut back to the anchor) or after the lane's capacity
// was reserved leaves the continuation consistent, nothing pinned, and
// still resumable at the anchor.
TEST(ProgramCoreReuse, AnAbortedTakeOverAtALongAnchorLeavesItResumable) {
  Bench bench(13, true);
  auto& [reuse, plain, artifact, rng] = bench;
  const std::vector<TokenId> head = bench.fresh(70);
  std::vector<TokenId> first = head;
  const std::vector<TokenId> tail = bench.fresh(30);
  first.insert(first.end(), tail.begin(), tail.end());
  reuse.run(first, 3, true, std::nullopt, {{1, 0, 70, 0}});
  std::vector<TokenId> prompt = head;
  const std::vector<TokenId> more = bench.fresh(12);
  prompt.insert(prompt.end(), more.begin(), more.end());

  q::Program& program = *reuse.tiny.program;
  q::ProgramImpl& impl = *program.impl();
  const q::SequenceStorage& storage = impl.storage();
  std::optional<std::uint32_t> slot;
  for (std::uint32_t k = 0; k < storage.config().private_capacity; ++k)
    if (storage.private_header(k).state != q::SlotState::free) slot = k;
  ASSERT_TRUE(slot.has_value());
  ResolvedRequestOptions options;
  options.max_new_tokens = 4;
  options.cache_participation = true;
  for (int stop = 0; stop < 3; ++stop) {
    SCOPED_TRACE(stop);
    const q::ContinuationHandle handle{&program, *slot, storage.private_header(*slot).generation};
    const q::RequestPlan plan = program.plan_request(ids_prompt(prompt), options);
    q::PressurePlanningCandidate candidate;
    candidate.assessment = program.assess_identity_materialization(
        ids_prompt(prompt), plan, 0, &handle, nullptr, q::CheckpointSelector{4, 70, 1}, 0);
    candidate.epoch = program.epoch();
    ASSERT_FALSE(candidate.assessment.empty());
    EXPECT_EQ(candidate.assessment.summary().reuse_path, 4u);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(program.begin_materialization(candidate, ids_prompt(prompt), cancel), 0u);
    q::Materializations& m = impl.rounds()->materializations();
    if (stop >= 1) m.prepare_source(*m.transaction());
    if (stop >= 2) m.prepare_capacity(*m.transaction());
    cancel->store(true);
    const q::MaterializationResult r = program.progress_context_transaction();
    program.release_context_transaction();
    EXPECT_EQ(r.status, 2u);
    ASSERT_TRUE(r.private_source.has_value());
    EXPECT_FALSE(r.private_source->consumed);
    ASSERT_TRUE(r.private_source->summary.has_value());
    ASSERT_EQ(r.private_source->summary->long_anchors.size(), 1u);
    bool pinned = false;
    const q::ContextResources counted = recount(impl, pinned);
    const q::ContextResources usage = storage.resource_usage();
    EXPECT_EQ(counted.state_images, usage.state_images);
    EXPECT_EQ(counted.main_kv_pages, usage.main_kv_pages);
    EXPECT_FALSE(pinned);
  }
  const Core::Answer a = reuse.run(prompt, 4, true);
  const Core::Answer b = plain.run(prompt, 4, false);
  EXPECT_EQ(a.reused, 70u);
  EXPECT_EQ(a.path, 4u);
  testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
  expect_consistent_and_released(reuse);
}

}  // namespace
}  // namespace drelix::runtime
