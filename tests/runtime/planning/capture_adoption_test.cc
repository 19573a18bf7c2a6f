/*
 * Checks how ResourceManager opens a capture transaction and adopts its result. Beginning
 * validates the record, holds the owners to be evicted and reserves a shared slot if one is named;
 * adoption checks the program's result against that record, then evicts or restores the owners,
 * settles the slot and closes the transaction. A refused result leaves the transaction open with
 * its holds, so the tests can inspect it or adopt a corrected result. The fixtures prepare
 * retained continuations and an active lane 1, and tables of cases pair each bad record or result
 * with its message.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/planning/resource_manager.h"
#include "runtime/planning/resource_manager_owners.h"

namespace drelix::runtime {
namespace {

using R = LaneReservation;
using testing::anchor_key;
using testing::checkpoint;
using testing::continuation;
using testing::shared_checkpoint;

// Two lanes, four cells: a retained continuation in each of cells 0 and 1,
// and lane 1 active (capturing) with its continuation in cell 2.
struct Fixture {
  ResourceManager rm{2, 4, 2, true, 2, ContextCostProfile{}};
  OwnerKey a, b;

  // The keys are read after the continuations are retained, because a key carries the generation
  // that the manager later compares.
  Fixture() {
    for (std::uint32_t cell : {0u, 1u}) testing::retain_root(rm, cell);
    a = rm.private_owner_key(0);
    b = rm.private_owner_key(1);
    testing::admit_root(rm, 1, 2);
  }
  // Builds a private-eviction record for lane 1. Each action uses the cell number as its owner ID,
  // and disposition 1 asks for the whole owner to go; 0 would keep it in a reduced form.
  CaptureRecord evicting(std::vector<OwnerKey> keys) const {
    CaptureRecord r;
    r.lane = 1;
    for (const OwnerKey& k : keys) r.private_actions.push_back({k.slot, k, 1, {}, {}});
    return r;
  }
};

// Stand in for the program's own begin step. Code 0 means the transaction is installed and 1 that
// it did not start; begin_capture_transaction hands the code back to its caller.
const auto kInstalled = [] { return std::uint8_t{0}; };
const auto kNotStarted = [] { return std::uint8_t{1}; };

// A committed whole eviction.
PressureOwnerResult gone() { return {0, 1, true, {}}; }


// Bad records are refused first, then begins that do not start, and last a begin that succeeds on
// the same fixture. That last step works only if none of the earlier attempts left a hold behind.
TEST(CaptureAdoption, BeginChecksItsOwnersAndHoldsThemUntilAdoption) {
  Fixture f;
  OwnerKey stale = f.a;
  // Right cell, wrong generation: a key that no longer names the owner living there.
  stale.generation += 1;
  OwnerKey outside = f.a;
  // The table has cells 0 to 3, so 4 is the first index past its end.
  outside.slot = 4;
  CaptureRecord private_with_slot = f.evicting({});
  // The record does not set shared_capture, so naming a shared slot contradicts it.
  private_with_slot.shared_slot = 0;
  struct Case {
    const char* name;
    CaptureRecord record;
    const char* error;
  };
  const Case refused[] = {
      {"stale owner", f.evicting({stale}), "shared capture private pressure owner is stale"},
      {"owner twice", f.evicting({f.a, f.a}), "shared capture private pressure owner is stale"},
      {"the lane's own cell", f.evicting({f.rm.private_owner_key(2)}),
       "shared capture private pressure owner is stale"},
      {"outside the table", f.evicting({outside}), "shared capture private pressure owner is invalid"},
      {"a private capture naming a slot", private_with_slot, "private capture has shared publication state"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      f.rm.begin_capture_transaction(c.record, false, kInstalled);
      ADD_FAILURE() << "not refused";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // No transaction was opened, and the first owner is still free to use. For the row that names
    // it twice, this shows that the first mention left no hold.
    EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::None);
    EXPECT_TRUE(f.rm.is_live_retained(f.a));
  }
  // The record itself is acceptable, as an empty one begins further down with false; here the
  // second argument alone causes the refusal.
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

  // The same record that was declined above now begins.
  ASSERT_EQ(f.rm.begin_capture_transaction(f.evicting({f.a, f.b}), false, kInstalled), 0);
  EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::Capture);
  EXPECT_EQ(f.rm.private_owner(0).state, OwnerState::Held);
  // A held owner belongs to the open capture and cannot be released from outside, nor can a second
  // transaction begin beside it.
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
    // Whether the owners of cells 0 and 1 are live after adoption. Left empty in refused rows,
    // which leave the loop body before it is read.
    std::vector<bool> live_after;
  };
  const Case cases[] = {
      {"published, both released", true, {gone(), gone()}, nullptr, {false, false}},
      {"aborted before the victims went", false, {{}, {}}, nullptr, {true, true}},
      {"aborted after the victims went", false, {gone(), gone()}, nullptr, {false, false}},
      {"published with an owner kept", true, {gone(), {}}, "selected private pressure action was not committed", {}},
      {"committed but not released", false, {{0, 0, true, {}}, {}},
       "private owner outcome differs from the selected target", {}},
      {"released without a commit", false, {{0, 1, false, {}}, {}}, "private eviction result is malformed", {}},
      {"one result short", true, {gone()}, "active capture result is not pressure-action aligned", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own manager, because a refused result leaves the capture open.
    Fixture f;
    ASSERT_EQ(f.rm.begin_capture_transaction(f.evicting({f.a, f.b}), false, kInstalled), 0);
    try {
      // This overload pairs results with actions by position: both gone() results carry owner ID
      // 0, yet they settle cells 0 and 1.
      f.rm.adopt_capture_result(c.published, c.owners);
      // Reached only if nothing was thrown, so a row that expects a message fails here.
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
    // The capturing lane keeps running whether the capture published or aborted.
    EXPECT_EQ(f.rm.reservation(1), R::Active);
  }
  // A lesser action keeps its owner: once committed it comes back live
  // with what its final summary holds and counts as degraded, beside a
  // whole eviction; the checkpoints its final summary lost are counted,
  // and a release without a commit is malformed.
  for (const bool drops_anchor : {false, true}) {
    SCOPED_TRACE(drops_anchor);
    Fixture f;
    CaptureRecord record = f.evicting({f.b});
    // Disposition 0 keeps the owner, with an endpoint at 32 and an anchor at 16 as its summary.
    // With drops_anchor the action also names that anchor as its victim.
    PressureActionChoice lesser{f.a.slot, f.a, 0, {}, continuation(32, 16)};
    if (drops_anchor) lesser.victims = {anchor_key(16)};
    // Goes in front of the eviction of cell 1, because the results below are listed in that order.
    record.private_actions.insert(record.private_actions.begin(), lesser);
    ASSERT_EQ(f.rm.begin_capture_transaction(record, false, kInstalled), 0);
    // Refused because the first result reports a release that was not committed. The transaction
    // stays open, so the proper result can be adopted next.
    EXPECT_THROW(f.rm.adopt_capture_result(false, std::vector<PressureOwnerResult>{{0, 1, false, {}}, gone()}),
                 std::logic_error);
    const auto after = drops_anchor ? continuation(32) : continuation(32, 16);
    f.rm.adopt_capture_result(true, std::vector<PressureOwnerResult>{{0, 0, true, after}, gone()});
    EXPECT_EQ(f.rm.private_owner(0).state, OwnerState::Live);
    EXPECT_FALSE(f.rm.is_live_retained(f.b));
    EXPECT_EQ(f.rm.statistics().private_owners_degraded, 1u);
    EXPECT_EQ(f.rm.statistics().private_owners_evicted, 1u);
    // Counts the anchor at 16 missing from the degraded owner's final summary. The whole eviction
    // of cell 1 adds nothing here: the count is 0 when the anchor stays.
    EXPECT_EQ(f.rm.statistics().checkpoints_dropped, drops_anchor ? 1u : 0u);
  }
  // A private capture: the lane's continuation takes its checkpoints, with
  // a new generation.
  {
    Fixture f;
    CaptureRecord record = f.evicting({});
    record.private_capture = true;
    ASSERT_EQ(f.rm.begin_capture_transaction(record, false, kInstalled), 0);
    // Cell 2 holds the capturing lane's continuation. Adoption must raise the generation by one,
    // so keys taken before it no longer match.
    const std::uint64_t generation = f.rm.private_owner(2).generation;
    CaptureResult captured;
    // Status 1 is published and 2 is aborted; 0 means in progress and is refused at adoption.
    captured.status = 1;
    captured.continuation = continuation(48, 32);
    EXPECT_EQ(f.rm.adopt_capture_result(captured, true, {}), 1);
    EXPECT_EQ(f.rm.private_owner(2).generation, generation + 1);
    // One observation for the endpoint at 48 and one for the anchor at 32.
    EXPECT_EQ(f.rm.private_owner(2).observations.size(), 2u);
  }
  // A lane that ended meanwhile cannot adopt.
  Fixture f;
  ASSERT_EQ(f.rm.begin_capture_transaction(f.evicting({}), false, kInstalled), 0);
  // Ending the lane does not close the capture. Adoption then has no active lane to give its
  // result to and throws, and resetting the logical state is what clears the transaction and its
  // record.
  f.rm.release_cancelled_lane(1);
  EXPECT_THROW(f.rm.adopt_capture_result(true, {}), std::logic_error);
  f.rm.reset_logical_state();
  EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::None);
  EXPECT_FALSE(f.rm.capture_record().has_value());
}

// A capture by lane 1 into the given shared slot. With flags 1 the publication starts in
// probation.
CaptureRecord shared_capture(std::uint32_t slot, std::uint8_t flags = 0) {
  CaptureRecord r;
  r.lane = 1;
  r.shared_capture = true;
  r.shared_slot = slot;
  r.capture_flags = flags;
  return r;
}

// A published result with a shared checkpoint at the frontier. The program's slot goes into the
// capability and is independent of the manager's slot: below, slot 1 holds capability {3, 5}.
CaptureResult publishing(std::uint32_t frontier, std::uint32_t program_slot) {
  CaptureResult r;
  r.status = 1;
  r.publication = SharedPublication{shared_checkpoint(frontier), {program_slot, 5}};
  return r;
}

// A shared capture reserves its slot; published, the slot holds the
// publication (new serial and generation, referenced by the capturing lane,
// in probation when its marker asked); aborted, a vacant slot is cleared and
// a replaced publication restored unless the program released it.
TEST(CaptureAdoption, ASharedCaptureFillsItsSlotOrGivesItBack) {
  {
    Fixture f;
    const std::uint64_t generation = f.rm.shared_publication(1).generation;
    CaptureRecord taken = shared_capture(1);
    taken.expected_serial = 9;  // a vacant slot named as a replacement
    EXPECT_THROW(f.rm.begin_capture_transaction(taken, false, kInstalled), std::logic_error);
    ASSERT_EQ(f.rm.begin_capture_transaction(shared_capture(1, 1), false, kInstalled), 0);
    // The slot is taken from the moment the capture begins, so a search for a free one finds slot
    // 0 instead.
    EXPECT_EQ(f.rm.shared_publication(1).state, OwnerState::Bound);
    EXPECT_EQ(f.rm.free_shared_slot(), 0u);
    f.rm.adopt_capture_result(publishing(16, 3), true, {});
    const SharedPublicationRecord& r = f.rm.shared_publication(1);
    EXPECT_EQ(r.state, OwnerState::Live);
    EXPECT_TRUE(r.published);
    // The first publication of this manager. The generation is compared with the one read before
    // the capture, when the slot was vacant.
    EXPECT_EQ(r.serial, 1u);
    EXPECT_GT(r.generation, generation);
    EXPECT_EQ(r.capability, (SharedPrefixCapability{3, 5}));
    EXPECT_EQ(r.checkpoint.key.frontier, 16u);
    EXPECT_TRUE(r.probation);
    // Probation lasts for at most 32 further pushes to the admission history, counted from
    // adoption.
    EXPECT_EQ(r.probation_limit, f.rm.history().push_count() + 32);
    // The one reference is the capturing lane's own. While it stands, the publication can be
    // neither chosen as a pressure owner nor released.
    EXPECT_EQ(f.rm.count_owner_references(1), 1u);
    EXPECT_FALSE(f.rm.is_shared_pressure_owner(f.rm.shared_owner_key(1)));
    EXPECT_THROW(f.rm.release_shared(f.rm.shared_owner_key(1)), std::logic_error);
    // Its lane ends: nobody reads it any more, and it may give way.
    f.rm.release_cancelled_lane(1);
    EXPECT_EQ(f.rm.count_owner_references(1), 0u);
    EXPECT_TRUE(f.rm.is_shared_pressure_owner(f.rm.shared_owner_key(1)));
  }
  struct Case {
    const char* name;
    bool replacing;
    CaptureResult result;
    const char* message;  // null: adopted
    bool live_after;      // the slot holds a live publication
  };
  // A default result reads as an abort without a publication, and with nothing released by the
  // program.
  CaptureResult aborted;
  CaptureResult aborted_replaced;
  // The replaced flag says that the program has already released the old publication. After an
  // abort the slot then ends up free, as there is nothing left to restore.
  aborted_replaced.replaced = true;
  CaptureResult replaced = publishing(20, 4);
  replaced.replaced = true;
  CaptureResult aborted_with_publication = publishing(20, 4);
  aborted_with_publication.status = 2;
  CaptureResult not_shared = publishing(20, 4);
  // The publication is otherwise valid; its checkpoint just has a kind that is not a shared one.
  not_shared.publication->checkpoint.key.kind = 0;
  const Case cases[] = {
      {"vacant, aborted", false, aborted, nullptr, false},
      {"vacant, replaced flag", false, replaced, "active capture publication changed before adoption", false},
      {"replacing, aborted", true, aborted, nullptr, true},
      {"replacing, aborted after the release", true, aborted_replaced, nullptr, false},
      {"replacing, published", true, replaced, nullptr, true},
      {"replacing, published without the release", true, publishing(20, 4),
       "active capture publication changed before adoption", false},
      {"aborted with a publication", false, aborted_with_publication,
       "aborted active capture published a shared prefix", false},
      {"not a shared checkpoint", false, not_shared, "active capture returned an invalid shared publication",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    OwnerKey old{};
    // Puts a publication at frontier 16 into slot 0 first. The lane is then ended and admitted
    // again, so that it is active but no longer reads what it is about to replace.
    if (c.replacing) {
      ASSERT_EQ(f.rm.begin_capture_transaction(shared_capture(0), false, kInstalled), 0);
      f.rm.adopt_capture_result(publishing(16, 3), true, {});
      f.rm.release_cancelled_lane(1);  // the publication's reader ends
      testing::admit_root(f.rm, 1, 2);
      old = f.rm.shared_owner_key(0);
    }
    CaptureRecord record = shared_capture(0);
    // For a vacant slot the key is value-initialized and names no publication. For a replacement,
    // serial and generation must name the publication that is there now.
    record.expected_serial = old.serial;
    record.expected_generation = old.generation;
    ASSERT_EQ(f.rm.begin_capture_transaction(record, false, kInstalled), 0);
    try {
      f.rm.adopt_capture_result(c.result, true, {});
      EXPECT_EQ(c.message, nullptr);
    } catch (const std::logic_error& e) {
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.message);
      // A refused result settles nothing: the slot remains reserved for the open capture.
      EXPECT_EQ(f.rm.shared_publication(0).state, OwnerState::Bound);
      continue;
    }
    const SharedPublicationRecord& r = f.rm.shared_publication(0);
    // An adopted result leaves the slot either live and published or free, so both directions are
    // checked.
    EXPECT_EQ(r.state == OwnerState::Live && r.published, c.live_after);
    EXPECT_EQ(r.state == OwnerState::Free, !c.live_after);
    // A kept publication is the old one; a new one has a new serial.
    if (c.live_after) {
      EXPECT_EQ(r.serial == old.serial, !c.result.published());
    }
    EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::None);
  }
}

// Publications a capture evicts are held with it, never the slot it fills
// nor one a lane reads, and go only when the program released them.
TEST(CaptureAdoption, SharedPressureOwnersAreHeldAndSettled) {
  Fixture f;
  ASSERT_EQ(f.rm.begin_capture_transaction(shared_capture(0), false, kInstalled), 0);
  f.rm.adopt_capture_result(publishing(16, 3), true, {});
  const OwnerKey read = f.rm.shared_owner_key(0);
  const models::qwen3_5::CheckpointKey read_key = f.rm.shared_publication(0).checkpoint.key;
  // Lane 1 published slot 0 and still reads it, so a capture that would evict it cannot begin,
  // even though it fills a different slot.
  CaptureRecord evicting_read = shared_capture(1);
  evicting_read.shared_actions.push_back({0, read, 1, {read_key}, {}});
  EXPECT_THROW(f.rm.begin_capture_transaction(evicting_read, false, kInstalled), std::logic_error);
  // Ending the lane drops its reference; lane 1 is then admitted again, because a capture needs an
  // active lane.
  f.rm.release_cancelled_lane(1);
  testing::admit_root(f.rm, 1, 2);
  // Both rounds use one fixture. The first aborts, which makes the publication in slot 0 live
  // again and slot 1 vacant, and so sets up the second round, which evicts for real.
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published);
    CaptureRecord record = shared_capture(1);
    record.shared_actions.push_back({0, f.rm.shared_owner_key(0), 1, {read_key}, {}});
    // Replaces slot 0 and lists the same slot among its evictions. The keys are right, so the
    // refusal comes from the overlap.
    CaptureRecord own_slot = shared_capture(0);
    own_slot.expected_serial = read.serial;
    own_slot.expected_generation = f.rm.shared_publication(0).generation;
    own_slot.shared_actions.push_back({0, f.rm.shared_owner_key(0), 1, {read_key}, {}});
    EXPECT_THROW(f.rm.begin_capture_transaction(own_slot, false, kInstalled), std::logic_error);
    ASSERT_EQ(f.rm.begin_capture_transaction(record, false, kInstalled), 0);
    EXPECT_EQ(f.rm.shared_publication(0).state, OwnerState::Held);
    CaptureResult result = published ? publishing(24, 4) : CaptureResult{};
    // One default result for the one shared action: not released and not committed. That suits an
    // abort but not a published capture.
    result.shared_owners.resize(1);
    if (published) {
      EXPECT_THROW(f.rm.adopt_capture_result(result, true, {}), std::logic_error);  // kept while published
      result.shared_owners[0] = {0, 1, true, std::nullopt};
    }
    f.rm.adopt_capture_result(result, true, {});
    EXPECT_EQ(f.rm.shared_publication(0).state, published ? OwnerState::Free : OwnerState::Live);
  }
  // The aborted round is not counted; the single eviction is from the published one.
  EXPECT_EQ(f.rm.statistics().shared_owners_evicted, 1u);
  EXPECT_TRUE(f.rm.shared_publication(1).published);
}

// A shared capture into slot 2 by lane 1 (continuation in cell 2) that
// evicts the retained continuations of cells 0 and 1 (owner IDs 0 and 1)
// and the publications of slots 0 and 1 (owner IDs 2 and 3), which lane 1
// published earlier and no longer reads.
struct ClaimFixture {
  // Three shared slots: 0 and 1 hold the publications to evict, and slot 2 is the one being
  // filled.
  ResourceManager rm{2, 4, 3, true, 2, ContextCostProfile{}};
  CaptureRecord record;
  CaptureResult result;
  bool program_open = true;  // the program's transaction is still in its slot

  ClaimFixture() {
    testing::retain_root(rm, 0);
    testing::retain_root(rm, 1);
    testing::admit_root(rm, 1, 2);
    for (std::uint32_t slot : {0u, 1u}) {
      // ADD_FAILURE is used because the fatal ASSERT macros return from the function and do not
      // compile in a constructor.
      if (rm.begin_capture_transaction(shared_capture(slot), false, kInstalled) != 0) ADD_FAILURE();
      rm.adopt_capture_result(publishing(16 + slot, slot), true, {});
    }
    // Without this, lane 1 would still read both publications and the capture could not evict
    // them.
    rm.release_cancelled_lane(1);
    testing::admit_root(rm, 1, 2);
    record = shared_capture(2);
    // Private and shared actions draw their owner IDs from one number range. An ID may not occur
    // twice, nor stand for both kinds.
    record.private_actions = {{0, rm.private_owner_key(0), 1, {}, {}}, {1, rm.private_owner_key(1), 1, {}, {}}};
    record.shared_actions = {{2, rm.shared_owner_key(0), 1, {rm.shared_publication(0).checkpoint.key}, {}},
                             {3, rm.shared_owner_key(1), 1, {rm.shared_publication(1).checkpoint.key}, {}}};
    // A complete result that is accepted as it stands. The cases below spoil one aspect of it, so
    // the message they get can be traced to that change.
    result = publishing(24, 2);
    result.private_owners = {{0, 1, true, {}}, {1, 1, true, {}}};
    result.shared_owners = {{2, 1, true, std::nullopt}, {3, 1, true, std::nullopt}};
  }
  // An aborted capture may leave its actions uncommitted, which a published one may not. Cases
  // that test uncommitted results therefore call this first.
  void abort() {
    result.status = 2;
    result.publication.reset();
  }
  // Nothing of the capture is applied yet.
  void expect_untouched() const {
    EXPECT_EQ(rm.transaction_kind(), TransactionKind::Capture);
    for (std::uint32_t cell : {0u, 1u}) EXPECT_EQ(rm.private_owner(cell).state, OwnerState::Held);
    for (std::uint32_t slot : {0u, 1u}) EXPECT_EQ(rm.shared_publication(slot).state, OwnerState::Held);
    // A private capture reserves no shared slot, so for it slot 2 is still free.
    EXPECT_EQ(rm.shared_publication(2).state, record.shared_capture ? OwnerState::Bound : OwnerState::Free);
    EXPECT_EQ(rm.statistics().private_owners_evicted, 0u);
    EXPECT_EQ(rm.statistics().shared_owners_evicted, 0u);
  }
};

// Every refusal of a capture result, one row per message, comes before
// anything is applied; results are matched to actions by owner ID, in any
// order.
TEST(CaptureAdoption, EachRefusalComesBeforeAnythingIsApplied) {
  using Edit = void (*)(ClaimFixture&);
  struct Case {
    const char* name;
    Edit record;  // before the capture begins
    Edit result;  // before it is adopted
    const char* message;
  };
  // Turns the record into a private capture that still evicts both publications. The slot has to
  // be cleared too, since a private capture that names one is refused at begin.
  const auto private_only = [](ClaimFixture& f) {
    f.record.shared_capture = false;
    f.record.shared_slot = kNoSlot;
  };
  const Case cases[] = {
      {"the program's transaction already released", nullptr, [](ClaimFixture& f) { f.program_open = false; },
       "active capture result has no logical transaction"},
      {"in progress", nullptr, [](ClaimFixture& f) { f.result.status = 0; },
       "terminal capture result is marked in progress"},
      {"a result short", nullptr, [](ClaimFixture& f) { f.result.private_owners.pop_back(); },
       "active capture result is not pressure-action aligned"},
      {"unknown status", nullptr, [](ClaimFixture& f) { f.result.status = 3; },
       "active capture terminal status is invalid"},
      {"two private actions, one ID", [](ClaimFixture& f) { f.record.private_actions[1].owner_id = 0; },
       [](ClaimFixture& f) { f.result.private_owners[1].owner_id = 0; },
       "active capture private claim manifest is not unique"},
      {"a shared action with a private ID", [](ClaimFixture& f) { f.record.shared_actions[0].owner_id = 1; },
       [](ClaimFixture& f) { f.result.shared_owners[0].owner_id = 1; }, "active capture owner ID changes kind"},
      {"two shared actions, one ID", [](ClaimFixture& f) { f.record.shared_actions[1].owner_id = 2; },
       [](ClaimFixture& f) { f.result.shared_owners[1].owner_id = 2; },
       "active capture shared claim manifest is not unique"},
      {"two results for one private action", nullptr,
       [](ClaimFixture& f) { f.result.private_owners[1].owner_id = 0; },
       "active capture private result ID is not unique"},
      {"a shared result for no action", nullptr, [](ClaimFixture& f) { f.result.shared_owners[1].owner_id = 9; },
       "active capture shared result ID is not unique"},
      {"published with a private owner kept", nullptr,
       [](ClaimFixture& f) { f.result.private_owners[0] = {0, 0, false, {}}; },
       "selected private pressure action was not committed"},
      {"a private final summary without checkpoints", nullptr,
       [](ClaimFixture& f) { f.result.private_owners[0].final_summary.emplace(); },
       "private action returned an invalid final summary"},
      {"a private eviction that kept its owner", nullptr,
       [](ClaimFixture& f) { f.result.private_owners[1].disposition = 0; },
       "private owner outcome differs from the selected target"},
      {"a private eviction not committed", nullptr,
       [](ClaimFixture& f) {
         // Published, this capture would need the action committed; aborted, it reaches the check
         // that a release comes with a commit.
         f.abort();
         f.result.private_owners[1] = {1, 1, false, {}};
       },
       "private eviction result is malformed"},
      {"an unknown private disposition", nullptr,
       [](ClaimFixture& f) {
         f.abort();
         // Dispositions are 0 for kept and 1 for released; 5 is neither.
         f.result.private_owners[1] = {1, 5, false, {}};
       },
       "private pressure action returned an invalid disposition"},
      {"an uncommitted private owner with other checkpoints", nullptr,
       [](ClaimFixture& f) {
         f.abort();
         // The owner is reported as kept and uncommitted, so a summary that differs from what it
         // held before is a contradiction.
         f.result.private_owners[1] = {1, 0, false, continuation(32)};
       },
       "uncommitted private pressure action changed checkpoints"},
      {"published with a publication kept", nullptr,
       [](ClaimFixture& f) { f.result.shared_owners[1] = {3, 0, false, std::nullopt}; },
       "selected shared pressure action was not committed"},
      {"a shared final summary that is no shared checkpoint", nullptr,
       [](ClaimFixture& f) { f.result.shared_owners[0].summary = checkpoint({0, 16, 0}); },
       "shared action returned an invalid final summary"},
      {"a shared eviction that kept its publication", nullptr,
       [](ClaimFixture& f) { f.result.shared_owners[0].disposition = 0; },
       "shared owner outcome differs from the selected target"},
      {"a shared eviction not committed", nullptr,
       [](ClaimFixture& f) {
         f.abort();
         f.result.shared_owners[0] = {2, 1, false, std::nullopt};
       },
       "shared eviction result is malformed"},
      {"an unknown shared disposition", nullptr,
       [](ClaimFixture& f) {
         f.abort();
         f.result.shared_owners[0] = {2, 7, false, std::nullopt};
       },
       "shared pressure action returned an invalid disposition"},
      {"an uncommitted publication with another checkpoint", nullptr,
       [](ClaimFixture& f) {
         f.abort();
         // Publication 0 was made at frontier 16, so 40 cannot be the checkpoint of an owner that
         // was left alone.
         f.result.shared_owners[0] = {2, 0, false, shared_checkpoint(40)};
       },
       "uncommitted shared pressure action changed checkpoint identity"},
      {"a shared lesser action released without a commit",
       [](ClaimFixture& f) { f.record.shared_actions[0].disposition = 0; },
       [](ClaimFixture& f) {
         // The action asked to keep the publication, but the result says it was released without a
         // commit. It is refused as malformed, like an uncommitted whole eviction.
         f.abort();
         f.result.shared_owners[0] = {2, 1, false, std::nullopt};
       },
       "shared eviction result is malformed"},
      {"the lane ended", nullptr, [](ClaimFixture& f) { f.rm.release_cancelled_lane(1); },
       "active capture owner left its lane"},
      {"a vacant slot reported replaced", nullptr, [](ClaimFixture& f) { f.result.replaced = true; },
       "active capture publication changed before adoption"},
      {"a private capture reporting a replacement", private_only,
       [](ClaimFixture& f) { f.result.replaced = true; }, "private capture has shared publication state"},
      {"aborted with a publication", nullptr, [](ClaimFixture& f) { f.result.status = 2; },
       "aborted active capture published a shared prefix"},
      {"a private capture without its summary", [](ClaimFixture& f) { f.record.private_capture = true; }, nullptr,
       "active capture returned an invalid private summary"},
      {"a private capture with an endpoint of another kind", [](ClaimFixture& f) { f.record.private_capture = true; },
       [](ClaimFixture& f) {
         f.result.continuation = continuation(24);
         // The checkpoints are otherwise usable; an endpoint must have kind 0.
         f.result.continuation->endpoint->key.kind = 2;
       },
       "active capture returned an invalid private summary"},
      {"published without a publication", nullptr, [](ClaimFixture& f) { f.result.publication.reset(); },
       "active capture returned an invalid shared publication"},
      {"a publication whose KV does not reach its frontier", nullptr,
       [](ClaimFixture& f) { f.result.publication->checkpoint.main_kv_frontier = 8; },
       "active capture returned an invalid shared publication"},
      {"a private capture publishing a shared prefix", private_only, nullptr,
       "private capture returned an unexpected shared publication"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimFixture f;
    // A null edit leaves the fixture's accepted record or result as it is.
    if (c.record) c.record(f);
    ASSERT_EQ(f.rm.begin_capture_transaction(f.record, false, kInstalled), 0);
    if (c.result) c.result(f);
    bool released = false;
    try {
      // The callback stands for releasing the program's transaction. It must not run for a refused
      // result, because the capture then stays open.
      f.rm.adopt_capture_result(f.result, f.program_open, [&] { released = true; });
      ADD_FAILURE() << "adopted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(released);
    // The row that ends the lane changes the state itself, so the check is skipped for it.
    if (f.rm.reservation(1) == R::Active) f.expect_untouched();
  }
  // The same results in another order: each is its action's by owner ID.
  ClaimFixture g;
  ASSERT_EQ(g.rm.begin_capture_transaction(g.record, false, kInstalled), 0);
  // The results now come as IDs 1, 0 and 3, 2 against actions listed as 0, 1 and 2, 3.
  std::swap(g.result.private_owners[0], g.result.private_owners[1]);
  std::swap(g.result.shared_owners[0], g.result.shared_owners[1]);
  int releases = 0;
  EXPECT_EQ(g.rm.adopt_capture_result(g.result, true, [&] { ++releases; }), 1);
  // The program's transaction is released exactly once when the result is adopted.
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(g.rm.transaction_kind(), TransactionKind::None);
  for (std::uint32_t cell : {0u, 1u}) EXPECT_EQ(g.rm.private_owner(cell).state, OwnerState::Free);
  for (std::uint32_t slot : {0u, 1u}) EXPECT_EQ(g.rm.shared_publication(slot).state, OwnerState::Free);
  EXPECT_TRUE(g.rm.shared_publication(2).published);
  EXPECT_EQ(g.rm.statistics().private_owners_evicted, 2u);
  EXPECT_EQ(g.rm.statistics().shared_owners_evicted, 2u);
}

}  // namespace
}  // namespace drelix::runtime
