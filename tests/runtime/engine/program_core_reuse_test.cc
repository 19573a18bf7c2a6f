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
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/host_kv_arena.h"
#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/planning/pressure_owner_targets.h"
#include "near_tie.h"
#include "program_core_fixture.h"
#include "support/test_model_cache.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using testing::Core;
using testing::ids_prompt;
using testing::recount;

// A test model's artifact (the tiny model's unless named), the oracle of
// near ties.
std::filesystem::path tiny_artifact(const char* name = "tiny") {
  tools::TestModelOptions model;
  model.model = name;
  model.matrix_format = QType::Q8_G32_FP16;
  return drelix::testing::cached_test_model(model);
}

// The speculative decoder of `options` alone, for the plain core.
q::testing::ProgramOptions decoder_of(const q::testing::ProgramOptions& options) {
  q::testing::ProgramOptions o;
  o.speculative_backend = options.speculative_backend;
  o.draft_tokens = options.draft_tokens;
  return o;
}

// What every test here opens with: a core that takes part in the context
// cache (`priced`: its choices weighed in time), a plain core of the same
// model and speculative decoder that never does, the tiny model's artifact
// and a seeded generator of fresh ids.
struct Bench {
  explicit Bench(std::uint32_t seed, bool priced = false, std::uint32_t max_context = 256,
                 const q::testing::ProgramOptions& variation = {}, const char* model = "tiny")
      : reuse(max_context, variation, priced, model),
        plain(max_context, decoder_of(variation), false, model),
        artifact(tiny_artifact(model)),
        rng(seed) {}

  // `n` seeded random token ids.
  std::vector<TokenId> fresh(std::uint32_t n) { return testing::random_ids(rng, n); }

  Core reuse;
  Core plain;
  const std::filesystem::path artifact;
  std::mt19937 rng;
};

struct WorkloadCounts {
  std::uint32_t turns = 0;
  std::uint32_t hits = 0;          // turns that reused a cached prefix
  std::uint32_t forks = 0;         // of which forks of a shared prefix
  std::uint32_t kept_forks = 0;    // of which forks of a continuation that stays cached
  std::uint32_t source_turns = 0;  // turns that took over a continuation another session forked
};

