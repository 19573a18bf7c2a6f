#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/planning/resource_manager.h"
#include "runtime/planning/resource_manager_owners.h"

namespace drelix::runtime {
namespace {

using R = LaneReservation;

// Two lanes, four cells: a retained continuation in each of cells 0 and 1,
// and lane 1 active (capturing) with its continuation in cell 2.
struct Fixture {
  ResourceManager rm{2, 4, 2, false, 2, ContextCostProfile{}};
  OwnerKey a, b;

  Fixture() {
    for (std::uint32_t cell : {0u, 1u}) testing::retain_root(rm, cell);
    a = rm.private_owner_key(0);
    b = rm.private_owner_key(1);
    testing::admit_root(rm, 1, 2);
  }
  CaptureRecord evicting(std::vector<OwnerKey> keys) const {
    CaptureRecord r{1, {}};
    for (const OwnerKey& k : keys) r.private_actions.push_back({k.slot, k, 1});
    return r;
  }
};

const auto kInstalled = [] { return std::uint8_t{0}; };
const auto kNotStarted = [] { return std::uint8_t{1}; };

TEST(CaptureAdoption, BeginChecksItsOwnersAndHoldsThemUntilAdoption) {
  Fixture f;
  OwnerKey stale = f.a;
  stale.generation += 1;
  struct Case {
    const char* name;
    CaptureRecord record;
  };
  const Case refused[] = {
      {"stale owner", f.evicting({stale})},
      {"owner twice", f.evicting({f.a, f.a})},
      {"the lane's own cell", f.evicting({f.rm.private_owner_key(2)})},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(f.rm.begin_capture_transaction(c.record, false, kInstalled), std::logic_error);
    EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::None);
    EXPECT_TRUE(f.rm.is_live_retained(f.a));
  }
  EXPECT_THROW(f.rm.begin_capture_transaction(f.evicting({}), true, kInstalled), std::logic_error);
  CaptureRecord idle = f.evicting({});
  idle.lane = 0;  // not active
  EXPECT_THROW(f.rm.begin_capture_transaction(idle, false, kInstalled), std::logic_error);

  // Not started, or a throwing begin: every owner as before.
  EXPECT_EQ(f.rm.begin_capture_transaction(f.evicting({f.a, f.b}), false, kNotStarted), 1);
  EXPECT_THROW(f.rm.begin_capture_transaction(f.evicting({f.a}), false,
                                              []() -> std::uint8_t { throw std::runtime_error("begin"); }),
               std::runtime_error);
  EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::None);
  EXPECT_TRUE(f.rm.is_live_retained(f.a));
  EXPECT_TRUE(f.rm.is_live_retained(f.b));

  ASSERT_EQ(f.rm.begin_capture_transaction(f.evicting({f.a, f.b}), false, kInstalled), 0);
  EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::Capture);
  EXPECT_EQ(f.rm.private_owner(0).state, OwnerState::Held);
  EXPECT_THROW(f.rm.release_retained(f.b), std::logic_error);
  EXPECT_THROW(f.rm.begin_transaction(ResourceChoice{}, 7, false, kInstalled, false), std::logic_error);
}

// Each terminal outcome: the results are checked whole before any record
// changes; released owners are evicted (also when the capture aborted), the
// others come back; the transaction closes.
TEST(CaptureAdoption, ResultsAreCheckedWholeThenApplied) {
  struct Case {
    const char* name;
    bool published;
    std::vector<PressureOwnerResult> owners;
    const char* message;  // null: adopted
    std::vector<bool> live_after;
  };
  const Case cases[] = {
      {"published, both released", true, {{true, true, 1}, {true, true, 2}}, nullptr, {false, false}},
      {"aborted before the victims went", false, {{}, {}}, nullptr, {true, true}},
      {"aborted after the victims went", false, {{true, true, 1}, {true, true, 1}}, nullptr, {false, false}},
      {"published with an owner kept",
       true,
       {{true, true, 1}, {}},
       "selected private pressure action was not committed",
       {}},
      {"committed but not released",
       false,
       {{true, false, 0}, {}},
       "private eviction result is malformed",
       {}},
      {"one result short",
       true,
       {{true, true, 1}},
       "active capture result is not pressure-action aligned",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_EQ(f.rm.begin_capture_transaction(f.evicting({f.a, f.b}), false, kInstalled), 0);
    try {
      f.rm.adopt_capture_result(c.published, c.owners);
      EXPECT_EQ(c.message, nullptr);
    } catch (const std::logic_error& e) {
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.message);
      // Nothing applied: the transaction and its holds stand.
      EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::Capture);
      EXPECT_EQ(f.rm.private_owner(0).state, OwnerState::Held);
      EXPECT_EQ(f.rm.private_owner(1).state, OwnerState::Held);
      EXPECT_EQ(f.rm.statistics().private_owners_evicted, 0u);
      continue;
    }
    EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::None);
    EXPECT_EQ(f.rm.is_live_retained(f.a), c.live_after[0]);
    EXPECT_EQ(f.rm.is_live_retained(f.b), c.live_after[1]);
    EXPECT_EQ(f.rm.reservation(1), R::Active);
  }
  // A lesser action (the owner's KV moved to Host) keeps its owner: once
  // committed it comes back live and counts as degraded, beside a whole
  // eviction; a release without a commit is malformed.
  {
    Fixture f;
    CaptureRecord record = f.evicting({f.b});
    record.private_actions.insert(record.private_actions.begin(), {f.a.slot, f.a, 0});
    ASSERT_EQ(f.rm.begin_capture_transaction(record, false, kInstalled), 0);
    const std::vector<PressureOwnerResult> uncommitted = {{false, true, 0}, {true, true, 1}};
    EXPECT_THROW(f.rm.adopt_capture_result(false, uncommitted), std::logic_error);
    f.rm.adopt_capture_result(true, std::vector<PressureOwnerResult>{{true, false, 0}, {true, true, 1}});
    EXPECT_EQ(f.rm.private_owner(0).state, OwnerState::Live);
    EXPECT_FALSE(f.rm.is_live_retained(f.b));
    EXPECT_EQ(f.rm.statistics().private_owners_degraded, 1u);
    EXPECT_EQ(f.rm.statistics().private_owners_evicted, 1u);
  }
  // A lane that ended meanwhile cannot adopt.
  Fixture f;
  ASSERT_EQ(f.rm.begin_capture_transaction(f.evicting({}), false, kInstalled), 0);
  f.rm.release_cancelled_lane(1);
  EXPECT_THROW(f.rm.adopt_capture_result(true, {}), std::logic_error);
  f.rm.reset_logical_state();
  EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::None);
  EXPECT_FALSE(f.rm.capture_record().has_value());
}

}  // namespace
}  // namespace drelix::runtime
