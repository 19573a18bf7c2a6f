#include "runtime/planning/pressure/pressure_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pressure_problem_fixture.h"
#include "runtime/planning/pressure/problem_session.h"

// Counts heap allocations so that a target's valuation over the ledger's
// scratch can be shown allocation-free. GCC cannot see that the replaced
// operator new allocates with malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> heap_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace drelix::runtime {
namespace {
namespace pressure_search_test {

using namespace pressure_testing;

TEST(PressureSearch, AFittingRootNeedsNoPressure) {
  Fixture f;
  f.problem.candidates = {root(1000, {})};
  f.problem.owners = {owner(4, 50, 1)};
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->candidate_order, 0u);
  EXPECT_TRUE(plan->victims.empty());
  EXPECT_EQ(plan->measures.stop_reason, SearchStopReason::NoPressure);
  EXPECT_EQ(plan->measures.predicted_total_ns, 100'000u);
  EXPECT_EQ(plan->measures.targets_evaluated, 1u);
}

TEST(PressureSearch, DropsTheCheapestStateToRebuildNotTheOldest) {
  Fixture f;
  f.problem.candidates = {root(1000, pages(4))};
  // Owner 0 is the least recently used but costs 2000 tokens to rebuild.
  f.problem.owners = {owner(4, 2000, 1), owner(4, 50, 9), owner(1, 1, 5)};
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->victims, std::vector<std::uint32_t>{1});
  // The loss is the retention weight (4) times the rebuild cost given up.
  EXPECT_EQ(plan->outcome.portfolio_loss_ns, 4u * 5'000u);
  EXPECT_EQ(plan->outcome.total_cost_ns, 100'000u + 20'000u);
  EXPECT_EQ(plan->measures.stop_reason, SearchStopReason::QueueExhausted);
  EXPECT_EQ(plan->measures.budget_exhausted, 0);
  EXPECT_EQ(plan->measures.selected_maximal_fallback, 0);
  EXPECT_GT(plan->measures.incumbent_improvements, 0u);
  EXPECT_TRUE(plan->measures.first_improvement_ns);  // below the maximal fallback
  // Its actions: the eviction and the checkpoint it drops.
  EXPECT_EQ(plan->measures.selected_degradation_units, 2u);
}

TEST(PressureSearch, CombinesOwnersAndGivesBackThoseNotNeeded) {
  Fixture f;
  f.problem.candidates = {root(1000, pages(6))};
  f.problem.owners = {owner(4, 100, 1), owner(4, 120, 1), owner(2, 10, 1), owner(6, 5000, 1)};
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->victims, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(plan->outcome.evicted_owners, 2u);
  EXPECT_EQ(plan->outcome.dropped_checkpoints, 2u);
}

TEST(PressureSearch, ReusingACachedPrefixUnderPressureBeatsPrefillingFromScratch) {
  Fixture f;
  PressureCandidate reuse;
  reuse.id = 7;
  reuse.cost_input.prefill = PrefillWork{1, 100, 0, 0, 0};
  reuse.cached_tokens = 900;
  reuse.shortfall = pages(2);
  reuse.has_destination = true;  // in place of its source
  reuse.source_owner = 0;
  f.problem.candidates = {root(1000, pages(4), false), reuse};
  f.problem.owners = {owner(6, 900, 1), owner(4, 200, 2)};
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->candidate_order, 1u);
  EXPECT_EQ(plan->victims, std::vector<std::uint32_t>{1});  // never its own source
  EXPECT_EQ(plan->outcome.cached_tokens, 900u);
}

TEST(PressureSearch, AnEvictedPrivateOwnerSuppliesTheMissingDestination) {
  Fixture f;
  f.problem.candidates = {root(100'000, {}, false)};
  // Owner 0 is cheap but cannot give its slot (a shared publication).
  f.problem.owners = {owner(0, 1, 1, false), owner(0, 300, 1, true)};
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->victims, std::vector<std::uint32_t>{1});
}

// Owner 1 moves owner 0's KV to Host: the same pages back, its state kept
// (recovering it then costs a restore, priced here as 10 tokens).
std::vector<PressureOwner> owner_with_host_variant() {
  PressureOwner move = owner(4, 2000, 1, false);
  move.checkpoints[0].value = 100 * 10;
  move.variant_of = 0;
  const models::qwen3_5::RecoveryAlternative restore{{}, {}, {}, PrefillWork{1, 10, 0, 0, 0}};
  move.recovery = {{move.checkpoints[0].key, {move.checkpoints[0].alternatives[0], restore}, 1}};
  return {owner(4, 2000, 1), move};
}

TEST(PressureSearch, MovingAnOwnersKvToHostBeatsDroppingIt) {
  {
    Fixture f;
    f.problem.candidates = {root(1000, pages(4))};
    f.problem.owners = owner_with_host_variant();
    const std::optional<PressurePlan> plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->victims, std::vector<std::uint32_t>{1});
    EXPECT_EQ(plan->outcome.portfolio_loss_ns, 4u * 1'000u);
  }
  {
    // Only the whole owner gives up its slot; the variant it supersedes is
    // not reported.
    Fixture f;
    f.problem.candidates = {root(1000, pages(4), false)};
    f.problem.owners = owner_with_host_variant();
    const std::optional<PressurePlan> plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->victims, std::vector<std::uint32_t>{0});
  }
  {
    // A request resuming owner 0 never moves it away.
    Fixture f;
    PressureCandidate reuse = root(10, pages(4));
    reuse.id = 1;
    reuse.source_owner = 0;
    f.problem.candidates = {root(100'000, pages(100)), reuse};
    f.problem.owners = owner_with_host_variant();
    const std::optional<PressurePlan> plan = f.plan();
    EXPECT_FALSE(plan);
  }
  Fixture f;
  f.problem.candidates = {root(1000, pages(4))};
  f.problem.owners = owner_with_host_variant();
  f.problem.owners[1].variant_of = 1;
  EXPECT_THROW(f.plan(), std::invalid_argument);
}

// The chosen plan is valued from the recovery records of its assessment, not
// from the problem's own figures: problems that differ only in what the
// owner side recorded for the move's checkpoint lose what those records say
// (the owner weighs 4, and its checkpoint is in no admission's demand). A
// record without any way back is refused, not valued.
TEST(PressureSearch, TheChosenPlanIsValuedFromItsRecoveryRecords) {
  using models::qwen3_5::RecoveryAlternative;
  const models::qwen3_5::CheckpointKey key{0, 2000, 0};
  const RecoveryAlternative rebuild{{}, {}, {}, PrefillWork{1, 2000, 0, 0, 0}};
  const RecoveryAlternative restore{{}, {4096, 1}, {}, PrefillWork{1, 10, 0, 0, 0}};
  struct Case {
    const char* name;
    std::optional<std::vector<RecoveryAlternative>> after;  // none: no records
    std::uint64_t loss;
  };
  const Case cases[] = {
      // The checkpoint's ways back now, each with the move's restore (free
      // in this cost model).
      {"no records", std::nullopt, 0},
      {"a restore and 10 tokens of prefill", std::vector{rebuild, restore}, 4u * 100 * 10},
      {"only the rebuild from the root", std::vector{rebuild}, 4u * 100 * 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.problem.candidates = {root(1000, pages(4))};
    f.problem.owners = owner_with_host_variant();
    f.problem.owners[0].checkpoints[0].key = key;
    f.problem.owners[1].checkpoints[0].key = key;
    f.problem.owners[1].checkpoints[0].value = 100 * 50;
    f.problem.owners[1].recovery.clear();
    if (c.after) f.problem.owners[1].recovery = {{key, *c.after, 1}};
    const std::optional<PressurePlan> plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->victims, std::vector<std::uint32_t>{1});
    EXPECT_EQ(plan->outcome.portfolio_loss_ns, c.loss);
    EXPECT_EQ(plan->outcome.total_cost_ns, 100u * 1000 + c.loss);
  }
  Fixture f;
  f.problem.candidates = {root(1000, pages(4))};
  f.problem.owners = owner_with_host_variant();
  f.problem.owners[1].recovery[0].alternatives.clear();
  try {
    f.plan();
    ADD_FAILURE() << "a record without alternatives was valued";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "pressure recovery impact has no supported recipe");
  }
}

// The impact fields of one known target. A guided outcome counts each
// owner the target acts on (evicted, or with an action or a drop) with its
// largest checkpoint use count, its latest use, its retention weight and
// its mark; an assessed outcome counts only the checkpoints its recovery
// records make dearer, by their own use counts and last uses.
TEST(PressureSearch, ImpactFieldsOfAKnownTarget) {
  using models::qwen3_5::RecoveryAlternative;
  const auto checkpoint = [](std::uint32_t frontier, std::uint64_t use_count, std::uint64_t last_use) {
    const RecoveryAlternative rebuild{{}, {}, {}, PrefillWork{1, frontier, 0, 0, 0}};
    return OwnerCheckpoint{0, 100 * frontier, 0, use_count, last_use, {0, frontier, 0}, {rebuild, {}}};
  };
  Fixture f;
  f.problem.candidates = {root(1000, pages(4))};
  f.problem.owners.resize(4);
  f.problem.owners[0].retention_kind = 1;  // weighs 16
  f.problem.owners[0].checkpoints = {checkpoint(100, 3, 7), checkpoint(50, 5, 4)};
  f.problem.owners[1].retention_kind = 3;  // weighs 1
  f.problem.owners[1].checkpoints = {checkpoint(60, 2, 9)};
  f.problem.owners[2].impact_mark = 1;  // a shared prefix on probation
  f.problem.owners[2].checkpoints = {checkpoint(70, 4, 2)};
  f.problem.owners[3].retention_kind = 2;
  f.problem.owners[3].checkpoints = {checkpoint(80, 8, 20)};
  // Owner 0 goes whole, owner 1 moves, owner 2 has an action that keeps its
  // checkpoint as cheap as now, owner 3 is named without any action.
  const std::vector<OwnerActionSummary> actions = {
      {0, 0, 1, 3, 2, 0}, {1, 0, 0, 1, 0, 1}, {2, 0, 0, 1, 0, 2}, {3, 0, 0, 0, 0, 3}};

  GuidanceEvaluation g;
  g.actions = actions;
  const pressure_detail::Target target{0, {1, 1, 1, 0}};
  const PressureOutcome guided = pressure_detail::pressure_outcome(f.problem, target, 7, g);
  EXPECT_EQ(guided.impact_value_sum, 5u + 2u + 4u);
  EXPECT_EQ(guided.impact_peak, 9u);
  EXPECT_EQ(guided.impact_weight_sum, 16u + 1u + 0u);
  EXPECT_EQ(guided.marked_owners, 1u);
  EXPECT_EQ(guided.evicted_owners, 1u);

  PressureAssessment a;
  a.actions = actions;
  a.target.ordinal = 7;
  const RecoveryAlternative rebuild{{}, {}, {}, PrefillWork{1, 50, 0, 0, 0}};
  const RecoveryAlternative restore{{}, {}, {}, PrefillWork{1, 10, 0, 0, 0}};
  a.alternatives = {rebuild, rebuild, rebuild, restore, rebuild, {}};
  a.recovery_work = {{0, 0, {0, 100, 0}, 0, 1, 0},
                     {0, 0, {0, 50, 0}, 1, 1, 0},
                     {1, 0, {0, 60, 0}, 2, 2, 1},
                     {2, 0, {0, 70, 0}, 4, 2, 1}};
  const MaterializationOutcome assessed = pressure_detail::materialization_outcome(f.problem, a);
  EXPECT_EQ(assessed.impact_value_sum, 3u + 5u + 2u);
  EXPECT_EQ(assessed.impact_peak, 9u);
  EXPECT_EQ(assessed.evicted_owners, 1u);
  EXPECT_EQ(assessed.target_ordinal, 7u);
}

// Valuing a target with the ledger's scratch allocates nothing once the
// lists hold as many owners and checkpoints as the problem; without it the
// builders make their own lists.
TEST(PressureSearch, ValuingATargetWithTheLedgersScratchAllocatesNothing) {
  using models::qwen3_5::RecoveryAlternative;
  Fixture f;
  f.problem.candidates = {root(1000, pages(4))};
  f.problem.owners.resize(3);
  for (std::uint32_t u = 0; u < 3; ++u) {
    const RecoveryAlternative rebuild{{}, {}, {}, PrefillWork{1, 50 + u, 0, 0, 0}};
    f.problem.owners[u].retention_kind = 1;
    f.problem.owners[u].checkpoints = {OwnerCheckpoint{0, 100, 0, 1, 1, {0, 50 + u, 0}, {rebuild, {}}}};
  }
  const std::vector<OwnerActionSummary> actions = {{0, 0, 1, 1, 1, 0}, {1, 0, 0, 1, 0, 1}};
  GuidanceEvaluation g;
  g.actions = actions;
  const pressure_detail::Target target{0, {1, 1, 0}};
  PressureAssessment a;
  a.actions = actions;
  const RecoveryAlternative rebuild{{}, {}, {}, PrefillWork{1, 50, 0, 0, 0}};
  a.alternatives = {rebuild, rebuild};
  a.recovery_work = {{0, 0, {0, 50, 0}, 0, 1, 0}, {1, 0, {0, 51, 0}, 1, 1, 1}};
  PressureSearchLedger ledger;
  const MaterializationOutcome alone = pressure_detail::materialization_outcome(f.problem, a);
  const PressureOutcome guided_alone = pressure_detail::pressure_outcome(f.problem, target, 7, g);
  const std::uint64_t before = heap_allocations.load();
  const MaterializationOutcome assessed =
      pressure_detail::materialization_outcome(f.problem, a, &ledger.scratch());
  const PressureOutcome guided =
      pressure_detail::pressure_outcome(f.problem, target, 7, g, &ledger.scratch());
  EXPECT_EQ(heap_allocations.load() - before, 0u);
  EXPECT_EQ(assessed.total_cost_ns, alone.total_cost_ns);
  EXPECT_EQ(assessed.portfolio_loss_ns, alone.portfolio_loss_ns);
  EXPECT_EQ(guided.total_cost_ns, guided_alone.total_cost_ns);
  const std::uint64_t own = heap_allocations.load();
  (void)pressure_detail::materialization_outcome(f.problem, a);
  EXPECT_GT(heap_allocations.load() - own, 0u);
}

// Two owners whose KV may move to Host, each move taking 100 Host bytes:
// the moves take only the Host room the admission leaves free, and where
// it holds fewer, the cheaper owner to rebuild (owner 2) goes whole.
TEST(PressureSearch, MovesTakeOnlyTheHostRoomLeftFree) {
  struct Case {
    std::uint64_t host_free;
    std::vector<std::uint32_t> victims;
  };
  for (const Case& c : {Case{200, {1, 3}}, Case{100, {1, 2}}, Case{0, {0, 2}}}) {
    SCOPED_TRACE(c.host_free);
    Fixture f;
    f.problem.candidates = {root(1000, pages(8))};
    f.problem.candidates[0].headroom.host_kv_bytes = c.host_free;
    f.problem.capacity.host_kv_bytes = 1000;
    f.problem.owners = owner_with_host_variant();
    std::vector<PressureOwner> cheap = owner_with_host_variant();
    cheap[0].checkpoints[0].value = 100 * 500;
    cheap[1].variant_of = 2;
    f.problem.owners.insert(f.problem.owners.end(), cheap.begin(), cheap.end());
    f.problem.owners[1].required.host_kv_bytes = 100;
    f.problem.owners[3].required.host_kv_bytes = 100;
    const std::optional<PressurePlan> plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->victims, c.victims);
  }
}

// An owner whose pages keep their Device copies may give up their Host
// copies instead of going whole: the Host bytes come back and nothing is
// lost.
TEST(PressureSearch, ReleasingHostCopiesBeatsDroppingTheOwner) {
  Fixture f;
  ContextResources host;
  host.host_kv_bytes = 100;
  f.problem.capacity.host_kv_bytes = 1000;
  f.problem.candidates = {root(1000, host)};
  PressureOwner whole = owner(0, 2000, 1);
  whole.released.host_kv_bytes = 300;
  PressureOwner copies;
  copies.released.host_kv_bytes = 100;
  copies.retention_kind = 2;
  copies.variant_of = 0;
  f.problem.owners = {whole, copies};
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->victims, std::vector<std::uint32_t>{1});
  EXPECT_EQ(plan->outcome.portfolio_loss_ns, 0u);
}