// Runs the seeded workload on the bench's `reuse` and `plain` (no cache)
// cores and compares every answer. With `system_prompts`, most new
// conversations begin with one of two system prompts, which every prompt
// that begins with it marks for shared caching (explicitly, or as a default
// automatic marker). With `sessions`, each conversation is a session of its
// own; half of the extensions, and every abandoned turn, come from a new
// session that goes on from another session's conversation (which stays
// cached for its own session).
WorkloadCounts run_workload(Bench& bench, int steps, bool system_prompts, bool sessions = false) {
  auto& [reuse, plain, artifact, rng] = bench;
  std::vector<std::vector<TokenId>> conversations;
  std::vector<std::string> keys;  // each conversation's session
  std::vector<bool> forked;       // another session forked it since its last turn
  std::uint32_t sessions_opened = 0;
  const auto new_key = [&] { return sessions ? "s" + std::to_string(sessions_opened++) : std::string(); };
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
    std::string session = new_key();
    bool own_forked = false;
    if (op == 0 && !systems.empty() && rng() % 3 != 0) prompt = systems[rng() % systems.size()];
    if (op == 0 || op == 1) {  // a new conversation, or an extension of one
      if (op == 1) {
        into = rng() % conversations.size();
        prompt = conversations[into];
        if (sessions && rng() % 2 == 0) {
          forked[into] = true;
          into = conversations.size();  // another session goes on from it
        } else if (sessions) {
          session = keys[into];
          own_forked = forked[into];
        }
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
      // Another session abandons its fork of the conversation.
      if (sessions && op == 3) session = keys[into];
      if (sessions && op == 4) forked[into] = true;
    }
    std::vector<q::frontend::PlannedCacheMarker> markers;
    for (std::size_t k = 0; k < systems.size(); ++k) {
      const std::vector<TokenId>& system = systems[k];
      if (prompt.size() > system.size() && std::equal(system.begin(), system.end(), prompt.begin()))
        markers.push_back({0, evidence[k], static_cast<std::uint32_t>(system.size()), 0});
    }
    const std::uint32_t tokens = 2 + rng() % 3;
    const std::optional<std::uint32_t> abandon = op == 4 ? std::optional<std::uint32_t>(1) : std::nullopt;
    const Core::Answer a = reuse.run(prompt, tokens, true, abandon, markers, session);
    const Core::Answer b = plain.run(prompt, tokens, false, abandon, markers);
    testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
    EXPECT_EQ(b.reused, 0u);
    counts.hits += a.reused != 0 ? 1 : 0;
    counts.forks += a.reused != 0 && a.path == 5 ? 1 : 0;
    // While it runs, a fork of a kept continuation reads it through a
    // private source edge (a take-over consumes its source and holds none),
    // a fork of a shared prefix through a shared one (a capture of its own
    // may add one); a turn with no marked prefix holds no shared edge, and
    // a finished turn leaves none behind.
    const std::uint32_t private_edge = a.path >= 1 && a.path <= 4 && a.forks != 0 ? 1 : 0;
    if (a.reused != 0 && a.path == 5) {
      EXPECT_GE(a.source_references, 1u);
    }
    if (markers.empty()) {
      EXPECT_EQ(a.source_references, private_edge);
    }
    EXPECT_LE(a.source_references, private_edge + 2);
    EXPECT_EQ(reuse.core.resource_usage().shared_active_references, 0u);
    const bool private_path = a.path >= 1 && a.path <= 3;
    counts.kept_forks += a.reused != 0 && private_path && a.forks != 0 ? 1 : 0;
    counts.source_turns += own_forked && a.reused != 0 && private_path && a.forks == 0 ? 1 : 0;
    ++counts.turns;
    if (op == 4) continue;
    prompt.insert(prompt.end(), a.tokens.begin(), a.tokens.end());
    if (into == conversations.size()) {
      conversations.push_back(prompt);
      keys.push_back(session);
      forked.push_back(false);
    } else {
      conversations[into] = prompt;
      forked[into] = false;
    }
    testing::expect_recount_matches(*reuse.tiny.program->impl());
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
  Bench bench(20261217);
  const WorkloadCounts counts = run_workload(bench, 24, false);
  EXPECT_GE(counts.hits, 5u) << "of " << counts.turns << " turns";
  expect_consistent_and_released(bench.reuse);
}

TEST(ProgramCoreReuse, SharedSystemPromptsAreForkedAndMatchAProgramWithoutCache) {
  // Priced: which shared prefixes are worth publishing is weighed in time,
  // and the pressure search has the time to weigh them against the kept
  // conversations.
  Bench bench(20261218, true);
  bench.reuse.search_work_limit = testing::kAmpleSearchWork;  // ample: the search ends on its own
  const WorkloadCounts counts = run_workload(bench, 24, true);
  EXPECT_GE(counts.hits, 8u) << "of " << counts.turns << " turns";
  EXPECT_GE(counts.forks, 3u) << "of " << counts.hits << " hits";
  expect_consistent_and_released(bench.reuse);
}

TEST(ProgramCoreReuse, ConversationsForkedByOtherSessionsStayCachedAndMatchAProgramWithoutCache) {
  // Cells and states for the kept conversations and their forks.
  q::testing::ProgramOptions cells;
  cells.private_continuations = 8;
  cells.device_state_slots = 10;
  Bench bench(20261219, true, 512, cells);
  const WorkloadCounts counts = run_workload(bench, 30, false, true);
  EXPECT_GE(counts.hits, 8u) << "of " << counts.turns << " turns";
  EXPECT_GE(counts.kept_forks, 3u) << "of " << counts.hits << " hits";
  EXPECT_GE(counts.source_turns, 1u) << "of " << counts.hits << " hits";
  expect_consistent_and_released(bench.reuse);
}

// The continuation of session "a" found here, and the prompt that goes on
// from it; `head` tokens before a two-token answer.
struct KeptSource {
  std::vector<TokenId> conversation;  // its prompt and answer
  std::vector<TokenId> next;          // the conversation and a further turn
};

KeptSource leave_source(Bench& bench, std::uint32_t head) {
  KeptSource out;
  out.conversation = bench.fresh(head);
  const Core::Answer a = bench.reuse.run(out.conversation, 2, true, std::nullopt, {}, "a");
  const Core::Answer b = bench.plain.run(out.conversation, 2, false);
  EXPECT_EQ(a.tokens, b.tokens);
  out.conversation.insert(out.conversation.end(), a.tokens.begin(), a.tokens.end());
  out.next = out.conversation;
  const std::vector<TokenId> more = bench.fresh(9);
  out.next.insert(out.next.end(), more.begin(), more.end());
  return out;
}

// A candidate that forks the kept continuation (the one occupied private
// slot) at its endpoint, the conversation but its last sampled token, for
// another session's request; empty when no slot is occupied or no fork is
// possible.
q::PressurePlanningCandidate kept_fork_candidate(q::Program& program, const KeptSource& source,
                                                 const ResolvedRequestOptions& options) {
  const q::SequenceStorage& storage = program.impl()->storage();
  const auto endpoint = static_cast<std::uint32_t>(source.conversation.size() - 1);
  q::PressurePlanningCandidate candidate;
  std::optional<std::uint32_t> slot;
  for (std::uint32_t k = 0; k < storage.config().private_capacity; ++k) {
    if (storage.private_header(k).state != q::SlotState::free) slot = k;
  }
  if (!slot) return candidate;
  const q::ContinuationHandle handle{&program, *slot, storage.private_header(*slot).generation};
  const q::RequestPlan plan = program.plan_request(ids_prompt(source.next, {}, "b"), options);
  candidate.assessment = program.assess_identity_materialization(
      ids_prompt(source.next, {}, "b"), plan, 0, &handle, nullptr, q::CheckpointSelector{0, endpoint, 0}, 1);
  candidate.epoch = program.epoch();
  return candidate;
}

// Another session goes on from session "a"'s conversation on a fork (the
// shared full pages, and a copy of a partial tail page): "a" stays cached
// and later takes its own conversation over, both answers equal to a
// program without cache. At a page-aligned endpoint and past it.
TEST(ProgramCoreReuse, AnotherSessionForksAContinuationThatItsOwnSessionTakesOverLater) {
  for (const std::uint32_t head : {127u, 129u}) {
    SCOPED_TRACE(head);
    Bench bench(head);
    auto& [reuse, plain, artifact, rng] = bench;
    const KeptSource source = leave_source(bench, head);
    const std::uint32_t endpoint = head + 1;  // the last answer token is not in the KV yet
    const std::uint64_t pages_before = reuse.tiny.program->resource_usage().main_kv_pages;

    const Core::Answer fork = reuse.run(source.next, 3, true, std::nullopt, {}, "b");
    EXPECT_EQ(fork.reused, endpoint);
    EXPECT_EQ(fork.path, 1u);
    EXPECT_EQ(fork.forks, 1u);
    EXPECT_EQ(fork.source_references, 1u);  // the kept source it reads
    testing::expect_same_or_near_tie(artifact, 0, source.next, fork.tokens,
                                     plain.run(source.next, 3, false).tokens);
    // The fork shares the source's full pages: it owns only its tail copy
    // and what it wrote.
    const std::uint64_t shared = endpoint / 64;
    const std::uint64_t written = (source.next.size() + 2 + 63) / 64;
    EXPECT_EQ(reuse.tiny.program->resource_usage().main_kv_pages, pages_before + written - shared);
    testing::expect_recount_matches(*reuse.tiny.program->impl());

    std::vector<TokenId> own = source.next;
    own.back() = static_cast<TokenId>(own.back() == 5 ? 6 : 5);
    const Core::Answer take = reuse.run(own, 3, true, std::nullopt, {}, "a");
    EXPECT_EQ(take.reused, endpoint);
    EXPECT_EQ(take.path, 1u);
    EXPECT_EQ(take.forks, 0u);
    EXPECT_EQ(take.source_references, 0u);  // taken over: the lane reads no source
    testing::expect_same_or_near_tie(artifact, 0, own, take.tokens, plain.run(own, 3, false).tokens);
    expect_consistent_and_released(reuse);
  }
}

// A turn of session "a" that does not continue its session (its result is
// not stored) forks the session's kept conversation instead of taking it
// over: the next turn that continues the session still takes it over
// whole. Every answer equals a program without cache.
TEST(ProgramCoreReuse, ATurnThatDoesNotContinueItsSessionLeavesTheSessionsContinuation) {
  Bench bench(41, true);
  auto& [reuse, plain, artifact, rng] = bench;
  const KeptSource source = leave_source(bench, 100);
  const std::uint32_t endpoint = 101;  // the last answer token is not in the KV yet
  reuse.publish = false;
  const Core::Answer aside = reuse.run(source.next, 3, true, std::nullopt, {}, "a");
  EXPECT_EQ(aside.reused, endpoint);
  EXPECT_EQ(aside.forks, 1u);
  testing::expect_same_or_near_tie(artifact, 0, source.next, aside.tokens,
                                   plain.run(source.next, 3, false).tokens);
  reuse.publish = true;
  std::vector<TokenId> own = source.next;
  own.back() = static_cast<TokenId>(own.back() == 5 ? 6 : 5);
  const Core::Answer take = reuse.run(own, 3, true, std::nullopt, {}, "a");
  EXPECT_EQ(take.reused, endpoint);
  EXPECT_EQ(take.path, 1u);
  EXPECT_EQ(take.forks, 0u);
  testing::expect_same_or_near_tie(artifact, 0, own, take.tokens, plain.run(own, 3, false).tokens);
  expect_consistent_and_released(reuse);
}

// A fork of a kept continuation cancelled before its first step, after the
// source step, after the capacity step or with its tail copy in flight
// leaves the continuation whole and unpinned, and still forkable.
TEST(ProgramCoreReuse, AnAbortedForkOfAKeptContinuationLeavesItWhole) {
  Bench bench(17, true);
  auto& [reuse, plain, artifact, rng] = bench;
  const KeptSource source = leave_source(bench, 100);
  q::Program& program = *reuse.tiny.program;
  q::ProgramImpl& impl = *program.impl();
  const q::SequenceStorage& storage = impl.storage();
  const q::ContextResources before = storage.resource_usage();
  ResolvedRequestOptions options;
  options.max_new_tokens = 3;
  options.cache_participation = true;
  for (int stop = 0; stop < 4; ++stop) {
    SCOPED_TRACE(stop);
    const q::PressurePlanningCandidate candidate = kept_fork_candidate(program, source, options);
    ASSERT_FALSE(candidate.assessment.empty());
    EXPECT_EQ(candidate.assessment.outcome().consumes_source_copy, 0u);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(program.impl()->begin_materialization(candidate, ids_prompt(source.next, {}, "b"), cancel), 0u);
    q::Materializations& m = impl.rounds()->materializations();
    if (stop == 1 || stop == 2) m.prepare_source(*m.transaction());
    if (stop == 2) m.prepare_capacity(*m.transaction());
    if (stop == 3) {
      ASSERT_EQ(program.impl()->rounds()->progress_context_transaction().status, 0u);
      ASSERT_TRUE(m.transaction()->fork_copies_in_flight);
    }
    cancel->store(true);
    const q::MaterializationResult r = program.impl()->rounds()->progress_context_transaction();
    program.release_context_transaction();
    EXPECT_EQ(r.status, 2u);
    ASSERT_TRUE(r.private_source.has_value());
    EXPECT_FALSE(r.private_source->consumed);
    ASSERT_TRUE(r.private_source->summary.has_value());
    ASSERT_TRUE(r.private_source->summary->endpoint.has_value());
    EXPECT_EQ(r.private_source->summary->endpoint->key.frontier, 101u);
    const q::ContextResources after = storage.resource_usage();
    EXPECT_EQ(after.state_images, before.state_images);
    EXPECT_EQ(after.main_kv_pages, before.main_kv_pages);
    testing::expect_recount_matches(impl);
  }
  const Core::Answer a = reuse.run(source.next, 3, true, std::nullopt, {}, "b");
  EXPECT_EQ(a.reused, 101u);
  EXPECT_EQ(a.forks, 1u);
  testing::expect_same_or_near_tie(artifact, 0, source.next, a.tokens,
                                   plain.run(source.next, 3, false).tokens);
  expect_consistent_and_released(reuse);
}

// A fork that needs the Device page of the source's partial tail (the KV
// pool holds the source's two pages and the fork's three only if the tail
// moves to Host; with a DFlash draft on both planes) cancelled before its
// first step, with the fork's tail copies in flight, or with the source
// tails' Host copies in flight, leaves the source whole on the Device and
// nothing held; then it runs to the end.
TEST(ProgramCoreReuse, AnAbortedStagedForkLeavesItsSourceWhole) {
  for (const std::uint8_t backend : {0, 2}) {
    SCOPED_TRACE(static_cast<int>(backend));
    q::testing::ProgramOptions variation;
    variation.speculative_backend = backend;
    variation.draft_tokens = backend != 0 ? 4 : 0;
    Bench bench(23, false, 256, variation, backend != 0 ? "tiny-dflash" : "tiny");
    auto& [reuse, plain, artifact, rng] = bench;
    const KeptSource source = leave_source(bench, 100);
    q::Program& program = *reuse.tiny.program;
    q::ProgramImpl& impl = *program.impl();
    const q::SequenceStorage& storage = impl.storage();
    const q::ContextResources before = storage.resource_usage();
    ResolvedRequestOptions options;
    options.max_new_tokens = 100;  // four pages with the prefix
    options.cache_participation = true;
    for (int stop = 0; stop < 3; ++stop) {
      SCOPED_TRACE(stop);
      const q::PressurePlanningCandidate candidate = kept_fork_candidate(program, source, options);
      ASSERT_FALSE(candidate.assessment.empty());
      ASSERT_EQ(candidate.assessment.impl()->main_tail_backed_up, 1u);
      ASSERT_EQ(candidate.assessment.impl()->backend_tail_backed_up, backend != 0 ? 1u : 0u);
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      ASSERT_EQ(program.impl()->begin_materialization(candidate, ids_prompt(source.next, {}, "b"), cancel),
                0u);
      q::Materializations& m = impl.rounds()->materializations();
      if (stop >= 1) {
        ASSERT_EQ(program.impl()->rounds()->progress_context_transaction().status, 0u);
        ASSERT_TRUE(m.transaction()->fork_copies_in_flight);
      }
      if (stop >= 2) {
        ASSERT_EQ(program.impl()->rounds()->progress_context_transaction().status, 0u);
        ASSERT_TRUE(m.transaction()->tail_copies_in_flight);
        EXPECT_EQ(m.transaction()->backend_tail.reservation.has_value(), backend != 0);
      }
      cancel->store(true);
      const q::MaterializationResult r = program.impl()->rounds()->progress_context_transaction();
      program.release_context_transaction();
      EXPECT_EQ(r.status, 2u);
      ASSERT_TRUE(r.private_source && r.private_source->summary && r.private_source->summary->endpoint);
      EXPECT_EQ(r.private_source->summary->endpoint->key.frontier, 101u);
      const q::ContextResources after = storage.resource_usage();
      EXPECT_EQ(after.main_kv_pages, before.main_kv_pages);
      EXPECT_EQ(after.backend_kv_pages, before.backend_kv_pages);
      EXPECT_EQ(after.host_kv_bytes, before.host_kv_bytes);
      testing::expect_recount_matches(impl);
    }
    // The staged fork of both planes running to its end is
    // AStagedTailKeepsItsRowsOnHostAndBack's.
    if (backend != 0) continue;
    const Core::Answer a = reuse.run(source.next, 100, true, std::nullopt, {}, "b");
    EXPECT_EQ(a.reused, 101u);
    EXPECT_EQ(a.forks, 1u);
    testing::expect_same_or_near_tie(artifact, 0, source.next, a.tokens,
                                     plain.run(source.next, 100, false).tokens);
    expect_consistent_and_released(reuse);
  }
}

// A staged fork prices its copies: on each plane whose cache overfills by
// the source's partial tail page (Main; with a DFlash draft the Backend KV
// too), the source tail into the fork's own page (Device to Device) and to
// Host (Device to Host), whose payloads are what the Host KV holds more
// once the fork ran.
TEST(ProgramCoreReuse, AStagedForkPricesItsTailCopies) {
  struct Case {
    const char* model;
    std::uint8_t speculative_backend;
  };
  for (const Case& c : {Case{"tiny", 0}, Case{"tiny-dflash", 2}}) {
    SCOPED_TRACE(c.model);
    q::testing::ProgramOptions variation;
    variation.host_kv_bytes = 4u << 20;
    variation.speculative_backend = c.speculative_backend;
    variation.draft_tokens = c.speculative_backend != 0 ? 4 : 0;
    Bench bench(31, false, 256, variation, c.model);
    const KeptSource source = leave_source(bench, 100);
    q::Program& program = *bench.reuse.tiny.program;
    ResolvedRequestOptions options;
    options.max_new_tokens = 100;  // four pages with the prefix: the fork is staged
    options.cache_participation = true;
    const q::PressurePlanningCandidate candidate = kept_fork_candidate(program, source, options);
    ASSERT_FALSE(candidate.assessment.empty());
    const q::AdmissionAssessmentRecord& r = *candidate.assessment.impl();
    const bool backend = c.speculative_backend != 0;
    ASSERT_EQ(r.main_tail_backed_up, 1u);
    ASSERT_EQ(r.backend_tail_backed_up, backend ? 1u : 0u);
    std::uint64_t backups = 0;
    std::uint64_t backup_bytes = 0;
    for (const q::ContextResourceClass plane :
         {q::ContextResourceClass::MainKv, q::ContextResourceClass::BackendKv}) {
      std::uint32_t copies = 0;
      std::uint32_t to_host = 0;
      for (const q::ContextTransfer& t : r.transfers) {
        if (t.resource_class != plane) continue;
        EXPECT_EQ(t.pages, 1u);
        EXPECT_GT(t.work.operations, 0u);
        copies += t.direction == q::TransferDirection::DeviceToDevice ? 1 : 0;
        to_host += t.direction == q::TransferDirection::DeviceToHost ? 1 : 0;
        if (t.direction != q::TransferDirection::DeviceToHost) continue;
        backups += t.amount;
        backup_bytes += t.work.bytes;
      }
      const bool staged = plane == q::ContextResourceClass::MainKv || backend;
      EXPECT_EQ(copies, staged ? 1u : 0u);
      EXPECT_EQ(to_host, staged ? 1u : 0u);
    }
    EXPECT_EQ(r.transfer_summary.materialization[0].bytes, backup_bytes);
    EXPECT_EQ(r.requirements.net_demand.host_kv_bytes, backups);
    EXPECT_EQ(r.requirements.transferred.backend_kv_pages, backend ? 1u : 0u);

    // The fork's first token is enough: its staging is done.
    const std::uint64_t host_before = program.resource_usage().host_kv_bytes;
    const Core::Answer fork = bench.reuse.run(source.next, 100, true, 1, {}, "b");
    EXPECT_EQ(fork.forks, 1u);
    EXPECT_EQ(program.resource_usage().host_kv_bytes - host_before, backups);
    expect_consistent_and_released(bench.reuse);
  }
}

// A fork that does not fit the KV pool beside the cached conversations
// makes room through the pressure search (another conversation gives way,
// never the fork's own source) instead of waiting; the source stays cached
// and its own session takes it over afterwards.
TEST(ProgramCoreReuse, AForkThatDoesNotFitMakesRoomThroughThePressureSearch) {
  q::testing::ProgramOptions variation;
  variation.kv_tokens = 384;  // six pages: the source's two and the other conversation's four
  Bench bench(37, true, 256, variation);
  bench.reuse.search_work_limit = testing::kAmpleSearchWork;
  auto& [reuse, plain, artifact, rng] = bench;
  const KeptSource source = leave_source(bench, 100);
  const std::vector<TokenId> other = bench.fresh(200);
  reuse.run(other, 2, true, std::nullopt, {}, "c");
  q::Program& program = *reuse.tiny.program;
  ASSERT_EQ(program.resource_usage().main_kv_pages, program.impl()->capacity_totals().main_kv_pages);
  const std::uint64_t relieved = reuse.core.pressure_relief().in_transaction;

  const Core::Answer fork = reuse.run(source.next, 3, true, std::nullopt, {}, "b");
  EXPECT_EQ(fork.reused, 101u);
  EXPECT_EQ(fork.forks, 1u);
  EXPECT_EQ(reuse.core.pressure_relief().in_transaction, relieved + 1);
  testing::expect_same_or_near_tie(artifact, 0, source.next, fork.tokens,
                                   plain.run(source.next, 3, false).tokens);
  testing::expect_recount_matches(*reuse.tiny.program->impl());

  std::vector<TokenId> own = source.next;
  own.back() = static_cast<TokenId>(own.back() == 5 ? 6 : 5);
  const Core::Answer take = reuse.run(own, 3, true, std::nullopt, {}, "a");
  EXPECT_EQ(take.reused, 101u);
  EXPECT_EQ(take.forks, 0u);
  testing::expect_same_or_near_tie(artifact, 0, own, take.tokens, plain.run(own, 3, false).tokens);
  expect_consistent_and_released(reuse);
}

// The first `tokens` token rows of physical page `page`, plane by plane
// (each layer's K and V) and head by head.
std::vector<unsigned char> device_rows(const PagedKVCache& cache, std::int32_t page, std::uint32_t tokens) {
  std::vector<unsigned char> out;
  for (const Tensor& plane : cache.planes()) {
    const int page_dim = cache.geometry().order == PagedKVPlaneLayout::PageMajor ? 3 : 2;
    const int head_dim = page_dim == 3 ? 2 : 3;
    const auto* base = reinterpret_cast<const unsigned char*>(plane.data) + page * plane.nb[page_dim];
    for (std::int32_t h = 0; h < plane.ne[head_dim]; ++h) {
      for (std::uint32_t t = 0; t < tokens; ++t) {
        const unsigned char* row = base + h * plane.nb[head_dim] + t * plane.nb[1];
        out.insert(out.end(), row, row + plane.nb[1]);
      }
    }
  }
  return out;
}

// The same rows of a page's published Host copy, whose record holds each
// plane's heads one after another.
std::vector<unsigned char> host_rows(q::ProgramImpl& impl, const q::LogicalKvHostReplica& replica,
                                     std::uint32_t tokens) {
  const q::HostKvExtentStore& extents = *impl.storage().stores().host_kv_extents;
  const HostKVView view =
      impl.host_kv_arena()->view(extents.descriptor(replica.extent.slot).allocation).subview(replica.page_ordinal, 1);
  const auto* base = reinterpret_cast<const unsigned char*>(view.data());
  std::vector<unsigned char> out;
  for (const HostKVPagePlane& plane : view.layout().planes) {
    const std::uint64_t row_bytes = plane.head_payload_bytes / 64;
    for (std::uint64_t h = 0; h < plane.page_payload_bytes / plane.head_payload_bytes; ++h) {
      const unsigned char* head = base + plane.offset + h * plane.head_payload_bytes;
      out.insert(out.end(), head, head + tokens * row_bytes);
    }
  }
  return out;
}

// A staged fork moves the source's partial tail page to Host and takes its
// Device page: the Host copy holds the tail's rows (every layer's K and V
// up to the source's frontier) bit for bit, and when the source's own
// session takes its conversation over, the restored Device page holds them
// again. Per KV dtype (bf16, and K int8 with V nvfp4), and with a DFlash
// draft, whose Full KV (the Backend KV) is staged beside the Main KV.
TEST(ProgramCoreReuse, AStagedTailKeepsItsRowsOnHostAndBack) {
  struct Case {
    const char* model;
    std::uint8_t kv_dtype;
    std::uint8_t speculative_backend;
  };
  for (const Case& c : {Case{"tiny", 0, 0}, Case{"tiny", 4, 0}, Case{"tiny-dflash", 0, 2}}) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.kv_dtype));
    q::testing::ProgramOptions variation;
    variation.kv_dtype = c.kv_dtype;
    variation.host_kv_bytes = 4u << 20;
    variation.speculative_backend = c.speculative_backend;
    variation.draft_tokens = c.speculative_backend != 0 ? 4 : 0;
    // Priced, with time to search: the take-over makes room by moving the
    // fork's continuation aside, not by evicting its own source.
    Bench bench(29, true, 256, variation, c.model);
    bench.reuse.search_work_limit = testing::kAmpleSearchWork;
    const KeptSource source = leave_source(bench, 100);
    q::Program& program = *bench.reuse.tiny.program;
    q::ProgramImpl& impl = *program.impl();
    const q::SequenceStorage& storage = impl.storage();
    ResolvedRequestOptions options;
    options.max_new_tokens = 100;  // four pages with the prefix: the fork is staged
    options.cache_participation = true;
    const q::PressurePlanningCandidate candidate = kept_fork_candidate(program, source, options);
    ASSERT_FALSE(candidate.assessment.empty());
    ASSERT_EQ(candidate.assessment.impl()->main_tail_backed_up, 1u);
    ASSERT_EQ(candidate.assessment.impl()->backend_tail_backed_up, c.speculative_backend != 0 ? 1u : 0u);
    // The source's tail page of each staged plane and its rows.
    struct Tail {
      const q::LogicalKvPageStore* pages;
      q::LogicalKvPageHandle page;
      std::vector<unsigned char> rows;
    };
    std::vector<Tail> tails;
    for (std::uint32_t k = 0; k < storage.config().private_capacity; ++k) {
      if (storage.private_header(k).state == q::SlotState::free) continue;
      const q::KvAddressBundle& bundle = storage.continuation(k).bundle;
      tails.push_back({&impl.main_pages(), impl.main_spaces().page_at(bundle.main, 1), {}});
      if (c.speculative_backend != 0) {
        const q::KvAddressSpaceTable& backend = *storage.stores().backend_kv;
        tails.push_back({&backend.page_store(), backend.page_at(bundle.backend, 1), {}});
      }
    }
    ASSERT_EQ(tails.size(), c.speculative_backend != 0 ? 2u : 1u);
    const std::uint32_t rows = 101 - 64;  // the source's frontier on its second page
    impl.device().synchronize();
    for (Tail& t : tails) t.rows = device_rows(t.pages->cache(), t.pages->device_page(t.page).index(), rows);

    // The DFlash fork is abandoned after a few tokens (its staging is done),
    // which keeps its long generation out of the test's time.
    const std::optional<std::uint32_t> abandon =
        c.speculative_backend != 0 ? std::optional<std::uint32_t>(3) : std::nullopt;
    const Core::Answer fork = bench.reuse.run(source.next, 100, true, abandon, {}, "b");
    EXPECT_EQ(fork.reused, 101u);
    EXPECT_EQ(fork.forks, 1u);
    impl.device().synchronize();
    for (const Tail& t : tails) {
      ASSERT_TRUE(t.pages->slot(t.page).host_present);
      EXPECT_FALSE(t.pages->slot(t.page).device_present);
      EXPECT_TRUE(host_rows(impl, t.pages->slot(t.page).host_replica, rows) == t.rows);
    }

    std::vector<TokenId> own = source.next;
    own.back() = static_cast<TokenId>(own.back() == 5 ? 6 : 5);
    const Core::Answer take = bench.reuse.run(own, 3, true, std::nullopt, {}, "a");
    EXPECT_EQ(take.reused, 101u);
    EXPECT_EQ(take.forks, 0u);
    impl.device().synchronize();
    for (const Tail& t : tails) {
      ASSERT_TRUE(t.pages->slot(t.page).device_present);
      EXPECT_TRUE(device_rows(t.pages->cache(), t.pages->device_page(t.page).index(), rows) == t.rows);
    }
    expect_consistent_and_released(bench.reuse);
  }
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

