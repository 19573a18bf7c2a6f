/*
 * Drives the lifecycle of lanes and continuation slots: binding, stepping a prefill, abandoning,
 * retiring, and the liveness checks that tell a current token from an outdated one. A lane names
 * its slot through binding, and both carry a generation that moves on when the lane is abandoned
 * or the slot retired, so tokens taken earlier stop matching. Tests set states and fixture hooks
 * by hand to reach one condition at a time. Where a refusal must leave no trace, snapshots from
 * before and after are compared.
 */
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "storage_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::expect_error;
using testing::fake_program;
using testing::StorageFixture;
using testing::StorageOptions;

class SequenceStorageTest : public drelix::testing_support::HostRuntimeTest {};

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST_F(SequenceStorageTest, StartsEmptyAndRefusesBadLaneCounts) {
  StorageFixture f;
  for (std::uint32_t i = 0; i < kMaxRequestLanes; ++i) {
    EXPECT_EQ(f.storage.lane(i).state, LaneState::free);
    EXPECT_EQ(f.storage.lane(i).generation, 1u);
    // A binding of 3 means no continuation; the slots bound in these tests are 0 to 2.
    EXPECT_EQ(f.storage.lane(i).binding, 3u);
  }
  EXPECT_EQ(f.storage.private_header(2).generation, 1u);
  EXPECT_EQ(f.storage.shared_header(1).state, SlotState::free);
  EXPECT_EQ(f.storage.resource_usage(), ContextResources{});
  // The values just outside the accepted range of 1 to 8. The rest of the config comes from a
  // working storage, so the lane count is the one cause of the refusal.
  for (std::uint32_t lanes : {0u, 9u}) {
    SequenceStorageConfig c = f.storage.config();
    c.lanes = lanes;
    expect_error<std::invalid_argument>([&] { SequenceStorage(fake_program(), c, f.storage.stores(), {}); },
                                        "sequence storage lane count must be in [1,8]");
  }
}

TEST_F(SequenceStorageTest, SequenceCapabilityLiveness) {
  StorageFixture f;
  f.bind(0, 1);
  const SequenceCapability live = f.capability(1);
  struct Case {
    const char* name;
    SequenceCapability token;
    LaneState state;
    SlotState slot_state;
    bool live;
  };
  // A token is live when Program, lane index and generation match, the lane is not free and its
  // slot is bound. The first four rows run through the accepted lane states; each later row breaks
  // one condition. Lane 3 is out of range with three lanes, and live.generation + 1 shows that the
  // generation must match exactly.
  const Case cases[] = {
      {"prefilling", live, LaneState::prefilling, SlotState::bound, true},
      {"decode ready", live, LaneState::decode_ready, SlotState::bound, true},
      {"pending", live, LaneState::pending, SlotState::bound, true},
      {"terminal", live, LaneState::terminal, SlotState::bound, true},
      {"free lane", live, LaneState::free, SlotState::bound, false},
      {"retained slot", live, LaneState::prefilling, SlotState::retained, false},
      {"foreign Program",
       {fake_program(1), 1, live.generation},
       LaneState::prefilling,
       SlotState::bound,
       false},
      {"lane beyond the lane count", {fake_program(), 3, 1}, LaneState::prefilling, SlotState::bound, false},
      {"older generation",
       {fake_program(), 1, live.generation + 1},
       LaneState::prefilling,
       SlotState::bound,
       false},
  };
  for (const Case& c : cases) {
    f.storage.lane(1).state = c.state;
    f.storage.private_header(0).state = c.slot_state;
    EXPECT_EQ(f.storage.is_live_sequence(c.token), c.live) << c.name;
  }
  f.storage.lane(1).state = LaneState::prefilling;
  f.storage.private_header(0).state = SlotState::bound;

  // A capability taken before a generation advance stays dead, also when the
  // lane is bound to the same slot again.
  f.storage.advance_lane_generation(1);
  EXPECT_FALSE(f.storage.is_live_sequence(live));
  EXPECT_TRUE(f.storage.is_live_sequence(f.capability(1)));
  // The token below is built from the current generation, so it is the missing binding that makes
  // it dead.
  f.storage.lane(1).binding = f.storage.unbound();
  EXPECT_FALSE(f.storage.is_live_sequence(f.capability(1)));
}