// Owner 0 is cheap to give up and frees 2 of the 3 pages short; owner 1's
// KV may move to Host, all 4 pages, or as many as the owner side sizes a
// move to what is still short when it is offered: 3 at the start, 1 once
// owner 0 goes. Bringing moved pages back costs 1 ns a byte, so giving up
// owner 0 and moving one page of owner 1 is the cheapest way to fit, and
// the plan carries that size.
TEST(PressureSearch, AMoveIsSizedToTheShortfallTheSearchMeets) {
  constexpr std::uint64_t kPageBytes = 1000;
  Fixture f;
  f.model.transfer[1].ns_per_byte_q32 = std::uint64_t{1} << 32;
  PressureCandidate candidate = root(1000, pages(3));
  candidate.headroom.host_kv_bytes = 1'000'000;
  f.problem.candidates = {candidate};
  const auto move = [&](std::uint32_t n) {
    PressureOwner m = owner(n, 2000, 1, false);
    m.checkpoints[0].value = m.checkpoints[0].current_cost;
    m.variant_of = 1;
    m.required.host_kv_bytes = n * kPageBytes;
    m.copies = {n * kPageBytes, 1};
    m.kv_pages = n;
    m.owner_key = 100 + n;
    return m;
  };
  f.problem.owners = {owner(2, 1, 1), owner(4, 2000, 1), move(4)};
  f.problem.owners[1].successors = {2};
  f.problem.lists_successors = true;
  std::vector<std::uint32_t> shortfalls;  // the Main KV pages short at each sizing
  f.problem.sized_options = [&](std::uint32_t entry, const ContextResources& basis, std::vector<PressureOwner>& out) {
    ASSERT_EQ(entry, 2u);
    shortfalls.push_back(basis.main_kv_pages);
    if (basis.main_kv_pages != 0 && basis.main_kv_pages < 4) out.push_back(move(basis.main_kv_pages));
  };
  // The owner side's recovery: a whole owner keeps only its rebuild; a
  // moved checkpoint comes back by copying the pages the option moved.
  f.problem.assess_recovery = [&](std::uint32_t, std::span<const OwnerSelection> owners, RecoveryArenas& out) {
    for (const OwnerSelection& s : owners) {
      if (s.option == nullptr) continue;
      const OwnerCheckpoint& k = f.problem.owners[s.owner.id].checkpoints[0];
      const std::uint64_t first = out.alternatives.size();
      out.alternatives.push_back(k.alternatives[0]);
      if (s.option->whole_owner == 0) {
        models::qwen3_5::RecoveryAlternative restore;
        restore.h2d = {std::uint64_t{s.option->row.kv_pages} * kPageBytes, 1};
        out.alternatives.push_back(restore);
      }
      out.impacts.push_back({s.owner, k.key, first, out.alternatives.size() - first,
                             static_cast<std::uint8_t>(s.option->whole_owner == 0)});
    }
    return true;
  };
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->victims, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(plan->victim_kv_pages, (std::vector<std::uint32_t>{UINT32_MAX, 1}));
  EXPECT_NE(std::find(shortfalls.begin(), shortfalls.end(), 3u), shortfalls.end());
  EXPECT_NE(std::find(shortfalls.begin(), shortfalls.end(), 1u), shortfalls.end());
}