// A conversation's next turn rewrites what follows its rewrite checkpoint,
// where taking the conversation over needs a copy: its image, when a long
// anchor the conversation keeps stands on it (the first turn captures both
// at token 70); its partial tail page, when a shared prefix captured later
// (at token 100) shares the page that holds the checkpoint (at token 50).
// The take-over is priced with the copy (a StateImage of the lane's own, or
// a Device-to-Device page) and chosen over forking the anchor, which would
// also copy the tail page, or over building from nothing. A branch at the
// checkpoint afterwards resumes at the anchor the conversation kept. Every
// answer equals a run without cache.
TEST(ProgramCoreReuse, ATakeOverWithANeededCopyIsPricedAndChosenWhenCheaper) {
  struct Case {
    const char* name;
    q::frontend::PlannedCacheMarker marker;
    std::uint32_t checkpoint;
    bool copies_state;
    std::uint8_t branch_path;  // 4: the kept anchor; 0: nothing to resume
    std::uint32_t max_context = 256;
  };
  const Case cases[] = {
      {"anchor on the checkpoint's image", {1, 0, 70, 0}, 70, true, 4},
      {"shared prefix over the checkpoint's page", {0, 1, 100, 0}, 50, false, 0},
      // Room for every candidate as it stands: only the copy calls for the
      // pressure search.
      {"shared prefix over the checkpoint's page, room for all", {0, 1, 100, 0}, 50, false, 0, 512},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bench bench(23, true, k.max_context);
    auto& [reuse, plain, artifact, rng] = bench;
    const std::vector<TokenId> first = bench.fresh(110);
    const std::vector<TokenId> head(first.begin(), first.begin() + k.checkpoint);
    reuse.rewrite = k.checkpoint;
    const Core::Answer opened = reuse.run(first, 3, true, std::nullopt, {k.marker}, "a");
    testing::expect_same_or_near_tie(artifact, 0, first, opened.tokens, plain.run(first, 3, false).tokens);
    reuse.rewrite = 0;

    std::vector<TokenId> rewritten = head;
    const std::vector<TokenId> other = bench.fresh(20);
    rewritten.insert(rewritten.end(), other.begin(), other.end());
    {
      const q::SequenceStorage& storage = reuse.tiny.program->impl()->storage();
      std::uint32_t slot = 0;
      while (storage.private_header(slot).state != q::SlotState::retained) ++slot;
      const q::PrivateContinuation& c = storage.continuation(slot);
      ASSERT_TRUE(c.rewrite_present);
      if (k.copies_state) {
        ASSERT_EQ(c.long_anchors.size(), 1u);
        ASSERT_TRUE(c.rewrite == c.long_anchors[0].image);
      } else {
        ASSERT_EQ(storage.shared_header(0).state, q::SlotState::retained);
      }
      const q::PrivateContinuationHandle handle{storage.owner(), slot, storage.private_header(slot).generation};
      ResolvedRequestOptions options;
      options.max_new_tokens = 3;
      const q::frontend::FrontendPrompt prompt = ids_prompt(rewritten, {}, "a");
      const q::RequestPlan plan = reuse.tiny.program->plan_request(prompt, options);
      const q::IdentityMaterializationAssessment taken = reuse.tiny.program->assess_identity_materialization(
          prompt, plan, 0, &handle, nullptr, q::CheckpointSelector{1, k.checkpoint, 0}, 0);
      ASSERT_FALSE(taken.empty());
      const q::AdmissionAssessmentRecord& r = *taken.impl();
      const q::ContextResources& base = plan.impl()->requirements.entitlement;
      EXPECT_EQ(r.consumes_source, 1u);
      EXPECT_EQ(r.copy_source_state, k.copies_state ? 1u : 0u);
      EXPECT_EQ(r.main_tail_cow, k.copies_state ? 0u : 1u);
      const auto copies = std::count_if(r.transfers.begin(), r.transfers.end(), [](const q::ContextTransfer& t) {
        return t.resource_class == q::ContextResourceClass::MainKv &&
               t.direction == q::TransferDirection::DeviceToDevice && t.pages == 1;
      });
      EXPECT_EQ(copies, k.copies_state ? 0 : 1);
      if (k.copies_state) {
        // The anchor's image comes along; the lane's own is new.
        EXPECT_EQ(r.requirements.transferred.state_images, 1u);
        EXPECT_EQ(r.requirements.fresh_demand.state_images, base.state_images);
        EXPECT_EQ(r.requirements.entitlement.state_images, base.state_images + 1);
      } else {
        // The copied tail is a page of the lane's own: the pages it takes
        // over are the prefix's full pages it alone holds (none here).
        EXPECT_EQ(r.requirements.transferred.main_kv_pages, 0u);
        EXPECT_EQ(r.requirements.fresh_demand.main_kv_pages, base.main_kv_pages);
      }
    }
    const std::uint64_t tail_copies = reuse.core.resource_usage().transactions.partial_tail_cow_pages;
    const Core::Answer taken = reuse.run(rewritten, 3, true, std::nullopt, {}, "a");
    EXPECT_EQ(taken.reused, k.checkpoint);
    EXPECT_EQ(taken.path, 2u);
    EXPECT_EQ(taken.forks, k.copies_state ? 1u : 0u);
    // A take-over that copies its tail Device to Device is weighed by the
    // pressure search even where it fits: a target that frees the copy's
    // room may be cheaper.
    if (!k.copies_state) {
      EXPECT_NE(taken.stop_reason, static_cast<std::uint8_t>(runtime::SearchStopReason::NoPressure));
    }
    EXPECT_EQ(reuse.core.resource_usage().transactions.partial_tail_cow_pages - tail_copies,
              k.copies_state ? 0u : 1u);
    testing::expect_same_or_near_tie(artifact, 0, rewritten, taken.tokens,
                                     plain.run(rewritten, 3, false).tokens);
    testing::expect_recount_matches(*reuse.tiny.program->impl());

    std::vector<TokenId> branch = head;
    const std::vector<TokenId> more = bench.fresh(12);
    branch.insert(branch.end(), more.begin(), more.end());
    const Core::Answer branched = reuse.run(branch, 3, true, std::nullopt, {}, "a");
    EXPECT_EQ(branched.path, k.branch_path);
    EXPECT_EQ(branched.reused, k.branch_path != 0 ? k.checkpoint : 0u);
    testing::expect_same_or_near_tie(artifact, 0, branch, branched.tokens, plain.run(branch, 3, false).tokens);
    expect_consistent_and_released(reuse);
  }
}