TEST_F(SequenceStorageTest, GenerationsWrapToOne) {
  StorageFixture f;
  // Wrapping skips zero: the generation after the largest value is 1.
  f.storage.lane(0).generation = kMax64;
  f.storage.advance_lane_generation(0);
  EXPECT_EQ(f.storage.lane(0).generation, 1u);
  f.storage.advance_lane_generation(7);  // beyond the lane count: ignored
  EXPECT_EQ(f.storage.lane(7).generation, 1u);

  f.retain(1, 0);
  // Set before the handle is taken, so old carries the largest generation and is live until
  // retirement moves the slot to 1.
  f.storage.private_header(1).generation = kMax64;
  const ContinuationHandle old = f.handle(1);
  EXPECT_TRUE(f.storage.is_live_private_continuation(old));
  ASSERT_TRUE(f.storage.is_continuation_releasable(1));
  f.storage.retire_continuation(1);
  EXPECT_EQ(f.storage.private_header(1).generation, 1u);
  EXPECT_EQ(f.storage.private_header(1).state, SlotState::free);
  EXPECT_FALSE(f.storage.is_live_private_continuation(old));
}

TEST_F(SequenceStorageTest, SlotHandleLiveness) {
  StorageFixture f;
  f.retain(0, 0);
  f.publish_shared(1, 0);
  EXPECT_TRUE(f.storage.is_live_private_continuation(f.handle(0)));
  EXPECT_FALSE(f.storage.is_live_private_continuation({fake_program(1), 0, 1}));
  EXPECT_FALSE(f.storage.is_live_private_continuation({fake_program(), 3, 1}));
  EXPECT_FALSE(f.storage.is_live_private_continuation({fake_program(), 0, 2}));
  f.storage.private_header(0).state = SlotState::bound;  // only retained continuations are tokens
  EXPECT_FALSE(f.storage.is_live_private_continuation(f.handle(0)));
  EXPECT_TRUE(f.storage.is_live_shared_prefix({fake_program(), 1, 1}));
  EXPECT_FALSE(f.storage.is_live_shared_prefix({fake_program(), 0, 1}));
  EXPECT_FALSE(f.storage.is_live_shared_prefix({fake_program(), 2, 1}));
  EXPECT_FALSE(f.storage.is_live_shared_prefix({fake_program(1), 1, 1}));
}

TEST_F(SequenceStorageTest, ActiveSequenceAndAdvancePrefillRefusals) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(2, 0);
  EXPECT_EQ(&f.storage.active_sequence(0), &c);
  expect_error<std::out_of_range>([&] { f.storage.active_sequence(3); }, "active lane is out of range");
  expect_error<std::logic_error>([&] { f.storage.active_sequence(1); },
                                 "active lane has no continuation binding");

  // The result depends on the argument: 0 + 10 = 10 shows both that the step receives the lane
  // index and that its return value is handed back.
  auto step = [](std::uint32_t lane) { return lane + 10; };
  EXPECT_EQ(f.storage.advance_prefill(f.capability(0), nullptr, step), 10u);
  // Terminal still counts as live, so the capability passes and the refusal is about the lane's
  // state instead.
  f.storage.lane(0).state = LaneState::terminal;
  const auto before = snapshot(f);
  expect_error<std::logic_error>([&] { f.storage.advance_prefill(f.capability(0), nullptr, step); },
                                 "prefill advance requires a prefilling sequence");
  f.storage.lane(0).state = LaneState::prefilling;
  f.hooks.pending = true;  // a pending batch refuses every lane, in it or not
  expect_error<std::logic_error>([&] { f.storage.advance_prefill(f.capability(0), nullptr, step); },
                                 "prefill sequence capability is invalid");
  f.hooks.pending = false;
  expect_error<std::logic_error>(
      [&] {
        f.storage.advance_prefill({fake_program(), 0, 99}, nullptr, step);
      },
      "prefill sequence capability is invalid");
  // The snapshot was taken with the lane terminal, so that state is put back before comparing; a
  // remaining difference would be a trace left by a refused call.
  f.storage.lane(0).state = LaneState::terminal;
  EXPECT_EQ(snapshot(f), before);
}