// An owner whose KV may move to Host (taking 100 Host bytes) or whose Host
// copies may go (freeing 100 Host bytes): a target takes one action per
// owner, so the two never add up to room for the move; the owner goes whole.
TEST(PressureSearch, AnOwnerTakesOneActionPerTarget) {
  Fixture f;
  f.problem.candidates = {root(1000, pages(4))};
  PressureOwner move = owner(4, 2000, 1, false);
  move.checkpoints[0].value = 100 * 10;
  move.required.host_kv_bytes = 100;
  move.variant_of = 0;
  PressureOwner copies;
  copies.released.host_kv_bytes = 100;
  copies.retention_kind = 2;
  copies.variant_of = 0;
  f.problem.owners = {owner(4, 2000, 1), move, copies};
  const std::optional<PressurePlan> plan = f.plan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->victims, std::vector<std::uint32_t>{0});
}

// Two owners share pages that neither frees alone (a continuation and the
// prefix published from it): only giving up both makes room, and the
// search finds that through the problem's joint release, also when the
// pass weighs only some of many owners.
TEST(PressureSearch, OwnersThatShareTheirPagesMakeRoomTogether) {
  for (const std::uint32_t fillers : {0u, 40u}) {
    SCOPED_TRACE(fillers);
    Fixture f;
    f.problem.candidates = {root(1000, pages(4))};
    f.problem.owners = {owner(1, 100, 1), owner(0, 100, 2)};
    for (std::uint32_t u = 0; u < fillers; ++u) f.problem.owners.push_back(owner(0, 10 + u, 3 + u));
    EXPECT_FALSE(f.plan());

    f.problem.joint_release = [](std::span<const std::uint32_t> entries) {
      const bool both = std::find(entries.begin(), entries.end(), 0u) != entries.end() &&
                        std::find(entries.begin(), entries.end(), 1u) != entries.end();
      return both ? pages(3) : pages(0);
    };
    const std::optional<PressurePlan> plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_NE(std::find(plan->victims.begin(), plan->victims.end(), 0u), plan->victims.end());
    EXPECT_NE(std::find(plan->victims.begin(), plan->victims.end(), 1u), plan->victims.end());
  }
}