// The take-over at a checkpoint whose partial tail page a shared prefix
// shares, under each speculative decoder: the Backend KV (the MTP KV one
// entry short of the checkpoint, or the DFlash draft's Full KV) shares its
// tail too, so each plane is forked and copies one tail page, and the
// answers equal a run without cache.
TEST(ProgramCoreReuse, ATakeOverCopiesSharedTailsUnderEachSpeculativeDecoder) {
  struct Decoder {
    const char* model;
    std::uint8_t backend;
    std::uint32_t draft_tokens;
  };
  for (const Decoder& d : {Decoder{"tiny-mtp", 1, 2}, Decoder{"tiny-dflash", 2, 4}}) {
    SCOPED_TRACE(d.model);
    q::testing::ProgramOptions variation;
    variation.speculative_backend = d.backend;
    variation.draft_tokens = d.draft_tokens;
    Core reuse(256, variation, true, d.model);
    Core plain(256, variation, false, d.model);
    std::mt19937 rng(29);
    const std::vector<TokenId> first = testing::random_ids(rng, 110);
    reuse.rewrite = 50;
    EXPECT_EQ(reuse.run(first, 3, true, std::nullopt, {{0, 1, 100, 0}}, "a").tokens,
              plain.run(first, 3, false).tokens);
    reuse.rewrite = 0;
    std::vector<TokenId> rewritten(first.begin(), first.begin() + 50);
    const std::vector<TokenId> other = testing::random_ids(rng, 20);
    rewritten.insert(rewritten.end(), other.begin(), other.end());
    const std::uint64_t tail_copies = reuse.core.resource_usage().transactions.partial_tail_cow_pages;
    const Core::Answer taken = reuse.run(rewritten, 4, true, std::nullopt, {}, "a");
    EXPECT_EQ(taken.reused, 50u);
    EXPECT_EQ(taken.path, 2u);
    EXPECT_EQ(reuse.core.resource_usage().transactions.partial_tail_cow_pages - tail_copies, 2u);
    EXPECT_EQ(taken.tokens, plain.run(rewritten, 4, false).tokens);
    expect_consistent_and_released(reuse);
  }
}