TEST_F(SequenceStorageTest, FailingPrefillStepAbandonsTheLaneAndRethrows) {
  StorageFixture f;
  f.bind(1, 2);
  const SequenceCapability cap = f.capability(2);
  // Starts at 5 to show that the time spent abandoning is added to the counter, not written over
  // it.
  std::uint64_t abandon_ns = 5;
  // Not derived from std::exception, so the cleanup has to work for whatever type a step throws
  // and pass it on intact.
  struct StepFailure {};
  EXPECT_THROW(f.storage.advance_prefill(cap, &abandon_ns, [](std::uint32_t) -> int { throw StepFailure{}; }),
               StepFailure);
  EXPECT_GE(abandon_ns, 5u);
  EXPECT_EQ(f.storage.lane(2).state, LaneState::free);
  // Lane and slot both go from generation 1 to 2, which ends the capability taken before the step.
  EXPECT_EQ(f.storage.lane(2).generation, 2u);
  EXPECT_EQ(f.storage.lane(2).binding, f.storage.unbound());
  EXPECT_EQ(f.storage.private_header(1).state, SlotState::free);
  EXPECT_EQ(f.storage.private_header(1).generation, 2u);
  EXPECT_FALSE(f.storage.is_live_sequence(cap));
  EXPECT_EQ(f.storage.resource_usage(), ContextResources{});
}

TEST_F(SequenceStorageTest, AbandonLanesSkipsUnboundLanesAndWaitsForTransactions) {
  StorageFixture f;
  f.bind(0, 0);
  f.bind(1, 2);
  f.hooks.transaction = true;
  const auto before = snapshot(f);
  // Lanes 0 and 2 are bound, 1 is in range but unbound, and 5 is beyond the configured lanes; the
  // last two must be passed over without an error.
  const std::uint32_t lanes[] = {0, 1, 2, 5};
  // With a transaction open the call returns without touching a lane, so the same call is made
  // again once the transaction is closed.
  f.storage.abandon_lanes(lanes);
  EXPECT_EQ(snapshot(f), before);

  f.hooks.transaction = false;
  f.storage.abandon_lanes(lanes);
  EXPECT_EQ(f.storage.lane(0).generation, 2u);
  EXPECT_EQ(f.storage.lane(1).generation, 1u);  // unbound: skipped
  EXPECT_EQ(f.storage.lane(2).generation, 2u);
  EXPECT_EQ(f.storage.private_header(0).state, SlotState::free);
  EXPECT_EQ(f.storage.private_header(1).state, SlotState::free);
  EXPECT_EQ(f.storage.resource_usage(), ContextResources{});
}

TEST_F(SequenceStorageTest, BackendFrontierAndCacheByDecodeBackend) {
  struct Case {
    DecodeBackend backend;
    bool backend_kv;
    std::uint32_t frontier;
  };
  // The backend decides which stored frontier counts. 11 and 22 differ so that reading the wrong
  // field would show; ordinary and dflash2 have no backend KV and give 0 and a null cache.
  for (const Case& c : {Case{DecodeBackend::ordinary, false, 0}, Case{DecodeBackend::mtp, true, 11},
                        Case{DecodeBackend::dflash, true, 22}, Case{DecodeBackend::dflash2, false, 0}}) {
    StorageOptions o;
    o.decode = c.backend;
    o.backend = c.backend_kv;
    StorageFixture f(o);
    PrivateContinuation& cont = f.storage.continuation(0);
    cont.mtp_frontier = 11;
    cont.dflash_frontier = 22;
    EXPECT_EQ(f.storage.backend_frontier(cont), c.frontier) << static_cast<int>(c.backend);
    EXPECT_EQ(f.storage.backend_kv_cache(), c.backend_kv ? &f.backend.pool.cache : nullptr);
  }
}

