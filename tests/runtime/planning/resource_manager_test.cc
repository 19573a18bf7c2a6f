#include "runtime/planning/resource_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/planning/resource_manager_owners.h"

namespace drelix::runtime {
namespace {

using R = LaneReservation;
namespace q = models::qwen3_5;

ResourceManager manager(std::uint32_t lanes = 2, std::uint32_t private_slots = 4) {
  return ResourceManager(lanes, private_slots, 2, true, 2, ContextCostProfile{});
}

ResourceChoice root_choice(std::uint32_t lane, std::uint32_t cell, std::uint64_t epoch = 7) {
  ResourceChoice c;
  c.lane = lane;
  c.candidate_present = true;
  c.program_epoch = epoch;
  c.publication_cell = cell;
  c.publication_order = 1;
  return c;
}

const auto kInstalledOutcome = [] { return std::uint8_t{0}; };
const auto kNotStarted = [] { return std::uint8_t{1}; };

TEST(ResourceManager, RefusesBadBounds) {
  EXPECT_THROW(ResourceManager(0, 4, 0, false, 0, {}), std::invalid_argument);
  EXPECT_THROW(ResourceManager(9, 16, 0, false, 0, {}), std::invalid_argument);
  EXPECT_THROW(ResourceManager(3, 2, 0, false, 0, {}), std::invalid_argument);
  EXPECT_THROW(ResourceManager(1, 0xFFFFFFFFu, 0xFFFFFFFFu, false, 0xFFFFFFFFu, {}), std::overflow_error);
}

TEST(ResourceManager, ALaneGoesThroughItsStatesAndComesBackFree) {
  ResourceManager rm = manager();
  const std::uint64_t generation = rm.private_owner(1).generation;
  ASSERT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kInstalledOutcome, false), 0);
  EXPECT_EQ(rm.reservation(0), R::Reserved);
  EXPECT_EQ(rm.transaction_kind(), TransactionKind::Materialization);
  EXPECT_THROW(rm.begin_transaction(root_choice(1, 2), 7, false, kInstalledOutcome, false), std::logic_error);
  ASSERT_EQ(testing::adopt(rm, true), 0u);
  rm.activate_lane(0);
  EXPECT_EQ(rm.reservation(0), R::Active);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Bound);
  EXPECT_EQ(rm.transaction_kind(), TransactionKind::None);
  EXPECT_THROW(testing::finish(rm, 0, false, false), std::logic_error);  // not terminal yet
  rm.mark_terminal(0);
  EXPECT_THROW(testing::finish(rm, 0, true, false), std::logic_error);  // a program transaction is open
  testing::finish(rm, 0, false, false);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_FALSE(rm.lane(0).active);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Free);
  EXPECT_GT(rm.private_owner(1).generation, generation);  // a stale key never matches again
}

TEST(ResourceManager, BeginsThatDoNotStartAndAbortedResultsLeaveNothingBehind) {
  ResourceManager rm = manager();
  EXPECT_EQ(rm.begin_transaction(root_choice(0, 1, 6), 7, false, kInstalledOutcome, false),
            1);  // planned at another epoch
  EXPECT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kNotStarted, false), 1);
  EXPECT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kNotStarted, true), 2);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Free);
  ASSERT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kInstalledOutcome, false), 0);
  EXPECT_EQ(testing::adopt(rm, false), std::nullopt);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Free);
  EXPECT_EQ(rm.transaction_kind(), TransactionKind::None);
  EXPECT_THROW(testing::adopt(rm, true), std::logic_error);  // no transaction
}

TEST(ResourceManager, ChoicesAreCheckedAgainstTheRecords) {
  ResourceManager rm = manager();
  ASSERT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), 0u);
  rm.activate_lane(0);
  struct Case {
    const char* name;
    ResourceChoice choice;
    const char* message;
  };
  ResourceChoice with_source = root_choice(1, 2);
  with_source.private_source = OwnerKey{0, 1, 1, 2};
  ResourceChoice with_pressure = root_choice(1, 2);
  with_pressure.private_actions.push_back({});
  ResourceChoice no_order = root_choice(1, 2);
  no_order.publication_order = 0;
  const Case cases[] = {
      {"busy lane", root_choice(0, 2), "resource choice is stale or malformed"},
      {"lane out of range", root_choice(2, 2), "resource choice is stale or malformed"},
      {"cell out of range", root_choice(1, 4), "resource choice is stale or malformed"},
      {"no order", no_order, "resource choice is stale or malformed"},
      {"occupied cell", root_choice(1, 1), "resource choice has no publication cell"},
      {"stale source", with_source, "private source changed after planning"},
      {"stale pressure owner", with_pressure, "private pressure owner changed after planning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      rm.begin_transaction(c.choice, 7, false, kInstalledOutcome, false);
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(rm.transaction_kind(), TransactionKind::None);
    EXPECT_EQ(rm.reservation(1), R::Free);
  }
}

// A finished lane's continuation stays in its cell as a retained owner; a
// later request takes it over (the cell becomes that lane's), an aborted
// take-over leaves it retained, and releasing it frees the cell for good.
TEST(ResourceManager, RetainedContinuationsAreTakenOverOrReleased) {
  ResourceManager rm = manager();
  ASSERT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), 0u);
  rm.activate_lane(0);
  rm.mark_terminal(0);
  testing::finish(rm, 0, false, true);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Live);
  const OwnerKey key = rm.private_owner_key(1);
  EXPECT_TRUE(rm.is_live_retained(key));

  ResourceChoice reuse = root_choice(1, 1);
  reuse.private_source = key;
  reuse.in_place = true;
  ResourceChoice elsewhere = reuse;
  elsewhere.publication_cell = 2;  // a consumed source is its own cell
  EXPECT_THROW(rm.begin_transaction(elsewhere, 7, false, kInstalledOutcome, false), std::logic_error);
  EXPECT_EQ(rm.begin_transaction(reuse, 7, false, kNotStarted, false), 1);
  EXPECT_TRUE(rm.is_live_retained(key));
  ASSERT_EQ(rm.begin_transaction(reuse, 7, false, kInstalledOutcome, false), 0);
  EXPECT_FALSE(rm.is_live_retained(key));  // held by the transaction
  EXPECT_THROW(rm.release_retained(key), std::logic_error);
  EXPECT_EQ(testing::adopt(rm, false), std::nullopt);
  EXPECT_TRUE(rm.is_live_retained(key));
  ASSERT_EQ(rm.begin_transaction(reuse, 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), 1u);
  rm.activate_lane(1);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Bound);
  EXPECT_FALSE(rm.is_live_retained(key));

  rm.mark_terminal(1);
  testing::finish(rm, 1, false, true);
  const OwnerKey again = rm.private_owner_key(1);
  EXPECT_FALSE(again == key);  // a new tenure, a new key
  EXPECT_THROW(rm.release_retained(key), std::logic_error);
  rm.release_retained(again);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Free);
  EXPECT_FALSE(rm.is_live_retained(again));
}