// A take-over at a rewrite checkpoint copies what a shared prefix shares
// with it (its partial tail page, with the prefix published at a later
// marker; its resumed image, with the prefix published at the checkpoint
// itself), unless the shared prefix gives way to the same admission: the
// composition then makes the copy a move (one fresh Main page or StateImage
// fewer and one transferred, the Device copy gone), the lane takes the page
// or image over in place and its answer equals a run without cache. The
// composed assessment takes in what the prefix frees and what it leaves to
// the source alone: the full pages count in the lane's entitlement, their
// footprint and the tail page's in the release and the peak. A prefix that
// shares only a full page with the source leaves nothing to copy; one that
// shares a long anchor's image leaves that image to the lane, which holds
// it once the prefix went; one resumed at a page boundary has no tail to
// copy. A copy left to the source that cannot become a move (its fresh unit
// or its Device copy's record gone) makes the choice impossible.
TEST(ProgramCoreReuse, ATakeOverWhoseSharerGivesWayTakesTheSharedTailOrImageOverInPlace) {
  struct Case {
    const char* name;
    std::uint32_t rewrite;
    std::uint32_t marker;
    std::uint32_t q::ContextResources::*credited;
    std::uint32_t full_pages_left;
    std::uint32_t anchor;  // a long anchor at the prefix's marker, when nonzero
    std::uint32_t length = 110;
  };
  for (const Case& c :
       {Case{"tail page", 50, 100, &q::ContextResources::main_kv_pages, 0, 0},
        Case{"tail page 2", 130, 192, &q::ContextResources::main_kv_pages, 2, 0, 200},
        Case{"page boundary", 128, 192, nullptr, 2, 0, 200},
        Case{"image", 50, 50, &q::ContextResources::state_images, 0, 0},
        Case{"full page", 70, 64, nullptr, 1, 0}, Case{"long anchor", 50, 40, nullptr, 0, 40}}) {
    SCOPED_TRACE(c.name);
    const bool tail = c.credited == &q::ContextResources::main_kv_pages;
    const bool image_copy = c.credited == &q::ContextResources::state_images;
    Core reuse(256, {}, true);
    Core plain(256);
    std::mt19937 rng(29);
    const std::vector<TokenId> first = testing::random_ids(rng, c.length);
    reuse.rewrite = c.rewrite;
    if (c.anchor != 0) {
      reuse.run(first, 3, true, std::nullopt, {{1, 0, c.anchor, 0}, {0, 1, c.marker, 1}}, "a");
    } else {
      reuse.run(first, 3, true, std::nullopt, {{0, 1, c.marker, 0}}, "a");
    }
    std::vector<TokenId> rewritten(first.begin(), first.begin() + c.rewrite);
    const std::vector<TokenId> other = testing::random_ids(rng, 20);
    rewritten.insert(rewritten.end(), other.begin(), other.end());

    q::Program& program = *reuse.tiny.program;
    q::ProgramImpl& impl = *program.impl();
    const q::SequenceStorage& storage = impl.storage();
    std::optional<q::ContinuationHandle> source;
    for (std::uint32_t k = 0; k < storage.config().private_capacity; ++k) {
      if (storage.private_header(k).state == q::SlotState::retained)
        source = q::ContinuationHandle{&program, k, storage.private_header(k).generation};
    }
    std::optional<q::SharedPrefixHandle> sharer;
    for (std::uint32_t k = 0; k < storage.config().shared_capacity; ++k) {
      if (storage.shared_header(k).state == q::SlotState::retained)
        sharer = q::SharedPrefixHandle{&program, k, storage.shared_header(k).generation};
    }
    ASSERT_TRUE(source && sharer);
    const q::PrivateContinuation& kept = storage.continuation(source->slot);
    const q::LogicalKvPageHandle page = impl.main_spaces().page_at(kept.bundle.main, 0);
    const q::StateImageHandle image = kept.rewrite;

    ResolvedRequestOptions options;
    options.max_new_tokens = 4;
    options.cache_participation = true;
    const q::frontend::FrontendPrompt prompt = ids_prompt(rewritten, {}, "a");
    const q::RequestPlan plan = program.plan_request(prompt, options);
    q::PressurePlanningCandidate candidate;
    candidate.assessment = program.assess_identity_materialization(prompt, plan, 0, &*source, nullptr,
                                                                   q::CheckpointSelector{1, c.rewrite, 0}, 0);
    candidate.epoch = program.epoch();
    ASSERT_FALSE(candidate.assessment.empty());
    const q::AdmissionAssessmentRecord& r = *candidate.assessment.impl();
    const auto device_copies = [&] {
      return std::count_if(r.transfers.begin(), r.transfers.end(), [&](const q::ContextTransfer& t) {
        return t.resource_class == q::ContextResourceClass::MainKv &&
               t.direction == q::TransferDirection::DeviceToDevice;
      });
    };
    ASSERT_EQ(r.main_tail_cow, tail ? 1u : 0u);
    ASSERT_EQ(r.copy_source_state, image_copy ? 1u : 0u);
    ASSERT_EQ(device_copies(), tail ? 1 : 0);
    const q::ContextRequirements copied = r.requirements;
    const q::ContextResources copied_optional = r.optional_states;

    const runtime::PressureOwnerTarget whole =
        q::make_shared_pressure_owner(storage, storage.shared_prefix(sharer->slot));
    const q::SharedPrefixHandle* sharers[] = {&*sharer};
    const std::int32_t keys[] = {0};
    const runtime::PressureOwnerTarget* targets[] = {&whole};
    // The source's resumed pages, on the Device only here, so that what the
    // prefix leaves them counts one KV page each.
    const std::uint32_t resumed = (c.rewrite + 63) / 64;
    for (std::uint32_t i = 0; i < resumed; ++i) {
      const q::LogicalKvPageSlot& slot =
          impl.main_pages().slot(impl.main_spaces().page_at(kept.bundle.main, i));
      ASSERT_TRUE(slot.device_present && !slot.host_present);
    }
    if (c.anchor != 0) {
      ASSERT_EQ(kept.long_anchors.size(), 1u);
      ASSERT_EQ(storage.stores().state_images->replica_state(kept.long_anchors[0].image), 1u);
      ASSERT_EQ(storage.stores().state_images->checkpoint_references(kept.long_anchors[0].image), 2u);
    }
    if (c.credited != nullptr) {
      // The copy's fresh unit or (for the tail) its Device copy's record
      // gone: the credit cannot be made and the choice composes nothing.
      for (const bool record : {false, true}) {
        if (record && !tail) continue;
        q::PressurePlanningCandidate broken{
            q::IdentityMaterializationAssessment(std::make_unique<q::AdmissionAssessmentRecord>(r)),
            candidate.epoch,
            0,
            {},
            {}};
        q::AdmissionAssessmentRecord& b = *broken.assessment.impl();
        if (record) {
          std::erase_if(b.transfers, [](const q::ContextTransfer& t) {
            return t.resource_class == q::ContextResourceClass::MainKv &&
                   t.direction == q::TransferDirection::DeviceToDevice;
          });
        } else {
          b.requirements.fresh_demand.*c.credited = 0;
        }
        EXPECT_FALSE(impl.compose_materialization_pressure(broken, {}, {}, {}, sharers, keys, targets));
      }
    }
    ASSERT_TRUE(impl.compose_materialization_pressure(candidate, {}, {}, {}, sharers, keys, targets));
    EXPECT_EQ(r.main_tail_cow, 0u);
    EXPECT_EQ(r.copy_source_state, 0u);
    EXPECT_EQ(device_copies(), 0);
    // A long anchor's image the prefix shared is left to the source, and the
    // lane it becomes holds it.
    q::ContextResources states;
    states.state_images = c.anchor != 0 ? 1 : 0;
    ASSERT_TRUE(r.own_requirements);
    q::ContextRequirements own = *r.own_requirements;
    EXPECT_EQ(own.entitlement, q::add_context_resources(copied.entitlement, states));
    own.entitlement = copied.entitlement;
    if (c.credited != nullptr) {
      EXPECT_EQ(own.fresh_demand.*c.credited, copied.fresh_demand.*c.credited - 1);
      EXPECT_EQ(own.transferred.*c.credited, copied.transferred.*c.credited + 1);
      const std::uint32_t net = copied.net_demand.*c.credited;
      EXPECT_EQ(own.net_demand.*c.credited, net == 0 ? 0 : net - 1);
    } else {
      EXPECT_EQ(own, copied);
    }
    // The prefix, released whole, frees what it holds alone and needs
    // nothing; the pages and the image it shared with the source become the
    // source's.
    q::ContextResources units = states;
    units.main_kv_pages = c.full_pages_left;
    q::ContextResources footprint = states;
    footprint.main_kv_pages = c.full_pages_left + (tail ? 1 : 0);
    const q::ContextResources& freed = whole.freed;
    EXPECT_EQ(r.requirements.transferred, q::add_context_resources(own.transferred, freed));
    EXPECT_EQ(r.requirements.fresh_demand, own.fresh_demand);
    EXPECT_EQ(r.requirements.net_demand, q::resource_shortfall(own.net_demand, freed));
    EXPECT_EQ(r.requirements.released,
              q::add_context_resources(q::add_context_resources(own.released, freed), footprint));
    EXPECT_EQ(r.requirements.peak_demand, q::add_context_resources(own.peak_demand, footprint));
    EXPECT_EQ(r.requirements.entitlement, q::add_context_resources(own.entitlement, units));
    EXPECT_EQ(r.optional_states, q::add_context_resources(copied_optional, states));

    ASSERT_EQ(program.begin_materialization(candidate, ids_prompt(rewritten, {}, "a"), nullptr), 0u);
    q::MaterializationResult result;
    do {
      result = program.impl()->rounds()->progress_context_transaction();
    } while (result.status == 0);
    program.release_context_transaction();
    ASSERT_EQ(result.status, 1u);
    EXPECT_EQ(result.counters.partial_tail_cow_pages, 0u);
    EXPECT_FALSE(storage.is_live_shared_prefix(*sharer));
    // The lane runs on the source's own page and image.
    q::PrivateContinuation& lane = impl.storage().active_sequence(0);
    EXPECT_EQ(impl.main_spaces().page_at(lane.bundle.main, 0), page);
    EXPECT_EQ(impl.main_pages().slot(page).reference_count, 1u);
    if (image_copy) EXPECT_EQ(lane.primary, image);
    const std::vector<std::int32_t> answer = reuse.tiny.generate(0, 3);
    testing::expect_same_or_near_tie(tiny_artifact(), 0, rewritten, {answer.begin(), answer.end()},
                                     plain.run(rewritten, 4, false).tokens);
    testing::expect_recount_matches(impl);
  }
}