// The owner side has the last word: when it no longer gives the chosen
// target the room it gave while the search assessed it (here the joint
// release of two owners, withdrawn at the sealing's composition, its last
// call), the search reports the disagreement instead of answering.
TEST(PressureSearch, ATargetTheOwnerSideRefusesAtSealingIsAnError) {
  const auto run = [](std::optional<std::uint32_t> refuse_call) {
    auto calls = std::make_shared<std::uint32_t>(0);
    Fixture f;
    f.problem.work_only_limit = 4096;
    f.problem.candidates = {root(1000, pages(4))};
    f.problem.owners = {owner(1, 100, 1), owner(0, 100, 2)};
    f.problem.joint_release = [calls, refuse_call](std::span<const std::uint32_t>) {
      return refuse_call && (*calls)++ == *refuse_call ? pages(0) : pages(3);
    };
    if (!refuse_call) {
      f.problem.joint_release = [calls](std::span<const std::uint32_t>) {
        ++*calls;
        return pages(3);
      };
    }
    std::string error;
    try {
      EXPECT_TRUE(f.plan());
    } catch (const std::logic_error& e) {
      error = e.what();
    }
    return std::pair(*calls, error);
  };
  const auto [calls, clean] = run(std::nullopt);
  ASSERT_GT(calls, 0u);
  EXPECT_EQ(clean, "");
  EXPECT_EQ(run(calls - 1).second, "selected pressure target could not be sealed");
}

TEST(PressureSearch, WaitsWhenNoEvictionMakesRoom) {
  struct Case {
    const char* name;
    PressureCandidate candidate;
  };
  ContextResources lane_short;
  lane_short.lanes = 1;  // only a finishing request gives a lane back
  PressureCandidate busy = root(1000, {});
  busy.blocked_otherwise = true;
  const Case cases[] = {{"a lane is short", root(1000, lane_short)},
                        {"more pages than all owners hold", root(1000, pages(9))},
                        {"blocked for another reason", busy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.problem.candidates = {c.candidate};
    f.problem.owners = {owner(4, 50, 1), owner(4, 60, 2)};
    EXPECT_FALSE(f.plan());
  }
}

TEST(PressureSearch, StopReasonsFollowTheBudgetAndAreReproducible) {
  // No time: the maximal fallback (every owner dropped) is the answer.
  {
    Fixture f(/*clock_step=*/20'000'000, /*pass_ns=*/30'000'000);
    f.problem.candidates = {root(1000, pages(4))};
    f.problem.owners = {owner(4, 2000, 1), owner(4, 50, 9)};
    const std::optional<PressurePlan> plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->victims, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(plan->measures.selected_maximal_fallback, 1);
    EXPECT_EQ(plan->measures.stop_reason, SearchStopReason::TimeBudget);
    EXPECT_EQ(plan->measures.budget_exhausted, 1);
    EXPECT_EQ(plan->measures.search_boundary_limited, 1);
    EXPECT_EQ(plan->measures.incumbent_improvements, 0u);
    EXPECT_FALSE(plan->measures.first_improvement_ns);
  }
  // A search whose steps cost more than the admission is worth.
  {
    Fixture f;
    f.problem.candidates = {root(1, pages(4))};
    f.problem.owners = {owner(4, 1, 1), owner(4, 1, 9)};
    const std::optional<PressurePlan> plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->measures.stop_reason, SearchStopReason::InsufficientExpectedGain);
    EXPECT_EQ(plan->measures.budget_exhausted, 0);
    // The last step refused was the drain's expansion of the root.
    EXPECT_EQ(plan->measures.search_stop_phase, SearchPhase::Expansion);
  }
  // A cancelled request with an admissible identity that wants a search:
  // the quick path answers at once.
  {
    Fixture f;
    std::atomic<bool> cancel{true};
    f.problem.clock.cancel = &cancel;
    PressureCandidate copying = root(1000, {});
    copying.device_copy = true;
    f.problem.candidates = {copying};
    const std::optional<PressurePlan> plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->measures.stop_reason, SearchStopReason::TimeBudget);
    EXPECT_EQ(plan->measures.search_stop_phase, SearchPhase::Setup);
    EXPECT_EQ(plan->measures.search_boundary_limited, 1);
  }
  // The same problem on the same clock gives the same plan and measures.
  Fixture a(1'000);
  Fixture b(1'000);
  for (Fixture* f : {&a, &b}) {
    f->problem.candidates = {root(1000, pages(6))};
    f->problem.owners = {owner(4, 100, 1), owner(4, 120, 1), owner(2, 10, 1)};
  }
  const std::optional<PressurePlan> pa = a.plan();
  const std::optional<PressurePlan> pb = b.plan();
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->victims, pb->victims);
  EXPECT_EQ(pa->measures.search_work, pb->measures.search_work);
  EXPECT_EQ(pa->measures.search_elapsed_ns, pb->measures.search_elapsed_ns);
}

