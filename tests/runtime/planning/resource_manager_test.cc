#include "runtime/planning/resource_manager.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace drelix::runtime {
namespace {

using R = LaneReservation;

ResourceManager manager(std::uint32_t lanes = 2, std::uint32_t private_slots = 4) {
  return ResourceManager(lanes, private_slots, 2, false, 2, ContextCostProfile{});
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

const auto kInstalled = [] { return std::uint8_t{0}; };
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
  ASSERT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kInstalled, false), 0);
  EXPECT_EQ(rm.reservation(0), R::Reserved);
  EXPECT_EQ(rm.transaction_kind(), TransactionKind::Materialization);
  EXPECT_THROW(rm.begin_transaction(root_choice(1, 2), 7, false, kInstalled, false), std::logic_error);
  ASSERT_EQ(rm.adopt_materialization_result(true), 0u);
  rm.activate_lane(0);
  EXPECT_EQ(rm.reservation(0), R::Active);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Bound);
  EXPECT_EQ(rm.transaction_kind(), TransactionKind::None);
  EXPECT_THROW(rm.finish_terminal(0, false, false), std::logic_error);  // not terminal yet
  rm.mark_terminal(0);
  EXPECT_THROW(rm.finish_terminal(0, true, false), std::logic_error);  // a program transaction is open
  rm.finish_terminal(0, false, false);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_FALSE(rm.lane(0).active);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Free);
  EXPECT_GT(rm.private_owner(1).generation, generation);  // a stale key never matches again
}

TEST(ResourceManager, BeginsThatDoNotStartAndAbortedResultsLeaveNothingBehind) {
  ResourceManager rm = manager();
  EXPECT_EQ(rm.begin_transaction(root_choice(0, 1, 6), 7, false, kInstalled, false),
            1);  // planned at another epoch
  EXPECT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kNotStarted, false), 1);
  EXPECT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kNotStarted, true), 2);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Free);
  ASSERT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kInstalled, false), 0);
  EXPECT_EQ(rm.adopt_materialization_result(false), std::nullopt);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Free);
  EXPECT_EQ(rm.transaction_kind(), TransactionKind::None);
  EXPECT_THROW(rm.adopt_materialization_result(true), std::logic_error);  // no transaction
}

TEST(ResourceManager, ChoicesAreCheckedAgainstTheRecords) {
  ResourceManager rm = manager();
  ASSERT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kInstalled, false), 0);
  ASSERT_EQ(rm.adopt_materialization_result(true), 0u);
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
      {"stale source", with_source, "resource choice names a stale private source"},
      {"pressure", with_pressure, "shared-prefix reuse and pressure outcomes are not available yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      rm.begin_transaction(c.choice, 7, false, kInstalled, false);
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
  ASSERT_EQ(rm.begin_transaction(root_choice(0, 1), 7, false, kInstalled, false), 0);
  ASSERT_EQ(rm.adopt_materialization_result(true), 0u);
  rm.activate_lane(0);
  rm.mark_terminal(0);
  rm.finish_terminal(0, false, true);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Live);
  const OwnerKey key = rm.private_owner_key(1);
  EXPECT_TRUE(rm.is_live_retained(key));

  ResourceChoice reuse = root_choice(1, 1);
  reuse.private_source = key;
  ResourceChoice elsewhere = reuse;
  elsewhere.publication_cell = 2;  // a consumed source is its own cell
  EXPECT_THROW(rm.begin_transaction(elsewhere, 7, false, kInstalled, false), std::logic_error);
  EXPECT_EQ(rm.begin_transaction(reuse, 7, false, kNotStarted, false), 1);
  EXPECT_TRUE(rm.is_live_retained(key));
  ASSERT_EQ(rm.begin_transaction(reuse, 7, false, kInstalled, false), 0);
  EXPECT_FALSE(rm.is_live_retained(key));  // held by the transaction
  EXPECT_THROW(rm.release_retained(key), std::logic_error);
  EXPECT_EQ(rm.adopt_materialization_result(false), std::nullopt);
  EXPECT_TRUE(rm.is_live_retained(key));
  ASSERT_EQ(rm.begin_transaction(reuse, 7, false, kInstalled, false), 0);
  ASSERT_EQ(rm.adopt_materialization_result(true), 1u);
  rm.activate_lane(1);
  EXPECT_EQ(rm.private_owner(1).state, OwnerState::Bound);
  EXPECT_FALSE(rm.is_live_retained(key));

  rm.mark_terminal(1);
  rm.finish_terminal(1, false, true);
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
    ASSERT_EQ(rm.begin_transaction(root_choice(lane, lane), 7, false, kInstalled, false), 0);
    ASSERT_EQ(rm.adopt_materialization_result(true), lane);
    rm.activate_lane(lane);
  }
  rm.release_cancelled_lane(0);
  EXPECT_THROW(rm.release_cancelled_lane(0), std::logic_error);
  const std::uint32_t lanes[] = {0, 1, 7};
  rm.release_finished_lanes(lanes);  // free and out-of-range lanes are skipped
  EXPECT_EQ(rm.reservation(1), R::Free);
  ASSERT_EQ(rm.begin_transaction(root_choice(0, 3), 7, false, kInstalled, false), 0);
  rm.reset_logical_state();
  EXPECT_EQ(rm.transaction_kind(), TransactionKind::None);
  EXPECT_EQ(rm.reservation(0), R::Free);
  EXPECT_EQ(rm.private_owner(3).state, OwnerState::Free);
}

}  // namespace
}  // namespace drelix::runtime