// A conversation branches at its long anchor, midway through its cached
// continuation: the branch runs on a fork of the anchor's state and the
// continuation stays whole, so the conversation's next turn from its
// endpoint still resumes all of it. Every answer equals a run without
// cache.
TEST(ProgramCoreReuse, AConversationBranchingAtItsLongAnchorKeepsItsContinuationWhole) {
  Bench bench(17, true);
  auto& [reuse, plain, artifact, rng] = bench;
  const std::vector<TokenId> head = bench.fresh(70);
  std::vector<TokenId> first = head;
  const std::vector<TokenId> tail = bench.fresh(30);
  first.insert(first.end(), tail.begin(), tail.end());
  const Core::Answer opened = reuse.run(first, 3, true, std::nullopt, {{1, 0, 70, 0}}, "a");
  testing::expect_same_or_near_tie(artifact, 0, first, opened.tokens, plain.run(first, 3, false).tokens);

  std::vector<TokenId> branch = head;
  const std::vector<TokenId> other = bench.fresh(12);
  branch.insert(branch.end(), other.begin(), other.end());
  const Core::Answer branched = reuse.run(branch, 4, true, std::nullopt, {}, "a");
  EXPECT_EQ(branched.reused, 70u);
  EXPECT_EQ(branched.path, 4u);
  EXPECT_EQ(branched.forks, 1u);
  testing::expect_same_or_near_tie(artifact, 0, branch, branched.tokens, plain.run(branch, 4, false).tokens);

  std::vector<TokenId> next = first;
  next.insert(next.end(), opened.tokens.begin(), opened.tokens.end());
  const std::vector<TokenId> more = bench.fresh(8);
  next.insert(next.end(), more.begin(), more.end());
  const Core::Answer resumed = reuse.run(next, 3, true, std::nullopt, {}, "a");
  EXPECT_EQ(resumed.reused, 102u);  // the 100 prompt tokens and two of the three answered
  EXPECT_EQ(resumed.path, 1u);
  testing::expect_same_or_near_tie(artifact, 0, next, resumed.tokens, plain.run(next, 3, false).tokens);
  expect_consistent_and_released(reuse);
}