TEST(ResourceManager, CancelledAndFinishedLanesAreReleasedAndEverythingCanBeForgotten) {
  ResourceManager rm = manager();
  for (std::uint32_t lane : {0u, 1u}) {
    ASSERT_EQ(rm.begin_transaction(root_choice(lane, lane), 7, false, kInstalledOutcome, false), 0);
    ASSERT_EQ(testing::adopt(rm, true), lane);
    rm.activate_lane(lane);
  }
  rm.release_cancelled_lane(0);
  EXPECT_THROW(rm.release_cancelled_lane(0), std::logic_error);
  const std::uint32_t lanes[] = {0, 1, 7};
  rm.release_finished_lanes(lanes);  // free and out-of-range lanes are skipped
  EXPECT_EQ(rm.reservation(1), R::Free);
  ASSERT_EQ(rm.begin_transaction(root_choice(0, 3), 7, false, kInstalledOutcome, false), 0);
  rm.reset_logical_state();
  EXPECT_EQ(rm.transaction_kind(), TransactionKind::None);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_EQ(rm.private_owner(3).state, OwnerState::Free);
}

TEST(ResourceManager, OnlyPublishedAdmissionsEnterTheHistory) {
  ResourceManager rm = manager();
  const PrefixKey system{1, 2, 40, 0};
  ResourceChoice choice = root_choice(0, 1);
  choice.identity.session_a = 5;
  choice.identity.add_marker_key(system);
  ASSERT_EQ(rm.begin_transaction(choice, 7, false, kInstalledOutcome, false), 0);
  EXPECT_EQ(testing::adopt(rm, false), std::nullopt);
  EXPECT_EQ(rm.history().push_count(), 0u);
  ASSERT_EQ(rm.begin_transaction(choice, 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), 0u);
  ASSERT_EQ(rm.history().entries().size(), 1u);
  EXPECT_EQ(rm.history().entries()[0].session_a, 5u);
  EXPECT_EQ(rm.history().outcome_group_mask(system), 1u);
  rm.reset_logical_state();
  EXPECT_EQ(rm.history().push_count(), 0u);
}

// Leaves a retained continuation in `cell` (through lane 0).
OwnerKey retain(ResourceManager& rm, std::uint32_t cell) {
  EXPECT_EQ(rm.begin_transaction(root_choice(0, cell), 7, false, kInstalledOutcome, false), 0);
  EXPECT_EQ(testing::adopt(rm, true), 0u);
  rm.activate_lane(0);
  rm.mark_terminal(0);
  testing::finish(rm, 0, false, true);
  return rm.private_owner_key(cell);
}

// Private owners take their slot as owner ID, publications 100 + slot.
PressureActionChoice owner_action(const OwnerKey& key, std::uint8_t disposition,
                                  std::vector<models::qwen3_5::CheckpointKey> victims = {}) {
  return PressureActionChoice{key.kind == 1 ? 100 + key.slot : key.slot, key, disposition, std::move(victims), {}};
}

// A lane that forks a retained continuation leaves it cached in its own
// cell: held while the transaction runs, live again (with a new generation)
// after it, and no source for anyone else while the lane keeps its edge.
TEST(ResourceManager, AForkedSourceStaysCachedAndIsHeldByItsLane) {
  ResourceManager rm = manager();
  const OwnerKey key = retain(rm, 0);
  ResourceChoice fork = root_choice(1, 2);
  fork.private_source = key;
  EXPECT_EQ(rm.begin_transaction(fork, 7, false, kNotStarted, false), 1);
  EXPECT_TRUE(rm.is_live_retained(key));
  EXPECT_EQ(rm.private_owner(2).state, OwnerState::Free);

  ASSERT_EQ(rm.begin_transaction(fork, 7, false, kInstalledOutcome, false), 0);
  EXPECT_EQ(rm.private_owner(0).state, OwnerState::Held);
  EXPECT_EQ(testing::adopt(rm, false), std::nullopt);
  EXPECT_TRUE(rm.is_live_retained(key));  // an abort changes nothing

  ASSERT_EQ(rm.begin_transaction(fork, 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), 1u);
  rm.activate_lane(1);
  const OwnerKey kept = rm.private_owner_key(0);
  EXPECT_FALSE(kept == key);
  EXPECT_TRUE(rm.is_live_retained(kept));
  EXPECT_TRUE(rm.is_retained_source(0));
  EXPECT_EQ(rm.private_owner(2).state, OwnerState::Bound);
  ResourceChoice take_over = root_choice(0, 0);
  take_over.private_source = kept;
  take_over.in_place = true;
  EXPECT_THROW(rm.check_resource_choice(take_over, 7), std::logic_error);

  rm.mark_terminal(1);
  testing::finish(rm, 1, false, true);
  EXPECT_FALSE(rm.is_retained_source(0));
  rm.check_resource_choice(take_over, 7);
}

// A terminal lane asks the program to keep its continuation; what comes
// back must be a release or a well-formed continuation of the lane's own
// cell, and a program that refuses to keep it (a fork from it still
// pending) is asked to discard it instead.
TEST(ResourceManager, TerminalFinishChecksTheProgramsAnswerAndFallsBackToADiscard) {
  using Answer = ResourceManager::TerminalAnswer;
  const q::ContinuationSummary valid = testing::continuation(32);
  struct Case {
    const char* name;
    bool prefix_reuse;
    std::optional<Answer> retained;  // none: the program refuses
    bool discarded;
    const char* message;  // null: accepted
    bool releases_continuation;
  };
  const Case cases[] = {
      {"kept", true, Answer{true, 0, valid}, true, nullptr, false},
      {"released", true, Answer{true, 1, std::nullopt}, true, nullptr, false},
      {"refused, then discarded", true, std::nullopt, true, nullptr, false},
      {"refused twice", true, std::nullopt, false,
       "Program could neither retain nor discard terminal sequence", false},
      {"released with a continuation", true, Answer{true, 1, valid}, true,
       "released finish returned a continuation", false},
      {"kept without prefix reuse", false, Answer{true, 0, valid}, true,
       "released finish returned a continuation", false},
      {"kept without a continuation", true, Answer{true, 0, std::nullopt}, true,
       "Program returned an invalid terminal continuation", false},
      {"kept with no checkpoint", true, Answer{true, 0, q::ContinuationSummary{}}, true,
       "Program returned an invalid terminal continuation", true},
      {"another kind", true, Answer{true, 2, valid}, true,
       "Program returned an invalid terminal continuation", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager rm(2, 4, 2, c.prefix_reuse, 2, ContextCostProfile{});
    testing::admit_root(rm, 0, 1);
    rm.mark_terminal(0);
    bool discard_asked = false;
    bool released = false;
    ResourceManager::TerminalProgram program;
    program.retain = [&] { return c.retained.value_or(Answer{false, 1, std::nullopt}); };
    program.discard = [&] {
      discard_asked = true;
      return c.discarded;
    };
    program.release_continuation = [&] { released = true; };
    if (c.message != nullptr) {
      try {
        rm.finish_terminal(0, false, program);
        ADD_FAILURE() << "accepted";
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
      EXPECT_EQ(released, c.releases_continuation);
      EXPECT_EQ(rm.reservation(0), R::Terminal);
      continue;
    }
    const Answer answer = rm.finish_terminal(0, false, program);
    EXPECT_TRUE(answer.handled);
    EXPECT_EQ(discard_asked, !c.retained.has_value());
    EXPECT_EQ(rm.reservation(0), R::Free);
    EXPECT_FALSE(rm.lane(0).active);
    const bool kept = c.retained && c.retained->kind == 0;
    EXPECT_EQ(answer.kind, kept ? 0 : 1);
    EXPECT_EQ(rm.private_owner(1).state, kept ? OwnerState::Live : OwnerState::Free);
    EXPECT_EQ(rm.private_owner(1).retained, kept);
  }
}

// A lane's source edges must still name what it reads when it ends; the
// pending discard releases exactly the lanes the program unbound.
TEST(ResourceManager, LaneReleasesCheckTheirSourceEdgesAndTheDiscardsMembership) {
  {
    ResourceManager rm = manager();
    const OwnerKey key = retain(rm, 0);
    ResourceChoice fork = root_choice(1, 2);
    fork.private_source = key;
    ASSERT_EQ(rm.begin_transaction(fork, 7, false, kInstalledOutcome, false), 0);
    ASSERT_EQ(testing::adopt(rm, true), 1u);
    rm.activate_lane(1);
    rm.release_retained(rm.private_owner_key(0));  // the source the lane reads goes
    try {
      rm.release_cancelled_lane(1);
      ADD_FAILURE() << "released";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "retained private source edge is stale");
    }
    rm.mark_terminal(1);
    try {
      testing::finish(rm, 1, false, true);
      ADD_FAILURE() << "kept";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "retained private source edge is stale");
    }
  }
  ResourceManager rm = manager();
  testing::admit_root(rm, 0, 0);
  testing::admit_root(rm, 1, 1);
  const std::uint32_t both[] = {0, 1};
  for (const auto& [refused, rows] : {std::pair{true, 2u}, std::pair{false, 1u}, std::pair{false, 3u}}) {
    try {
      rm.discard_cancelled_lanes(both, refused, rows);
      ADD_FAILURE() << "discarded";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "pending discard did not consume its membership");
    }
    EXPECT_EQ(rm.reservation(0), R::Active);
    EXPECT_EQ(rm.reservation(1), R::Active);
  }
  rm.discard_cancelled_lanes(both, false, 2);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_EQ(rm.reservation(1), R::Free);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Free);
  EXPECT_THROW(rm.discard_cancelled_lanes(std::span(both, 1), false, 1), std::logic_error);  // none skipped
}