TEST_F(SequenceStorageTest, BusyContinuationsClaimsOffersAndPendingRows) {
  StorageFixture f;
  PrivateContinuation& c = f.bind(1, 0);
  EXPECT_FALSE(f.storage.has_busy_active_continuation());
  c.fork_pending = true;
  EXPECT_TRUE(f.storage.has_busy_active_continuation());
  c.fork_pending = false;

  // A claim counts when a transaction is open and both slot and generation match; setting the
  // claimed fields alone is not enough.
  f.hooks.claimed_slot = 1;
  f.hooks.claimed_generation = 1;
  EXPECT_FALSE(f.storage.is_claimed_by_materialization(1, 1));  // no open transaction
  f.hooks.transaction = true;
  EXPECT_TRUE(f.storage.is_claimed_by_materialization(1, 1));
  EXPECT_FALSE(f.storage.is_claimed_by_materialization(1, 2));

  // A capture offer is live while the lane's staged prefill stands at the
  // frontier of its current capture opportunity with that offer pending.
  StagedPrefill& staged = f.storage.lane(0).staged.emplace();
  staged.captures.resize(2);
  staged.captures[0].frontier = 64;
  staged.captures[1].frontier = 90;
  // capture_cursor 1 selects captures[1], whose frontier of 90 equals the prefill cursor, and
  // offer 5 is pending there. The checks below break these conditions in turn.
  staged.capture_cursor = 1;
  staged.cursor = 90;
  staged.pending_offer = 5;
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::uint64_t offer;
    bool live;
  };
  for (const Case& k : {Case{"live", 1, 5, true}, Case{"older lane generation", 2, 5, false},
                        Case{"another offer", 1, 4, false}}) {
    EXPECT_EQ(f.storage.is_live_capture_offer(fake_program(), 0, k.generation, k.offer), k.live) << k.name;
  }
  EXPECT_FALSE(f.storage.is_live_capture_offer(fake_program(1), 0, 1, 5));
  staged.cursor = 91;  // moved past the opportunity
  EXPECT_FALSE(f.storage.is_live_capture_offer(fake_program(), 0, 1, 5));
  staged.cursor = 90;
  // Equals captures.size(), so the index has to be checked before the entry is read.
  staged.capture_cursor = 2;  // no opportunity left
  EXPECT_FALSE(f.storage.is_live_capture_offer(fake_program(), 0, 1, 5));
  staged.capture_cursor = 1;
  // The offer data is valid again, but the lane is no longer prefilling, and that alone ends the
  // offer.
  f.storage.lane(0).state = LaneState::pending;
  EXPECT_FALSE(f.storage.is_live_capture_offer(fake_program(), 0, 1, 5));
  // Zero stands for no pending offer, so asking for offer 0 fails even though the two values are
  // equal.
  staged.pending_offer = 0;
  f.storage.lane(0).state = LaneState::prefilling;
  EXPECT_FALSE(f.storage.is_live_capture_offer(fake_program(), 0, 1, 0));
  f.storage.lane(0).staged.reset();
  f.storage.lane(0).state = LaneState::pending;

  // Parallel arrays matched by index: each capability must agree with the lane and generation at
  // its position, and that lane must be pending. other_lanes names lane 1 against a capability for
  // lane 0.
  const SequenceCapability rows[] = {f.capability(0)};
  const std::uint32_t lanes[] = {0};
  const std::uint64_t generations[] = {1};
  const std::uint32_t other_lanes[] = {1};
  EXPECT_TRUE(f.storage.are_live_pending_rows(rows, lanes, generations));
  EXPECT_FALSE(f.storage.are_live_pending_rows(rows, other_lanes, generations));
  f.storage.lane(0).state = LaneState::decode_ready;
  EXPECT_FALSE(f.storage.are_live_pending_rows(rows, lanes, generations));
}

}  // namespace
}  // namespace drelix::models::qwen3_5