// The same branch when every publication cell is taken: the fork needs a
// cell of its own, and the pressure search frees another conversation's
// rather than giving the reuse up or evicting the forked continuation.
TEST(ProgramCoreReuse, ABranchAtALongAnchorMakesRoomForItsOwnCell) {
  q::testing::ProgramOptions variation;
  variation.private_continuations = 2;
  Bench bench(19, true, 256, variation);
  auto& [reuse, plain, artifact, rng] = bench;
  reuse.search_work_limit = testing::kAmpleSearchWork;  // ample: the search ends on its own
  const std::vector<TokenId> head = bench.fresh(70);
  std::vector<TokenId> first = head;
  const std::vector<TokenId> tail = bench.fresh(30);
  first.insert(first.end(), tail.begin(), tail.end());
  const Core::Answer opened = reuse.run(first, 3, true, std::nullopt, {{1, 0, 70, 0}}, "a");
  const std::vector<TokenId> unrelated = bench.fresh(40);
  reuse.run(unrelated, 3, true, std::nullopt, {}, "b");

  std::vector<TokenId> branch = head;
  const std::vector<TokenId> other = bench.fresh(12);
  branch.insert(branch.end(), other.begin(), other.end());
  const Core::Answer branched = reuse.run(branch, 4, true, std::nullopt, {}, "a");
  EXPECT_EQ(branched.reused, 70u);
  EXPECT_EQ(branched.path, 4u);
  testing::expect_same_or_near_tie(artifact, 0, branch, branched.tokens, plain.run(branch, 4, false).tokens);

  std::vector<TokenId> next = first;
  next.insert(next.end(), opened.tokens.begin(), opened.tokens.end());
  const std::vector<TokenId> more = bench.fresh(8);
  next.insert(next.end(), more.begin(), more.end());
  const Core::Answer resumed = reuse.run(next, 3, true, std::nullopt, {}, "a");
  EXPECT_EQ(resumed.reused, 102u);
  testing::expect_same_or_near_tie(artifact, 0, next, resumed.tokens, plain.run(next, 3, false).tokens);
  expect_consistent_and_released(reuse);
}