TEST(ResourceManager, PressureOwnersAreCheckedAgainstTheRecords) {
  ResourceManager rm = manager(2, 4);
  const OwnerKey a = retain(rm, 0);
  const OwnerKey b = retain(rm, 1);
  OwnerKey stale = b;
  stale.generation += 1;
  struct Case {
    const char* name;
    ResourceChoice choice;
    const char* message;  // null: accepted
  };
  const auto with = [&](std::uint32_t cell, std::vector<PressureActionChoice> actions,
                        std::optional<OwnerKey> source = std::nullopt) {
    ResourceChoice c = root_choice(1, cell);
    c.private_actions = std::move(actions);
    c.private_source = source;
    c.in_place = source.has_value();
    return c;
  };
  const Case cases[] = {
      {"move into a free cell", with(2, {owner_action(a, 0)}), nullptr},
      {"evicted owner's cell", with(0, {owner_action(a, 1)}), nullptr},
      {"source beside an evicted owner", with(0, {owner_action(b, 1)}, a), nullptr},
      {"moved owner's cell", with(0, {owner_action(a, 0)}), "resource choice has no publication cell"},
      {"occupied cell", with(1, {owner_action(a, 1)}), "resource choice has no publication cell"},
      {"owner is the source", with(0, {owner_action(a, 1)}, a), "private pressure owner is invalid"},
      {"owner twice", with(2, {owner_action(a, 0), owner_action(a, 1)}), "private pressure owner is invalid"},
      {"stale owner", with(2, {owner_action(stale, 1)}), "private pressure owner changed after planning"},
      {"owner keeps its KV", with(2, {owner_action(a, 3)}), nullptr},
      {"kept owner's cell", with(0, {owner_action(a, 3)}), "resource choice has no publication cell"},
      {"bad disposition", with(2, {owner_action(a, 4)}), "private pressure owner changed after planning"},
      {"source in place elsewhere", with(2, {}, a), "resource choice has no publication cell"},
      {"source forked into a free cell",
       [&] {
         ResourceChoice c = with(2, {}, a);
         c.in_place = false;
         return c;
       }(),
       nullptr},
      {"source forked into its own cell",
       [&] {
         ResourceChoice c = with(0, {}, a);
         c.in_place = false;
         return c;
       }(),
       "resource choice has no publication cell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      rm.check_resource_choice(c.choice, 7);
      EXPECT_EQ(c.message, nullptr);
    } catch (const std::logic_error& e) {
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The begin holds every owner; a begin that does not start, or an abort
// before the program committed anything, hands them back untouched; what
// the program committed stands either way.
TEST(ResourceManager, PressureOwnersFollowWhatTheProgramCommitted) {
  ResourceManager rm = manager(2, 4);
  const OwnerKey a = retain(rm, 0);
  const OwnerKey b = retain(rm, 1);
  ResourceChoice choice = root_choice(1, 0);
  choice.private_actions = {owner_action(a, 1), owner_action(b, 0)};
  choice.private_actions[0].owner_summary = testing::continuation(32, 16);
  choice.private_actions[0].victims = {{0, 32, 0}, testing::anchor_key(16)};
  choice.private_actions[1].owner_summary = testing::continuation(40);
  choice.measures = {5, true, false};
  EXPECT_EQ(rm.begin_transaction(choice, 7, false, kNotStarted, false), 1);
  EXPECT_TRUE(rm.is_live_retained(a));
  EXPECT_TRUE(rm.is_live_retained(b));
  EXPECT_EQ(rm.statistics().searches, 0u);  // a begin that did not start counts nothing

  ASSERT_EQ(rm.begin_transaction(choice, 7, false, kInstalledOutcome, false), 0);
  EXPECT_EQ(rm.private_owner(0).state, OwnerState::Held);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Held);
  EXPECT_THROW(rm.release_retained(b), std::logic_error);
  const PressureOwnerResult none[] = {{0, 0, false, {}}, {1, 0, false, {}}};
  EXPECT_THROW(testing::adopt(rm, true, none), std::logic_error);  // its cell was not evicted
  EXPECT_THROW(testing::adopt(rm, false, std::span(none, 1)), std::logic_error);
  // Published with the second owner's action not committed: refused before
  // anything is applied (the evicted first owner is still held).
  const PressureOwnerResult one[] = {{0, 1, true, {}}, {1, 0, false, {}}};
  try {
    testing::adopt(rm, true, one);
    ADD_FAILURE() << "an uncommitted owner was adopted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "selected private pressure action was not committed");
  }
  EXPECT_EQ(rm.private_owner(0).state, OwnerState::Held);
  EXPECT_EQ(rm.lane(1).active, false);
  EXPECT_EQ(testing::adopt(rm, false, none), std::nullopt);
  EXPECT_TRUE(rm.is_live_retained(a));
  EXPECT_TRUE(rm.is_live_retained(b));

  // Aborted after the program evicted the first owner and moved the second.
  ASSERT_EQ(rm.begin_transaction(choice, 7, false, kInstalledOutcome, false), 0);
  const PressureOwnerResult both[] = {{0, 1, true, {}}, {1, 0, true, testing::continuation(40)}};
  EXPECT_EQ(testing::adopt(rm, false, both), std::nullopt);
  EXPECT_EQ(rm.statistics().private_owners_evicted, 1u);
  EXPECT_EQ(rm.statistics().private_owners_degraded, 1u);
  EXPECT_EQ(rm.statistics().checkpoints_dropped, 2u);
  EXPECT_EQ(rm.statistics().searches, 2u);
  EXPECT_EQ(rm.statistics().search_budget_exhaustions, 2u);
  EXPECT_EQ(rm.statistics().maximal_fallback_selections, 0u);
  EXPECT_EQ(rm.private_owner(0).state, OwnerState::Free);
  EXPECT_FALSE(rm.is_live_retained(a));
  EXPECT_FALSE(rm.is_live_retained(b));  // its content changed: a new key
  const OwnerKey moved = rm.private_owner_key(1);
  EXPECT_TRUE(rm.is_live_retained(moved));

  // Published into the cell of an evicted owner.
  const OwnerKey c = retain(rm, 0);
  ResourceChoice into = root_choice(1, 0);
  into.private_actions = {owner_action(c, 1)};
  ASSERT_EQ(rm.begin_transaction(into, 7, false, kInstalledOutcome, false), 0);
  const PressureOwnerResult evicted[] = {{0, 1, true, {}}};
  ASSERT_EQ(testing::adopt(rm, true, evicted), 1u);
  rm.activate_lane(1);
  EXPECT_EQ(rm.private_owner(0).state, OwnerState::Bound);
  EXPECT_EQ(rm.lane(1).publication_cell, 0u);
  EXPECT_TRUE(rm.is_live_retained(moved));
}

// Publishes a shared prefix into `slot` from the active `lane`, which then
// references it.
void publish_shared(ResourceManager& rm, std::uint32_t lane, std::uint32_t slot) {
  CaptureRecord record;
  record.lane = lane;
  record.shared_capture = true;
  record.shared_slot = slot;
  ASSERT_EQ(rm.begin_capture_transaction(record, false, kInstalledOutcome), 0);
  CaptureResult result;
  result.status = 1;
  result.publication = SharedPublication{testing::shared_checkpoint(16), {}};
  rm.adopt_capture_result(result, true, {});
}

// A continuation's summary: an endpoint at `end`, a rewrite checkpoint at
// `rewrite` when not 0, long anchors at `anchors` (ordinals from 1).
q::ContinuationSummary held(std::uint32_t end, std::uint32_t rewrite, const std::vector<std::uint32_t>& anchors) {
  q::ContinuationSummary s;
  s.endpoint = testing::checkpoint({0, end, 0});
  if (rewrite != 0) s.rewrite = testing::checkpoint({1, rewrite, 0});
  for (std::uint32_t k = 0; k < anchors.size(); ++k)
    s.long_anchors.push_back(testing::checkpoint({4, anchors[k], k + 1}));
  return s;
}

// Lane `lane` takes over the retained continuation of `cell` in place.
ResourceChoice take_over_choice(const ResourceManager& rm, std::uint32_t lane, std::uint32_t cell) {
  ResourceChoice c = root_choice(lane, cell);
  c.private_source = rm.private_owner_key(cell);
  c.in_place = true;
  return c;
}

// {key, retention kind, use count, last use} of each row, in order.
using Row = std::tuple<q::CheckpointKey, int, std::uint64_t, std::uint64_t>;
std::vector<Row> rows_of(const ResourceManager& rm, std::uint32_t cell) {
  std::vector<Row> rows;
  for (const CheckpointObservation& r : rm.private_owner(cell).observations)
    rows.emplace_back(r.key, r.data.retention_kind, r.data.use_count, r.data.last_use);
  return rows;
}

// A continuation's observation rows follow its checkpoints: fresh rows when
// it is kept, one more use and the next tick of the use clock on the row of
// the checkpoint each published fork resumed from (an aborted one counts
// nothing, nor does a fork of a shared prefix touch them), carried over when
// its checkpoints change, emptied when it is taken over in place or
// released. More checkpoints than the reservation leave the rows as they
// were.
TEST(ResourceManager, ObservationRowsFollowTheContinuationAndCountEachResumedCheckpoint) {
  ResourceManager rm = manager(2, 4);  // two long anchors
  const q::CheckpointKey end{0, 100, 0};
  const q::CheckpointKey early{4, 32, 1};
  const q::CheckpointKey late{4, 64, 2};
  ResourceChoice root = root_choice(0, 0);
  root.retention_kind = 1;
  ASSERT_EQ(rm.begin_transaction(root, 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), 0u);
  rm.activate_lane(0);
  rm.mark_terminal(0);
  testing::finish(rm, 0, false, true, held(100, 0, {32, 64}));
  EXPECT_EQ(rows_of(rm, 0), (std::vector<Row>{{end, 1, 0, 0}, {early, 1, 0, 0}, {late, 1, 0, 0}}));

  testing::admit_root(rm, 1, 1);
  publish_shared(rm, 1, 0);  // ticks nothing: no admission resumed from it
  rm.mark_terminal(1);
  testing::finish(rm, 1, false, false);
  for (const bool published : {true, false, true}) {
    ResourceChoice fork = root_choice(1, 1);
    fork.private_source = rm.private_owner_key(0);
    fork.source_checkpoint = early;
    ASSERT_EQ(rm.begin_transaction(fork, 7, false, kInstalledOutcome, false), 0);
    ASSERT_EQ(testing::adopt(rm, published).has_value(), published);
    if (!published) continue;
    rm.activate_lane(1);
    rm.mark_terminal(1);
    testing::finish(rm, 1, false, false);
  }
  ResourceChoice shared = root_choice(1, 1);
  shared.shared_source = rm.shared_owner_key(0);
  ASSERT_EQ(rm.begin_transaction(shared, 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), 1u);
  EXPECT_EQ(rm.shared_publication(0).observation.last_use, 3u);
  EXPECT_EQ(rows_of(rm, 0), (std::vector<Row>{{end, 1, 0, 0}, {early, 1, 2, 2}, {late, 1, 0, 0}}));

  // Its later anchor dropped, a rewrite checkpoint added.
  rm.rebuild_outcome_rows(0, held(100, 90, {32}), 3);
  const std::vector<Row> kept{{end, 3, 0, 0}, {{1, 90, 0}, 3, 0, 0}, {early, 3, 2, 2}};
  EXPECT_EQ(rows_of(rm, 0), kept);
  try {
    rm.rebuild_outcome_rows(0, held(100, 90, {16, 32, 48, 64}), 3);
    ADD_FAILURE() << "six rows in a reservation of five";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "checkpoint observation rows exceed their reservation");
  }
  EXPECT_EQ(rows_of(rm, 0), kept);

  // Taken over in place: the lane's continuation starts without rows.
  rm.activate_lane(1);
  rm.mark_terminal(1);
  testing::finish(rm, 1, false, false);
  ResourceChoice take_over = take_over_choice(rm, 1, 0);
  take_over.source_checkpoint = early;
  ASSERT_EQ(rm.begin_transaction(take_over, 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), 1u);
  EXPECT_TRUE(rows_of(rm, 0).empty());
  rm.activate_lane(1);
  rm.mark_terminal(1);
  testing::finish(rm, 1, false, true, held(120, 0, {32}));
  EXPECT_EQ(rows_of(rm, 0), (std::vector<Row>{{{0, 120, 0}, 2, 0, 0}, {early, 2, 0, 0}}));
  rm.release_retained(rm.private_owner_key(0));
  EXPECT_TRUE(rows_of(rm, 0).empty());
}

// `summary` with each checkpoint's prefix named by `tag` and its frontier.
q::ContinuationSummary prefixed(q::ContinuationSummary summary, std::uint64_t tag) {
  const auto name = [&](q::CheckpointSummary& c) { c.prefix = q::PrefixKey{tag, 0, c.key.frontier, 0}; };
  if (summary.endpoint) name(*summary.endpoint);
  if (summary.rewrite) name(*summary.rewrite);
  for (q::CheckpointSummary& anchor : summary.long_anchors) name(anchor);
  return summary;
}

// The prefix index lists the checkpoints of every live retained
// continuation in slot order (endpoint, rewrite, anchors), then every live
// publication, in entries allocated for (long anchors + 2) per private slot
// plus one per shared slot: with two slots, two anchors and one publication
// at most 9, which a third anchor would overrun, but a continuation with it
// is never kept.
TEST(ResourceManager, ThePrefixIndexListsEveryCachedPrefixWithinItsCapacity) {
  using Entry = std::tuple<bool, std::uint32_t, q::CheckpointKey, std::uint64_t>;  // shared, slot, key, tag
  const q::CheckpointKey end0{0, 100, 0}, rewrite0{1, 90, 0}, end1{0, 50, 0}, shared{3, 16, 0};
  const q::CheckpointKey a32{4, 32, 1}, a64{4, 64, 2}, a20{4, 20, 1}, a40{4, 40, 2};
  struct Case {
    const char* name;
    std::optional<q::ContinuationSummary> slot0, slot1;  // retained continuations
    bool publication;
    std::vector<Entry> entries;  // empty with `overflows`
    bool overflows = false;
  };
  const std::vector<Case> cases{
      {"nothing cached", std::nullopt, std::nullopt, false, {}},
      {"slot order, then the publication",
       held(100, 90, {32, 64}),
       held(50, 0, {}),
       true,
       {{false, 0, end0, 10}, {false, 0, rewrite0, 10}, {false, 0, a32, 10}, {false, 0, a64, 10},
        {false, 1, end1, 11}, {true, 0, shared, 0}}},
      {"a released cell lists nothing", std::nullopt, held(50, 0, {}), false, {{false, 1, end1, 11}}},
      {"full",
       held(100, 90, {32, 64}),
       held(50, 45, {20, 40}),
       true,
       {{false, 0, end0, 10}, {false, 0, rewrite0, 10}, {false, 0, a32, 10}, {false, 0, a64, 10},
        {false, 1, end1, 11}, {false, 1, {1, 45, 0}, 11}, {false, 1, a20, 11}, {false, 1, a40, 11},
        {true, 0, shared, 0}}},
      {"a third anchor", held(100, 90, {32, 64, 80}), held(50, 45, {20, 40}), true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager rm(2, 2, 1, true, 2, ContextCostProfile{});
    EXPECT_EQ(rm.prefix_index_capacity(), 9u);
    testing::admit_root(rm, 0, 0);
    rm.mark_terminal(0);
    if (c.overflows) {
      // A continuation with more anchors than the bound is never kept.
      try {
        testing::finish(rm, 0, false, true, prefixed(*c.slot0, 10));
        ADD_FAILURE() << "three anchors kept where two fit";
      } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Program returned an invalid terminal continuation");
      }
      continue;
    }
    testing::finish(rm, 0, false, c.slot0.has_value(),
                    c.slot0 ? prefixed(*c.slot0, 10) : q::ContinuationSummary{});
    testing::admit_root(rm, 1, 1);
    if (c.publication) publish_shared(rm, 1, 0);
    rm.mark_terminal(1);
    testing::finish(rm, 1, false, c.slot1.has_value(),
                    c.slot1 ? prefixed(*c.slot1, 11) : q::ContinuationSummary{});
    rm.refresh_prefix_index();
    std::vector<Entry> entries;
    for (const PrefixIndexEntry& e : rm.prefix_index()) {
      entries.emplace_back(e.shared, e.slot, e.checkpoint, e.prefix.identity_h0);
      EXPECT_TRUE(e.live);
      EXPECT_EQ(e.prefix.frontier, e.checkpoint.frontier);
      const OwnerKey owner = e.shared ? rm.shared_owner_key(e.slot) : rm.private_owner_key(e.slot);
      EXPECT_EQ(std::pair(e.serial, e.generation), std::pair(owner.serial, owner.generation));
    }
    EXPECT_EQ(entries, c.entries);
  }

  // A refresh forgets what is no longer cached: a released continuation, one
  // a lane took over in place.
  ResourceManager rm(2, 2, 1, true, 2, ContextCostProfile{});
  testing::admit_root(rm, 0, 0);
  rm.mark_terminal(0);
  testing::finish(rm, 0, false, true, prefixed(held(100, 0, {32}), 10));
  testing::admit_root(rm, 1, 1);
  rm.mark_terminal(1);
  testing::finish(rm, 1, false, true, prefixed(held(50, 0, {}), 11));
  rm.refresh_prefix_index();
  ASSERT_EQ(rm.prefix_index().size(), 3u);
  rm.release_retained(rm.private_owner_key(1));
  ASSERT_EQ(rm.begin_transaction(take_over_choice(rm, 0, 0), 7, false, kInstalledOutcome, false), 0);
  rm.refresh_prefix_index();
  EXPECT_TRUE(rm.prefix_index().empty());
}

SessionKeyRecord session(const char* name) {
  SessionKeyRecord key;
  key.present = true;
  key.length = static_cast<std::uint16_t>(std::strlen(name));
  std::copy(name, name + key.length, key.bytes.begin());
  return key;
}

// One turn of a session conversation: admitted from nothing into `lane`
// and `cell` as a live session's turn of publication `order`.
struct Turn {
  std::uint32_t lane;
  std::uint32_t cell;
  const char* key;  // null: no session key
  std::uint64_t order;
  bool continues = true;  // the request continues its session
};

void start(ResourceManager& rm, const Turn& t) {
  ResourceChoice c = root_choice(t.lane, t.cell);
  if (t.key != nullptr) c.session_key = session(t.key);
  c.retention_kind = 1;
  c.publication_order = t.order;
  c.session_continuation = t.continues ? 1 : 0;
  ASSERT_EQ(rm.begin_transaction(c, 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), t.lane);
  rm.activate_lane(t.lane);
}

void finish(ResourceManager& rm, std::uint32_t lane) {
  rm.mark_terminal(lane);
  testing::finish(rm, lane, false, true, held(100, 0, {32}));
}

// Turns of sessions finish and leave their continuations in cells 0 and 1:
// each session's entry names the continuation of its latest turn. A
// continuation that a newer turn of its session displaces, or that an
// older turn leaves after a newer one's, is no longer the session's: it
// loses its session key, and it and its observation rows take retention
// kind 2. Other sessions, keyless turns and a turn that does not continue
// its session displace nothing.
TEST(ResourceManager, ASessionKeepsOnlyItsLatestTurnsContinuation) {
  struct Case {
    const char* name;
    Turn first, second;  // started in this order
    bool second_finishes_first;
    int first_kind, second_kind;  // retention kinds afterwards
    bool first_keyed, second_keyed;
  };
  const Case cases[] = {
      {"a newer turn displaces the older", {0, 0, "a", 1}, {0, 1, "a", 2}, false, 2, 1, false, true},
      {"an older turn finishing late", {0, 0, "a", 1}, {1, 1, "a", 2}, true, 2, 1, false, true},
      {"another session", {0, 0, "a", 1}, {0, 1, "b", 2}, false, 1, 1, true, true},
      {"a keyless turn", {0, 0, "a", 1}, {0, 1, nullptr, 2}, false, 1, 1, true, false},
      {"a turn that does not continue", {0, 0, "a", 1}, {0, 1, "a", 2, false}, false, 1, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager rm = manager(2, 4);
    start(rm, c.first);
    if (c.first.lane == c.second.lane) finish(rm, c.first.lane);
    start(rm, c.second);
    if (c.first.lane != c.second.lane) {
      finish(rm, c.second_finishes_first ? c.second.lane : c.first.lane);
      finish(rm, c.second_finishes_first ? c.first.lane : c.second.lane);
    } else {
      finish(rm, c.second.lane);
    }
    for (const auto& [cell, kind, keyed] : {std::tuple{0u, c.first_kind, c.first_keyed},
                                              std::tuple{1u, c.second_kind, c.second_keyed}}) {
      SCOPED_TRACE("cell " + std::to_string(cell));
      const PrivateOwnerRecord& r = rm.private_owner(cell);
      EXPECT_TRUE(r.retained);
      EXPECT_EQ(r.retention_kind, kind);
      EXPECT_EQ(r.session_key.present, keyed);
      for (const CheckpointObservation& row : r.observations) EXPECT_EQ(row.data.retention_kind, kind);
    }
    // Session "a" names the continuation that stays its own.
    const SessionIndexEntry& a = rm.session_entry(rm.publish_session(session("a")));
    ASSERT_EQ(a.state, SessionEntryState::Used);
    const std::uint32_t own = c.first_keyed && c.first_kind == 1 ? 0u : 1u;
    EXPECT_EQ(a.slot, own);
    EXPECT_EQ(a.serial, rm.private_owner(own).serial);
    EXPECT_EQ(a.generation, rm.private_owner(own).generation);
  }
}

// The entry follows its continuation: a degraded owner's new generation, a
// forked source's, and none once the continuation is taken over in place,
// evicted or released; a key probes past tombstones and reuses the first,
// an equal order must name the same continuation, and a table of used
// entries for other keys is full.
TEST(ResourceManager, TheSessionIndexFollowsItsContinuationsAndIsBounded) {
  ResourceManager rm = manager(2, 4);
  start(rm, {0, 0, "a", 1});
  finish(rm, 0);
  const std::uint32_t at = rm.publish_session(session("a"));
  const auto entry = [&] { return rm.session_entry(at); };
  ResourceChoice fork = root_choice(0, 1);
  fork.private_source = rm.private_owner_key(0);
  fork.publication_order = 2;
  ASSERT_EQ(rm.begin_transaction(fork, 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), 0u);
  EXPECT_EQ(entry().generation, rm.private_owner(0).generation);
  rm.activate_lane(0);
  rm.mark_terminal(0);
  testing::finish(rm, 0, false, false);
  ResourceChoice take_over = take_over_choice(rm, 0, 0);
  take_over.publication_order = 3;
  ASSERT_EQ(rm.begin_transaction(take_over, 7, false, kInstalledOutcome, false), 0);
  ASSERT_EQ(testing::adopt(rm, true), 0u);
  EXPECT_EQ(entry().state, SessionEntryState::Deleted);
  EXPECT_EQ(entry().slot, kNoSlot);
  rm.activate_lane(0);
  finish(rm, 0);
  start(rm, {0, 1, "a", 4});
  finish(rm, 0);
  EXPECT_EQ(rm.publish_session(session("a")), at);  // its tombstone is reused
  EXPECT_EQ(entry().slot, 1u);
  rm.release_retained(rm.private_owner_key(1));
  EXPECT_EQ(entry().state, SessionEntryState::Deleted);

  const std::uint64_t serial = rm.private_owner(0).serial;
  EXPECT_TRUE(rm.assign_publication_order(session("b"), 0, serial, 9, 5));
  EXPECT_FALSE(rm.assign_publication_order(session("b"), 0, serial, 9, 4));
  EXPECT_TRUE(rm.assign_publication_order(session("b"), 0, serial, 10, 5));
  EXPECT_EQ(rm.session_entry(rm.publish_session(session("b"))).generation, 10u);
  try {
    rm.assign_publication_order(session("b"), 2, serial + 1, 1, 5);
    ADD_FAILURE() << "an equal order named two continuations";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "equal publication order names two continuations");
  }
  for (const char* key : {"c", "d", "e"}) rm.assign_publication_order(session(key), 3, 99, 1, 1);
  try {
    rm.publish_session(session("g"));
    ADD_FAILURE() << "a full index took another key";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "session index is full");
  }
}