TEST(PressureSearch, ManyOwnersStopAtTheSearchTargetBound) {
  // Owners of one page each, four pages short: the drain explores subsets
  // until the queues run dry (12 owners: 4096 subsets in all) or the 4096
  // search targets are used up, either at an expansion that would pass them
  // or with none left. Always the four cheapest owners are chosen.
  struct Case {
    std::uint32_t owners;
    SearchStopReason stop;
  };
  for (const Case c :
       {Case{12, SearchStopReason::QueueExhausted}, Case{13, SearchStopReason::ExpansionCapacity},
        Case{14, SearchStopReason::TargetBudget}}) {
    SCOPED_TRACE(c.owners);
    const auto run = [&] {
      Fixture f;
      f.problem.candidates = {root(10'000, pages(4))};
      for (std::uint32_t u = 0; u < c.owners; ++u) f.problem.owners.push_back(owner(1, 100 + 7 * u, u));
      return f.plan();
    };
    const std::optional<PressurePlan> plan = run();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->measures.stop_reason, c.stop);
    EXPECT_EQ(plan->measures.budget_exhausted, c.stop == SearchStopReason::QueueExhausted ? 0 : 1);
    EXPECT_LE(plan->measures.targets_evaluated, 2u + kSearchTargets);
    EXPECT_EQ(plan->victims, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    const std::optional<PressurePlan> again = run();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->measures.search_work, plan->measures.search_work);
    EXPECT_EQ(again->measures.targets_evaluated, plan->measures.targets_evaluated);
  }
}

TEST(PressureSearch, WorkOnlyModeStopsAtItsStepLimitWithoutAClock) {
  // The owners of ManyOwnersStopAtTheSearchTargetBound: without a limit the
  // queues run dry; a small one stops the search early, with the best answer
  // found by then, and the same answer every time.
  struct Case {
    std::uint64_t limit;
    SearchStopReason stop;
  };
  for (const Case c : {Case{3, SearchStopReason::WorkBudget}, Case{200, SearchStopReason::WorkBudget},
                       Case{1'000'000, SearchStopReason::QueueExhausted}}) {
    SCOPED_TRACE(c.limit);
    const auto run = [&] {
      Fixture f;
      f.problem.now = nullptr;
      f.problem.work_only_limit = c.limit;
      f.problem.candidates = {root(10'000, pages(4))};
      for (std::uint32_t u = 0; u < 12; ++u) f.problem.owners.push_back(owner(1, 100 + 7 * u, u));
      return f.plan();
    };
    const std::optional<PressurePlan> plan = run();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->measures.stop_reason, c.stop);
    EXPECT_EQ(plan->measures.budget_exhausted, c.stop == SearchStopReason::WorkBudget ? 1 : 0);
    EXPECT_LE(plan->measures.search_work, c.limit);
    EXPECT_EQ(plan->measures.search_elapsed_ns, 0u);
    EXPECT_GE(plan->victims.size(), 4u);
    if (c.limit == 3) {
      EXPECT_EQ(plan->measures.selected_maximal_fallback, 1);
    }
    if (c.stop == SearchStopReason::QueueExhausted) {
      EXPECT_EQ(plan->victims, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    }
    const std::optional<PressurePlan> again = run();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->victims, plan->victims);
    EXPECT_EQ(again->measures.search_work, plan->measures.search_work);
  }
}

// Every stop reason, reached by a search whose targets a scripted owner
// side assesses (each acting owner's checkpoint lost, rebuilt from the
// root) on a fake clock or in work-only mode: run twice, the same problem
// asks the owner side the same questions in the same order and ends with
// the same plan and measures.
TEST(PressureSearch, EveryStopReasonIsReachedReproduciblyThroughAScriptedOwnerSide) {
  struct Case {
    SearchStopReason stop;
    std::int64_t clock_step;
    std::uint32_t owners;       // of one page each, four short; 0: two owners of four pages
    std::uint64_t root_tokens;  // the admission's worth
    std::uint32_t short_pages;
    std::optional<std::uint64_t> work_only_limit;
  };
  const Case cases[] = {
      {SearchStopReason::NoPressure, 0, 0, 1000, 0, std::nullopt},
      {SearchStopReason::QueueExhausted, 0, 12, 10'000, 4, std::nullopt},
      {SearchStopReason::ExpansionCapacity, 0, 13, 10'000, 4, std::nullopt},
      {SearchStopReason::TargetBudget, 0, 14, 10'000, 4, std::nullopt},
      {SearchStopReason::TimeBudget, 20'000'000, 0, 1000, 4, std::nullopt},
      {SearchStopReason::InsufficientExpectedGain, 0, 0, 1, 4, std::nullopt},
      {SearchStopReason::WorkBudget, 0, 12, 10'000, 4, 200},
  };
  using Question = std::vector<std::pair<std::uint32_t, bool>>;  // owner, acting
  struct Run {
    std::optional<PressurePlan> plan;
    std::vector<Question> asked;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(search_stop_reason_name(c.stop));
    const auto run = [&] {
      Fixture f(c.clock_step, 30'000'000);
      f.problem.work_only_limit = c.work_only_limit;
      f.problem.candidates = {root(c.root_tokens, pages(c.short_pages))};
      if (c.owners == 0) {
        f.problem.owners = {owner(4, c.root_tokens == 1 ? 1 : 2000, 1), owner(4, c.root_tokens == 1 ? 1 : 50, 9)};
      } else {
        for (std::uint32_t u = 0; u < c.owners; ++u) f.problem.owners.push_back(owner(1, 100 + 7 * u, u));
      }
      Run r;
      const std::vector<PressureOwner> owners = f.problem.owners;
      f.problem.assess_recovery = [&r, owners](std::uint32_t, std::span<const OwnerSelection> selected,
                                               RecoveryArenas& out) {
        Question q;
        for (const OwnerSelection& s : selected) {
          q.emplace_back(s.owner.id, s.option != nullptr);
          if (s.option == nullptr) continue;
          out.impacts.push_back({s.owner, {}, out.alternatives.size(), 1, 0});
          out.alternatives.push_back(owners.at(s.owner.id).checkpoints[0].alternatives[0]);
          ++out.work;
        }
        r.asked.push_back(std::move(q));
        return true;
      };
      r.plan = f.plan();
      return r;
    };
    const Run first = run();
    const Run second = run();
    ASSERT_TRUE(first.plan && second.plan);
    EXPECT_EQ(first.plan->measures.stop_reason, c.stop);
    if (c.stop != SearchStopReason::NoPressure) {
      EXPECT_FALSE(first.asked.empty());
    }
    EXPECT_EQ(second.asked, first.asked);
    EXPECT_EQ(second.plan->victims, first.plan->victims);
    EXPECT_EQ(second.plan->measures.stop_reason, first.plan->measures.stop_reason);
    EXPECT_EQ(second.plan->measures.search_work, first.plan->measures.search_work);
    EXPECT_EQ(second.plan->measures.search_elapsed_ns, first.plan->measures.search_elapsed_ns);
    EXPECT_EQ(second.plan->measures.targets_evaluated, first.plan->measures.targets_evaluated);
  }
}

// Owner 0 (one checkpoint, 2000 tokens to rebuild) may instead move its KV
// and its state image to Host (owner 1): two actions on one owner that keep
// its checkpoint. The chosen plan's degradation units are its actions and
// its checkpoint verdicts say what became of each checkpoint it touched.
TEST(PressureSearch, TheChosenPlansActionsAreItsDegradationUnitsAndVerdicts) {
  struct Case {
    const char* name;
    bool destination;  // without one, only the whole owner's slot admits it
    std::vector<std::uint32_t> victims;
    std::uint32_t units;
    std::uint8_t kept;
  };
  const Case cases[] = {{"a move of KV and state", true, {1}, 2, 1},
                        {"a whole eviction and its checkpoint", false, {0}, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.problem.candidates = {root(1000, pages(4), c.destination)};
    PressureOwner whole = owner(4, 2000, 1);
    whole.checkpoints[0].key = {0, 2000, 0};
    PressureOwner moves = whole;
    moves.supplies_destination = false;
    moves.checkpoints[0].value = 100 * 10;
    moves.variant_of = 0;
    moves.state_actions = 1;
    moves.kv_actions = 1;
    f.problem.owners = {whole, moves};
    const std::optional<PressurePlan> plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->victims, c.victims);
    EXPECT_EQ(plan->measures.selected_degradation_units, c.units);
    ASSERT_EQ(plan->checkpoint_verdicts.size(), 1u);
    EXPECT_EQ(plan->checkpoint_verdicts[0].owner, 0u);
    EXPECT_EQ(plan->checkpoint_verdicts[0].key, whole.checkpoints[0].key);
    EXPECT_EQ(plan->checkpoint_verdicts[0].kept, c.kept);
  }
}

// No time at all for the admission: an admissible candidate is taken as it
// is; without one, the root's all-evicting target is the only answer, even
// where a cached continuation could have been resumed with less.
TEST(PressureSearch, AZeroPlanningBudgetTakesTheAnswerAtHand) {
  struct Case {
    const char* name;
    bool admissible_root;
    std::vector<std::uint32_t> victims;
    std::uint8_t fallback;
  };
  const Case cases[] = {{"an admissible root", true, {}, 0}, {"nothing admissible", false, {0, 1}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(/*clock_step=*/0, /*pass_ns=*/0);
    PressureCandidate first = root(1000, c.admissible_root ? ContextResources{} : pages(4));
    first.device_copy = true;  // it would like a search
    PressureCandidate reuse = root(10, pages(2));
    reuse.id = 1;
    reuse.source_owner = 0;
    f.problem.candidates = {first, reuse};
    f.problem.owners = {owner(4, 900, 1), owner(4, 50, 2)};
    const std::optional<PressurePlan> plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->candidate_order, 0u);
    EXPECT_EQ(plan->victims, c.victims);
    EXPECT_EQ(plan->measures.selected_maximal_fallback, c.fallback);
    EXPECT_EQ(plan->measures.stop_reason, SearchStopReason::TimeBudget);
    EXPECT_EQ(plan->measures.budget_exhausted, 1);
    EXPECT_EQ(plan->measures.search_work, 0u);
  }
}

// Two guided targets that differ only in one record list: the one whose
// owner drops its checkpoint, or must restore what it moved, costs more and
// orders after the other.
TEST(PressureSearch, AGuidedOutcomePricesItsDropAndRestoreRecords) {
  Fixture f;
  f.model.transfer[1].ns_per_byte_q32 = std::uint64_t{1} << 32;  // 1 ns per restored byte
  f.problem.candidates = {root(1000, pages(4))};
  f.problem.owners = {owner(4, 2000, 1)};
  f.problem.owners[0].checkpoints[0].key = {0, 2000, 0};
  const OwnerActionSummary acts{0, 0, 0, 1, 0, 1};
  const DroppedCheckpointRecord drop{0, 0, {0, 2000, 0}, 0};
  RestoreWorkRecord restore{0, 0, {}};
  restore.work[1] = {1000, 1};
  struct Case {
    const char* name;
    std::span<const DroppedCheckpointRecord> dropped;
    std::span<const RestoreWorkRecord> restore;
    std::uint64_t loss;  // retention weight 4 x the benefit it loses
  };
  const Case cases[] = {{"a dropped checkpoint", std::span(&drop, 1), {}, 4u * 200'000u},
                        {"a restore to pay", {}, std::span(&restore, 1), 4u * 1'000u}};
  const pressure_detail::Target target{0, {1}};
  GuidanceEvaluation plain;
  plain.actions = std::span(&acts, 1);
  const PressureOutcome without = pressure_detail::pressure_outcome(f.problem, target, 5, plain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuidanceEvaluation g = plain;
    g.dropped = c.dropped;
    g.restore_work = c.restore;
    const PressureOutcome with = pressure_detail::pressure_outcome(f.problem, target, 5, g);
    EXPECT_EQ(with.total_cost_ns, without.total_cost_ns + c.loss);
    PressureOutcome same = with;
    same.total_cost_ns = without.total_cost_ns;
    EXPECT_EQ(pressure_outcome_key(same), pressure_outcome_key(without));  // nothing else differs
    EXPECT_TRUE(compare_pressure_outcomes(without, with, without, false, true));
    EXPECT_FALSE(compare_pressure_outcomes(without, without, with, false, true));
  }
}

TEST(PressureSearch, RefusesMalformedProblems) {
  Fixture f;
  EXPECT_THROW(f.plan(), std::invalid_argument);
  f.problem.candidates = {root(10, {}), root(10, {})};
  EXPECT_THROW(f.plan(), std::invalid_argument);
  f.problem.candidates[1].id = 1;
  f.problem.candidates[1].source_owner = 3;
  EXPECT_THROW(f.plan(), std::invalid_argument);
  f.problem.candidates[1].source_owner.reset();
  f.problem.now = nullptr;  // no clock and not work-only
  EXPECT_THROW(f.plan(), std::invalid_argument);
}

// A session over a problem prices a shared capture with the problem's own
// projection, for the candidate of the assessment; a problem without one
// gives no cost, as for an assessment that does not fit.
TEST(ProblemSession, SharedCaptureCostIsTheProblemsProjection) {
  constexpr const char* kRefused = "shared capture cost requires a feasible assessed materialization";
  Fixture f;
  f.problem.candidates = {root(1000, pages(4))};
  f.problem.owners = {owner(4, 50, 1)};
  std::vector<std::uint32_t> asked;
  for (const bool projects : {true, false}) {
    SCOPED_TRACE(projects);
    f.problem.shared_capture_work = nullptr;
    if (projects) {
      f.problem.shared_capture_work = [&](std::uint32_t candidate, std::span<const std::uint32_t> positions) {
        asked.push_back(candidate);
        return PrefillWork{1 + positions.size(), 1000, 7, 0, 0};
      };
    }
    ProblemSessionProgram owners(f.problem);
    PressurePlanningSession s(owners, owners.candidate_ids(), owners.owner_ids(), {});
    const PressureAssessment identity = s.run(s.candidate_index(0));  // 4 pages short
    const PressureAssessment maximal = s.run(s.maximal_target(0));
    ASSERT_EQ(maximal.kind, PressureOutcomeKind::Fits);
    const std::vector<std::uint32_t> positions = {16, 48};
    const auto cost = [&](const PressureAssessment& a) -> std::string {
      try {
        return std::to_string(s.shared_capture_cost(a, positions).chunks);
      } catch (const std::logic_error& e) {
        return e.what();
      }
    };
    EXPECT_EQ(cost(maximal), projects ? "3" : kRefused);
    EXPECT_EQ(cost(identity), kRefused);
  }
  EXPECT_EQ(asked, std::vector<std::uint32_t>{0});
}

// An owner whose entries list their successors offers, once an action is
// chosen, its whole eviction and the entries that extend that action (its
// drops plus one more, or its actions plus more); with no action chosen,
// its own list. A problem that lists no successors offers every variant.
TEST(ProblemSession, AnExpansionFromABaseOffersWhatExtendsIt) {
  using models::qwen3_5::CheckpointKey;
  const CheckpointKey endpoint{0, 100, 0}, first{4, 16, 0}, second{4, 32, 1};
  Fixture f;
  f.problem.candidates = {root(1000, pages(12))};
  PressureOwner whole = owner(10, 100, 1);
  whole.checkpoints[0].key = endpoint;
  for (const CheckpointKey& k : {first, second}) whole.checkpoints.push_back({0, 1600, 0, 1, 1, k, {}});
  const auto variant = [&](std::uint32_t freed, std::vector<CheckpointKey> drops, std::uint32_t kv_actions,
                           std::vector<std::uint32_t> successors) {
    PressureOwner v = owner(freed, 1, 1);
    v.checkpoints = whole.checkpoints;
    v.variant_of = 0;
    v.drops = std::move(drops);
    v.kv_actions = kv_actions;
    v.successors = std::move(successors);
    return v;
  };
  // 1, 2: one anchor dropped; 3: KV moved; 4: both anchors; 5: the first
  // anchor dropped and KV moved.
  whole.successors = {1, 2, 3};
  f.problem.owners = {whole,
                      variant(1, {first}, 0, {4, 5}),
                      variant(2, {second}, 0, {4}),
                      variant(3, {}, 1, {5}),
                      variant(3, {first, second}, 0, {}),
                      variant(4, {first}, 1, {})};
  struct Case {
    const char* name;
    bool lists;
    std::uint32_t base;  // problem entry of the parent's choice; 0: none
    std::vector<std::uint32_t> offered;
  };
  const Case cases[] = {
      {"no action chosen", true, 0, {0, 1, 2, 3}},
      {"one drop chosen", true, 1, {0, 4, 5}},
      {"a move chosen", true, 3, {0, 5}},
      {"the last step chosen", true, 4, {0}},
      {"no successors listed", false, 1, {0, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.problem.lists_successors = c.lists;
    ProblemSessionProgram owners(f.problem);
    PressurePlanningSession s(owners, owners.candidate_ids(), owners.owner_ids(), {}, 2);  // two anchors
    PressureTargetRef parent = s.candidate_index(0);
    if (c.base != 0) {
      // The parent takes the base entry, found among the identity's successors
      // or, for the deeper ones, among those of the entry that leads to it.
      std::vector<PressureTargetRef> frontier = {parent};
      std::optional<PressureTargetRef> found;
      for (int depth = 0; depth < 2 && !found; ++depth) {
        std::vector<PressureTargetRef> next;
        for (const PressureTargetRef p : frontier) {
          (void)s.run(p);
          PressureExpansion x = s.expand_target(p, 0xFFFFFFFFu);
          for (const PressureTargetRef t : s.commit_prepared_target(x).targets) next.push_back(t);
        }
        for (const PressureTargetRef t : next) {
          if (s.victim_option(0, 0, s.choices(t)[0])->row.entry == c.base) found = t;
        }
        frontier = next;
      }
      ASSERT_TRUE(found);
      parent = *found;
    }
    (void)s.run(parent);
    PressureExpansion x = s.expand_target(parent, 0xFFFFFFFFu);
    std::vector<std::uint32_t> offered;
    for (const PressureTargetRef t : s.commit_prepared_target(x).targets) {
      const PressureOwnerTarget* o = s.victim_option(0, 0, s.choices(t)[0]);
      offered.push_back(o->row.entry);
      // Every successor but the whole eviction keeps what the base drops.
      for (const CheckpointKey& k : f.problem.owners[c.base].drops) {
        if (o->whole_owner == 0 && c.lists) {
          EXPECT_NE(std::find(o->checkpoint_drops.begin(), o->checkpoint_drops.end(), k),
                    o->checkpoint_drops.end());
        }
      }
    }
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, c.offered);
  }
  f.problem.owners[1].successors = {0};  // the whole owner is no variant
  f.problem.lists_successors = true;
  EXPECT_THROW(f.plan(), std::invalid_argument);
}

// The last check before a plan is sealed refuses what the problem could not
// apply: a candidate that cannot start for another reason, an owner acted
// on twice or that is the candidate's source, an option that takes another
// owner's entry.
TEST(ProblemSession, ValidationRefusesActionsTheProblemCannotApply) {
  Fixture f;
  PressureCandidate reuse = root(10, pages(4));
  reuse.id = 1;
  reuse.source_owner = 2;
  f.problem.candidates = {root(1000, pages(4)), reuse};
  f.problem.owners = owner_with_host_variant();  // 0 and its move 1
  f.problem.owners.push_back(owner(4, 50, 2));   // 2
  const ProblemSessionProgram owners(f.problem);
  const auto option = [&](std::uint32_t entry) {
    PressureOwnerTarget o;
    o.row.entry = entry;
    return o;
  };
  const PressureOwnerTarget whole0 = option(0), move0 = option(1), whole2 = option(2);
  struct Case {
    const char* name;
    std::uint32_t candidate;
    std::vector<ActingOwner> acting;
    bool blocked;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"whole releases", 0, {{{0, 0}, &whole0}, {{2, 0}, &whole2}}, false, true},
      {"a variant of its own owner", 0, {{{0, 0}, &move0}}, false, true},
      {"a candidate blocked otherwise", 0, {{{0, 0}, &whole0}}, true, false},
      {"an owner acted on twice", 0, {{{0, 0}, &whole0}, {{0, 0}, &move0}}, false, false},
      {"the candidate's own source", 1, {{{2, 0}, &whole2}}, false, false},
      {"another owner's entry", 0, {{{2, 0}, &move0}}, false, false},
      {"a variant named as an owner", 0, {{{1, 0}, &move0}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.problem.candidates[0].blocked_otherwise = c.blocked;
    EXPECT_EQ(owners.validate(c.candidate, c.acting), c.valid);
  }
}

// A candidate that resumes `cached` of 1000 tokens and prefills the rest,
// restoring `restores` copies from Host first.
PressureCandidate resume(std::uint32_t id, std::uint32_t cached, std::uint32_t restores = 0,
                         std::uint8_t session_match = 0) {
  PressureCandidate c = root(1000 - cached, {});
  c.id = id;
  c.cached_tokens = cached;
  c.cost_input.t2[1] = models::qwen3_5::TransferWork{std::uint64_t{restores} * 4096, restores};
  c.session_match = session_match;
  return c;
}

// The admissible candidates are ranked by their cost as they stand: a
// shorter reuse beats a longer one whose Host restores cost more than the
// prefill it saves; on equal terms the request's own session continuation
// wins, then the earlier candidate. A candidate that is short of anything,
// or has no destination, is no answer and asks for the search, and so does
// an admissible one that copies its source on the Device.
TEST(PressureSearch, TheCheapestAdmissibleCandidateRanksFirst) {
  ContextCostModel model = token_model();   // 100 ns a token
  model.transfer[1].operation_ns = 50'000;  // a Host restore: 500 tokens' worth
  struct Case {
    const char* name;
    std::vector<PressureCandidate> candidates;
    std::optional<std::uint32_t> best;
    std::uint32_t admissible;
    bool needs_search;
  };
  PressureCandidate blocked = resume(3, 900);
  blocked.shortfall = pages(1);
  PressureCandidate homeless = resume(3, 900);
  homeless.has_destination = false;
  PressureCandidate copying = resume(2, 100);
  copying.device_copy = true;
  const Case cases[] = {
      {"the longer reuse restores from Host",
       {root(1000, {}), resume(1, 800, 1), resume(2, 600)},
       2,
       3,
       false},
      {"the restore is worth it", {root(1000, {}), resume(1, 800, 1), resume(2, 200)}, 1, 3, false},
      {"the earlier of equals", {root(1000, {}), resume(1, 600), resume(2, 600)}, 1, 3, false},
      {"the session's own continuation", {root(1000, {}), resume(1, 600), resume(2, 600, 0, 1)}, 2, 3, false},
      {"a blocked candidate", {root(1000, {}), resume(1, 100), blocked}, 1, 2, true},
      {"no destination", {root(1000, pages(1)), homeless}, std::nullopt, 0, true},
      {"a Device copy", {root(1000, {}), copying}, 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PressureProblem problem;
    problem.cost_model = &model;
    problem.candidates = c.candidates;
    const pressure_detail::IdentityRanking r = pressure_detail::rank_identity_outcomes(problem);
    EXPECT_EQ(r.best, c.best);
    EXPECT_EQ(r.admissible, c.admissible);
    EXPECT_EQ(r.needs_search, c.needs_search);
  }
}

}  // namespace pressure_search_test
}  // namespace
}  // namespace drelix::runtime