TEST(ProgramCoreReuse, AFullLongAnchorSetGivesUpItsEarliestAnchor) {
  // Room for the fork beside the continuation, which stays whole.
  Bench bench(11, true, 512);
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
  // The first request's continuation (the one forked at its anchor).
  const q::PrivateContinuation* kept = nullptr;
  const q::SequenceStorage& storage = reuse.tiny.program->impl()->storage();
  for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
    if (storage.private_header(slot).state != q::SlotState::free &&
        storage.continuation(slot).committed_frontier >= first.size()) {
      kept = &storage.continuation(slot);
    }
  }
  ASSERT_NE(kept, nullptr);
  std::vector<std::uint32_t> frontiers;
  for (const q::LongAnchor& anchor : kept->long_anchors) frontiers.push_back(anchor.frontier);
  EXPECT_EQ(frontiers, (std::vector<std::uint32_t>{80, 120}));
  expect_consistent_and_released(reuse);
}

// A fork at a long anchor cancelled before its first step, after the
// source was prepared or after the lane's capacity was reserved leaves the
// continuation consistent, nothing pinned, and still resumable at the
// anchor.
TEST(ProgramCoreReuse, AnAbortedForkAtALongAnchorLeavesItResumable) {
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
    ASSERT_EQ(program.impl()->begin_materialization(candidate, ids_prompt(prompt), cancel), 0u);
    q::Materializations& m = impl.rounds()->materializations();
    if (stop >= 1) m.prepare_source(*m.transaction());
    if (stop >= 2) m.prepare_capacity(*m.transaction());
    cancel->store(true);
    const q::MaterializationResult r = program.impl()->rounds()->progress_context_transaction();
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


// A request queued behind a blocked head may run ahead of it only when the
// program proves that it fits beside everything the head will need; only
// the admission planned last can be granted, so only it is proved.
TEST(ProgramCoreBackfill, ACandidateRunsAheadOnlyWhenItFitsBesideWhatTheHeadNeeds) {
  struct Row {
    std::uint32_t head_tokens, candidate_tokens;
    bool fits;
  };
  for (const Row row : {Row{60, 20, true}, Row{250, 250, false}}) {
    SCOPED_TRACE(std::to_string(row.head_tokens) + " then " + std::to_string(row.candidate_tokens));
    Core c;
    ResolvedRequestOptions options;
    options.max_new_tokens = 4;
    std::mt19937 rng(11);
    const q::frontend::FrontendPrompt head = ids_prompt(testing::random_ids(rng, row.head_tokens));
    const RequestPlanHandle head_plan = c.core.plan_request(head, options);
    q::frontend::FrontendPrompt candidate = ids_prompt(testing::random_ids(rng, row.candidate_tokens));
    const RequestPlanHandle plan = c.core.plan_request(candidate, options);
    const std::atomic<bool> cancel{false};
    const AdmissionPlan admission = c.core.plan_admission(
        candidate, plan, ++c.order, 0,
        PlanningBudget{steady_now_ns(), 0, 1, &cancel, std::numeric_limits<std::int64_t>::max(),
                       std::nullopt});
    ASSERT_EQ(admission.status, AdmissionStatus::Ready);
    ASSERT_TRUE(admission.choice);
    const std::optional<std::uint64_t> proof = c.core.check_persistent_backfill(head_plan, *admission.choice, {});
    EXPECT_EQ(proof.has_value(), row.fits);
    if (proof) {
      EXPECT_EQ(*proof, c.core.epoch());
    }
    AdmissionChoice other = *admission.choice;
    ++other.reservation;
    EXPECT_FALSE(c.core.check_persistent_backfill(head_plan, other, {}));
    if (!row.fits) continue;
    // The proved admission is the one the grant installs.
    EXPECT_EQ(c.core.begin_materialization(candidate, plan, options, 0, *admission.choice, &cancel),
              BeginAnswer::Installed);
    MaterializationStep step;
    while (step.status == MaterializationStep::Status::Running) step = c.core.progress_context_transaction(&cancel);
    ASSERT_EQ(step.status, MaterializationStep::Status::Published);
    c.core.discard_sequence(step.activation->sequence);
  }
}

}  // namespace
}  // namespace drelix::runtime