// A fork of a publication pins it while its transaction runs and makes the
// lane a reader of it (its use counted); a publication a lane reads, a stale
// one or the source itself is no pressure owner; one nobody reads goes
// when the program released it, and stays (new generation) when it moved.
TEST(ResourceManager, SharedSourcesAndSharedOwnersFollowTheRecords) {
  ResourceManager rm = manager();
  testing::admit_root(rm, 0, 0);
  publish_shared(rm, 0, 0);
  const OwnerKey read = rm.shared_owner_key(0);
  OwnerKey stale = read;
  stale.generation += 1;
  const auto choice = [&rm](std::optional<OwnerKey> source, std::vector<OwnerKey> owners) {
    ResourceChoice c = root_choice(1, 1);
    c.shared_source = source;
    for (const OwnerKey& k : owners) {
      const models::qwen3_5::CheckpointKey key =
          k.slot < rm.shared_slots() ? rm.shared_publication(k.slot).checkpoint.key : models::qwen3_5::CheckpointKey{};
      c.shared_actions.push_back(owner_action(k, 1, {key}));
    }
    return c;
  };
  struct Case {
    const char* name;
    ResourceChoice choice;
    const char* message;
  };
  const Case refused[] = {
      {"source beyond the table", choice(OwnerKey{1, 1, 2, 1}, {}), "shared source slot is invalid"},
      {"private key as source", choice(OwnerKey{0, read.serial, 0, read.generation}, {}),
       "shared source slot is invalid"},
      {"stale source", choice(stale, {}), "shared source changed after planning"},
      {"owner a lane reads", choice(std::nullopt, {read}), "shared pressure owner changed after planning"},
      {"owner is the source", choice(read, {read}), "shared pressure owner is invalid"},
      {"vacant owner", choice(std::nullopt, {rm.shared_owner_key(1)}),
       "shared pressure owner changed after planning"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      rm.begin_transaction(c.choice, 7, false, kInstalledOutcome, false);
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(rm.shared_publication(0).pin_count, 0u);
    EXPECT_EQ(rm.transaction_kind(), TransactionKind::None);
  }

  // A fork that does not start, then one that is published.
  EXPECT_EQ(rm.begin_transaction(choice(read, {}), 7, false, kNotStarted, false), 1);
  EXPECT_EQ(rm.shared_publication(0).pin_count, 0u);
  ASSERT_EQ(rm.begin_transaction(choice(read, {}), 7, false, kInstalledOutcome, false), 0);
  EXPECT_EQ(rm.shared_publication(0).pin_count, 1u);
  models::qwen3_5::CheckpointSummary moved = rm.shared_publication(0).checkpoint;
  moved.residency = 2;
  ASSERT_EQ(testing::adopt(rm, true, {}, {}, moved), 1u);
  rm.activate_lane(1);
  const SharedPublicationRecord& r = rm.shared_publication(0);
  EXPECT_EQ(r.pin_count, 0u);
  EXPECT_EQ(r.observation.use_count, 1u);
  EXPECT_EQ(r.observation.last_use, 1u);
  EXPECT_EQ(r.checkpoint.residency, 2);
  EXPECT_EQ(r.generation, read.generation + 1);  // its summary changed
  EXPECT_EQ(rm.count_owner_references(0), 2u);

  // Its readers end; it may give way now.
  rm.release_cancelled_lane(0);
  rm.release_cancelled_lane(1);
  EXPECT_EQ(rm.count_owner_references(0), 0u);
  testing::admit_root(rm, 0, 0);
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released);
    const OwnerKey owner = rm.shared_owner_key(0);
    ResourceChoice c = choice(std::nullopt, {owner});
    c.shared_actions[0].disposition = released ? 1 : 0;
    if (!released) c.shared_actions[0].victims.clear();
    ASSERT_EQ(rm.begin_transaction(c, 7, false, kInstalledOutcome, false), 0);
    EXPECT_EQ(rm.shared_publication(0).state, OwnerState::Held);
    EXPECT_THROW(testing::adopt(rm, true, {}, std::vector<SharedOwnerResult>{{100, 0, false, {}}}),
                 std::logic_error);  // published with its owner untouched
    std::optional<models::qwen3_5::CheckpointSummary> kept;
    if (!released) kept = rm.shared_publication(0).checkpoint;
    const SharedOwnerResult result{100, static_cast<std::uint8_t>(released ? 1 : 0), true, kept};
    ASSERT_EQ(testing::adopt(rm, true, {}, std::span(&result, 1)), 1u);
    rm.activate_lane(1);
    EXPECT_EQ(rm.shared_publication(0).published, !released);
    EXPECT_GT(rm.shared_publication(0).generation, owner.generation);
    rm.release_cancelled_lane(1);
  }
  EXPECT_EQ(rm.statistics().shared_owners_degraded, 1u);
  EXPECT_EQ(rm.statistics().shared_owners_evicted, 1u);
  EXPECT_EQ(rm.free_shared_slot(), 0u);
}

// Random sequences of begins (valid or not, with private and shared
// sources and owners), program answers, adoptions with random commits,
// shared captures, lane ends and releases keep the records coherent: a
// refused operation changes nothing, an owner is held exactly while a
// transaction names it, a shared source is pinned exactly while its
// transaction runs, every bound cell belongs to one active lane, and every
// lane's shared edge names a live publication.
TEST(ResourceManager, RandomOperationsKeepEveryInvariant) {
  constexpr std::uint32_t kLanes = 2;
  constexpr std::uint32_t kCells = 4;
  constexpr std::uint32_t kShared = 2;
  ResourceManager rm = manager(kLanes, kCells);
  std::mt19937 rng(1217);
  const auto records = [&] {
    std::vector<std::tuple<int, std::uint64_t, std::uint64_t, bool>> out;
    for (std::uint32_t s = 0; s < kCells; ++s) {
      const PrivateOwnerRecord& r = rm.private_owner(s);
      out.emplace_back(static_cast<int>(r.state), r.serial, r.generation, r.retained);
    }
    for (std::uint32_t l = 0; l < kLanes; ++l) {
      out.emplace_back(static_cast<int>(rm.reservation(l)), rm.lane(l).publication_cell, 0,
                       rm.lane(l).active);
    }
    for (std::uint32_t s = 0; s < kShared; ++s) {
      const SharedPublicationRecord& r = rm.shared_publication(s);
      out.emplace_back(static_cast<int>(r.state) + 10 * static_cast<int>(r.pin_count), r.serial, r.generation,
                       r.published);
      out.emplace_back(static_cast<int>(rm.count_owner_references(s)), r.observation.use_count, 0, false);
    }
    out.emplace_back(static_cast<int>(rm.transaction_kind()), 0, 0, false);
    return out;
  };
  std::optional<ResourceChoice> open;
  std::uint32_t adoptions = 0;
  std::uint32_t refusals = 0;
  std::uint32_t shared_forks = 0;
  std::uint32_t shared_evictions = 0;
  for (int step = 0; step < 5000; ++step) {
    SCOPED_TRACE(step);
    const std::uint32_t op = rng() % 7;
    if (op == 0 && !open) {
      // A begin over random owners, lane and cell, often invalid.
      ResourceChoice c = root_choice(rng() % 8 == 0 ? kLanes : rng() % kLanes, rng() % kCells);
      for (std::uint32_t s = 0; s < kCells; ++s) {
        OwnerKey key = rm.private_owner_key(s);
        if (rng() % 3 != 0 || (!rm.is_live_retained(key) && rng() % 6 != 0)) continue;
        if (rng() % 8 == 0) key.generation += 1;
        const auto disposition = static_cast<std::uint8_t>(rng() % 2);
        c.private_actions.push_back(owner_action(key, disposition));
        c.private_actions.back().owner_summary = testing::continuation(32);
        if (disposition == 1) c.private_actions.back().victims = {{0, 32, 0}};
      }
      if (rng() % 4 == 0) {
        c.private_source = rm.private_owner_key(c.publication_cell);
        c.in_place = true;
      }
      for (std::uint32_t s = 0; s < kShared; ++s) {
        OwnerKey key = rm.shared_owner_key(s);
        if (!rm.is_live_published(key) && rng() % 8 != 0) continue;
        if (rng() % 8 == 0) key.generation += 1;
        if (rng() % 2 == 0 && !c.shared_source) {
          c.shared_source = key;
        } else if (rng() % 2 == 0) {
          const auto disposition = static_cast<std::uint8_t>(rng() % 2);
          c.shared_actions.push_back(owner_action(key, disposition));
          if (disposition == 1) c.shared_actions.back().victims = {rm.shared_publication(s).checkpoint.key};
        }
      }
      const auto before = records();
      const bool starts = rng() % 4 != 0;
      try {
        if (rm.begin_transaction(c, 7, false, starts ? kInstalledOutcome : kNotStarted, false) == 0) open = c;
      } catch (const std::logic_error&) {
        ++refusals;
      }
      if (!open) {
        ASSERT_EQ(records(), before);
      }
    } else if (op == 1 && open) {
      std::vector<PressureOwnerResult> results;
      for (const PressureActionChoice& a : open->private_actions) {
        // Committed: gone whole (a lesser action may fall back to it) or
        // staying with what it held.
        const bool committed = rng() % 2 == 0;
        const bool whole = committed && (a.disposition == 1 || rng() % 4 == 0);
        std::optional<models::qwen3_5::ContinuationSummary> after;
        if (committed && !whole) after = a.owner_summary;
        results.push_back({a.owner_id, static_cast<std::uint8_t>(whole ? 1 : committed ? a.disposition : 0),
                           committed, after});
      }
      bool publish = rng() % 2 == 0;
      for (const PressureOwnerResult& r : results) publish = publish && r.committed;
      std::vector<SharedOwnerResult> shared;
      for (const PressureActionChoice& a : open->shared_actions) {
        const bool committed = rng() % 2 == 0;
        const bool whole = committed && (a.disposition == 1 || rng() % 4 == 0);
        std::optional<models::qwen3_5::CheckpointSummary> after;
        if (committed && !whole) after = rm.shared_publication(a.key.slot).checkpoint;
        shared.push_back({a.owner_id, static_cast<std::uint8_t>(whole ? 1 : committed ? a.disposition : 0),
                          committed, after});
        publish = publish && committed;
      }
      const std::optional<std::uint32_t> lane = testing::adopt(rm, publish, results, shared);
      if (lane) rm.activate_lane(*lane);
      if (lane && open->shared_source) ++shared_forks;
      for (const SharedOwnerResult& r : shared) shared_evictions += r.committed && r.disposition == 1 ? 1 : 0;
      open.reset();
      ++adoptions;
    } else if (op == 2 && !open) {
      const std::uint32_t lane = rng() % kLanes;
      if (rm.reservation(lane) == R::Active) rm.mark_terminal(lane);
      if (rm.reservation(lane) == R::Terminal && rng() % 2 == 0)
        testing::finish(rm, lane, false, rng() % 2 == 0);
    } else if (op == 3) {
      const std::uint32_t lane = rng() % kLanes;
      if (rm.reservation(lane) == R::Active || rm.reservation(lane) == R::Terminal)
        rm.release_cancelled_lane(lane);
    } else if (op == 4 && !open) {
      const OwnerKey key = rm.private_owner_key(rng() % kCells);
      if (rm.is_live_retained(key)) rm.release_retained(key);
      const OwnerKey shared = rm.shared_owner_key(rng() % kShared);
      if (rng() % 6 == 0 && rm.is_shared_pressure_owner(shared)) rm.release_shared(shared);
    } else if (op >= 5 && !open) {
      // An active lane captures into a vacant slot, or replaces a
      // publication nobody reads.
      std::uint32_t lane = rng() % kLanes;
      if (rm.reservation(lane) != R::Active) lane = (lane + 1) % kLanes;
      const std::uint32_t slot = rm.free_shared_slot().value_or(rng() % kShared);
      if (rm.reservation(lane) != R::Active) continue;
      CaptureRecord record;
      record.lane = lane;
      record.shared_capture = true;
      record.shared_slot = slot;
      const SharedPublicationRecord& r = rm.shared_publication(slot);
      if (r.state != OwnerState::Free) {
        record.expected_serial = r.serial;
        record.expected_generation = r.generation;
      }
      const auto before = records();
      try {
        if (rm.begin_capture_transaction(record, false, rng() % 4 != 0 ? kInstalledOutcome : kNotStarted) != 0) {
          ASSERT_EQ(records(), before);
          continue;
        }
      } catch (const std::logic_error&) {
        ASSERT_EQ(records(), before);
        continue;
      }
      CaptureResult result;
      result.status = rng() % 3 != 0 ? 1 : 2;
      result.replaced = record.expected_serial != 0 && (result.published() || rng() % 2 == 0);
      if (result.published()) {
        result.publication = SharedPublication{testing::shared_checkpoint(16), {}};
      }
      rm.adopt_capture_result(result, true, {});
    }
    // Invariants.
    std::uint32_t bound = 0;
    for (std::uint32_t s = 0; s < kCells; ++s) {
      const PrivateOwnerRecord& r = rm.private_owner(s);
      bool named = false;
      if (open) {
        named = open->publication_cell == s;
        for (const PressureActionChoice& a : open->private_actions) named = named || a.key.slot == s;
      }
      ASSERT_EQ(r.state == OwnerState::Held, named) << s;
      if (r.state == OwnerState::Live || r.state == OwnerState::Free) {
        ASSERT_EQ(r.retained, r.state == OwnerState::Live) << s;
      }
      if (r.state == OwnerState::Bound) {
        ++bound;
        std::uint32_t owners = 0;
        for (std::uint32_t l = 0; l < kLanes; ++l)
          owners += rm.lane(l).active && rm.lane(l).publication_cell == s;
        ASSERT_EQ(owners, 1u) << s;
      }
    }
    std::uint32_t active = 0;
    for (std::uint32_t l = 0; l < kLanes; ++l) {
      const bool in_use = rm.reservation(l) == R::Active || rm.reservation(l) == R::Terminal;
      ASSERT_EQ(rm.lane(l).active, in_use) << l;
      active += in_use ? 1 : 0;
    }
    ASSERT_EQ(bound, active);
    ASSERT_EQ(rm.transaction_kind() == TransactionKind::Materialization, open.has_value());
    for (std::uint32_t s = 0; s < kShared; ++s) {
      const SharedPublicationRecord& r = rm.shared_publication(s);
      bool named = false;
      if (open) {
        for (const PressureActionChoice& a : open->shared_actions) named = named || a.key.slot == s;
      }
      ASSERT_EQ(r.state == OwnerState::Held, named) << s;
      ASSERT_EQ(r.pin_count, open && open->shared_source && open->shared_source->slot == s ? 1u : 0u) << s;
      ASSERT_NE(r.state, OwnerState::Bound) << s;  // only while a capture runs
      ASSERT_EQ(r.published, r.state != OwnerState::Free) << s;
      if (r.state == OwnerState::Free) {
        ASSERT_EQ(r.serial, 0u) << s;
      }
    }
    for (std::uint32_t l = 0; l < kLanes; ++l) {
      for (const SourceEdge& edge : rm.lane(l).shared_sources) {
        ASSERT_TRUE(rm.lane(l).active);
        ASSERT_EQ(rm.shared_publication(edge.slot).state, OwnerState::Live) << l;
        ASSERT_EQ(rm.shared_publication(edge.slot).serial, edge.serial) << l;
      }
    }
  }
  EXPECT_GT(adoptions, 50u);
  EXPECT_GT(refusals, 50u);
  EXPECT_GT(shared_forks, 10u);
  EXPECT_GT(shared_evictions, 5u);
}

}  // namespace
}  // namespace drelix::runtime
