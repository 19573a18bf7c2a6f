/*
 * Takes a ResourceManager through an admission that evicts four owners, and checks how it adopts
 * the result a program reports. The fixture prepares the manager, a choice and results that fit
 * it. A case may edit the choice, then begins the transaction, edits the results and calls adopt.
 * A refused result throws std::logic_error and leaves the manager inside the same transaction; an
 * accepted one frees the evicted owners. Edits to the choice must come before begin_transaction,
 * because adoption compares the results with the actions it was given there.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "runtime/planning/resource_manager.h"
#include "runtime/planning/resource_manager_owners.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// Passed as the callback when a transaction begins. It returns zero, and the tests expect zero
// from the begin calls as well.
const auto kInstalledMaterialization = [] { return std::uint8_t{0}; };

using Report = void (*)(MaterializationResult&);

// An admission of lane 1 into cell 2 that evicts the retained
// continuations of cells 0 and 1 (owner IDs 0 and 1) and the publications
// of slots 0 and 1 (owner IDs 2 and 3), which lane 1 published earlier and
// no longer reads. The retained continuation of cell 3 and the publication
// of slot 2 may serve as its source.
struct AdmissionFixture {
  ResourceManager rm{2, 4, 3, true, 2, ContextCostProfile{}};
  ResourceChoice choice;
  std::vector<PressureOwnerResult> owners;
  std::vector<SharedOwnerResult> shared;
  // Handed to the manager at adoption; false stands for a program that no longer has its
  // transaction open, which is refused.
  bool program_open = true;
  bool published = true;    // the program's result: published, else aborted
  Report report = nullptr;  // edits the program's report before it is adopted

  // The steps depend on each other: lane 1 must be admitted before it can publish, the
  // publications must exist before their keys are read into the choice, and the lane must be
  // released before the choice can admit it again.
  AdmissionFixture() {
    testing::retain_root(rm, 0);
    testing::retain_root(rm, 1);
    testing::retain_root(rm, 3);
    testing::admit_root(rm, 1, 2);
    // Each round begins a capture and adopts its result at once, so no transaction is left open
    // when the next round starts or when a test begins its own.
    for (std::uint32_t slot : {0u, 1u, 2u}) {
      CaptureRecord record;
      record.lane = 1;
      record.shared_capture = true;
      record.shared_slot = slot;
      // An ASSERT macro cannot be used here because it returns from the function, which a
      // constructor does not allow.
      if (rm.begin_capture_transaction(record, false, kInstalledMaterialization) != 0) ADD_FAILURE();
      CaptureResult published;
      published.status = 1;
      // The argument differs for each slot, 16, 17 and 18, so that the three publications hold
      // different checkpoints.
      published.publication = SharedPublication{testing::shared_checkpoint(16 + slot), {slot, 1}};
      rm.adopt_capture_result(published, true, {});
    }
    // Frees lane 1 and cell 2, which the choice below uses again, and ends the lane's reads of its
    // publications. The cases rely on this when they expect a pin count of 0 on slot 2.
    rm.release_cancelled_lane(1);
    choice.lane = 1;
    choice.candidate_present = true;
    // Must equal the epoch that the tests pass to begin_transaction.
    choice.program_epoch = 7;
    choice.publication_cell = 2;
    choice.publication_order = 3;
    // Private and shared owners draw on one range of IDs, 0 and 1 here and 2 and 3 below, so an ID
    // alone identifies an action. The keys are read from the manager, so they match the owners it
    // holds at this moment.
    choice.private_actions = {{0, rm.private_owner_key(0), 1, {}, {}}, {1, rm.private_owner_key(1), 1, {}, {}}};
    choice.shared_actions = {{2, rm.shared_owner_key(0), 1, {rm.shared_publication(0).checkpoint.key}, {}},
                             {3, rm.shared_owner_key(1), 1, {rm.shared_publication(1).checkpoint.key}, {}}};
    // One result for each action, each reporting its eviction as committed. This is the acceptable
    // state that the cases then spoil in one place.
    owners = {{0, 1, true, {}}, {1, 1, true, {}}};
    shared = {{2, 1, true, std::nullopt}, {3, 1, true, std::nullopt}};
  }
  // The admission forks the continuation of cell 3, takes it over (into
  // its own cell), or forks the publication of slot 2.
  void fork() { choice.private_source = rm.private_owner_key(3); }
  // Starts from the same source as a fork. In addition the new continuation is published into the
  // source's own cell, 3 instead of 2, so the source does not survive a successful admission.
  void take_over() {
    fork();
    choice.in_place = true;
    choice.publication_cell = 3;
  }
  void fork_shared() { choice.shared_source = rm.shared_owner_key(2); }
  // Needs an open transaction in the manager. The report edit runs last, on a finished result, so
  // it can override anything that was filled in from the owner lists.
  std::optional<std::uint32_t> adopt(bool published = true) {
    MaterializationResult result = testing::reported(rm, published, owners, shared);
    if (report) report(result);
    return rm.adopt_materialization_result(result, program_open);
  }
};

// Every refusal of a materialization result that a Program can cause, one
// row per message, comes before anything is applied; results are matched
// to their actions by owner ID, in any order.
TEST(MaterializationAdoption, EachRefusalComesBeforeAnythingIsApplied) {
  using Edit = void (*)(AdmissionFixture&);
  struct Case {
    const char* name;
    Edit choice;  // before the transaction begins
    Edit result;  // before it is adopted
    const char* message;
  };
  // Where the choice itself repeats an ID, the result is edited to match, so that the refusal
  // concerns the actions and not a mismatch between the lists. With the choice intact, a repeated
  // result ID and an ID that belongs to no action get the same kind of message. A published result
  // must have committed each selected eviction, and it must carry an activation, which an aborted
  // one must not.
  const Case cases[] = {
      {"the program's transaction already released", nullptr, [](AdmissionFixture& f) { f.program_open = false; },
       "materialization result has no logical transaction"},
      {"a result short", nullptr, [](AdmissionFixture& f) { f.shared.pop_back(); },
       "materialization result is not action aligned"},
      {"two private actions, one ID", [](AdmissionFixture& f) { f.choice.private_actions[1].owner_id = 0; },
       [](AdmissionFixture& f) { f.owners[1].owner_id = 0; }, "materialization private claim manifest is not unique"},
      {"a shared action with a private ID", [](AdmissionFixture& f) { f.choice.shared_actions[0].owner_id = 1; },
       [](AdmissionFixture& f) { f.shared[0].owner_id = 1; }, "materialization owner ID changes kind"},
      {"two shared actions, one ID", [](AdmissionFixture& f) { f.choice.shared_actions[1].owner_id = 2; },
       [](AdmissionFixture& f) { f.shared[1].owner_id = 2; }, "materialization shared claim manifest is not unique"},
      {"two results for one private action", nullptr, [](AdmissionFixture& f) { f.owners[1].owner_id = 0; },
       "materialization private result ID is not unique"},
      {"a shared result for no action", nullptr, [](AdmissionFixture& f) { f.shared[1].owner_id = 9; },
       "materialization shared result ID is not unique"},
      {"published with a private owner kept", nullptr, [](AdmissionFixture& f) { f.owners[0] = {0, 0, false, {}}; },
       "selected private pressure action was not committed"},
      {"published with a publication kept", nullptr,
       [](AdmissionFixture& f) { f.shared[1] = {3, 0, false, std::nullopt}; },
       "selected shared pressure action was not committed"},
      {"still running", nullptr, [](AdmissionFixture& f) { f.report = [](MaterializationResult& r) { r.status = 0; }; },
       "terminal materialization result is marked in progress"},
      {"an unknown status", nullptr,
       [](AdmissionFixture& f) { f.report = [](MaterializationResult& r) { r.status = 3; }; },
       "materialization terminal status is invalid"},
      {"published without an activation", nullptr,
       [](AdmissionFixture& f) { f.report = [](MaterializationResult& r) { r.activation = false; }; },
       "materialization terminal status is invalid"},
      {"aborted with an activation", nullptr,
       [](AdmissionFixture& f) {
         // adopt receives this flag after the edit has run, so the result is built as an aborted
         // one before the line below adds an activation to it.
         f.published = false;
         f.report = [](MaterializationResult& r) { r.activation = true; };
       },
       "materialization terminal status is invalid"},
      {"a forked source unreported", [](AdmissionFixture& f) { f.fork(); },
       [](AdmissionFixture& f) { f.report = [](MaterializationResult& r) { r.private_source.reset(); }; },
       "materialization private source result is invalid"},
      {"a forked source reported taken over", [](AdmissionFixture& f) { f.fork(); },
       [](AdmissionFixture& f) { f.report = [](MaterializationResult& r) { r.private_source->in_place = true; }; },
       "materialization private source result is invalid"},
      {"a published take-over reporting its source kept", [](AdmissionFixture& f) { f.take_over(); },
       [](AdmissionFixture& f) { f.report = [](MaterializationResult& r) { r.private_source->in_place = false; }; },
       "materialization private source result is invalid"},
      {"an aborted take-over reporting its source taken", [](AdmissionFixture& f) { f.take_over(); },
       [](AdmissionFixture& f) {
         // An aborted admission takes nothing over, so the source must be reported as kept even
         // though the choice asked for a take-over. For a published take-over the opposite holds.
         f.published = false;
         f.report = [](MaterializationResult& r) { r.private_source->in_place = true; };
       },
       "materialization private source result is invalid"},
      {"a taken-over source with checkpoints", [](AdmissionFixture& f) { f.take_over(); },
       [](AdmissionFixture& f) {
         // The summary is well formed, but a source that was taken over has nothing left to
         // describe. A forked source lives on and does need a valid summary, as the next case
         // shows.
         f.report = [](MaterializationResult& r) { r.private_source->summary = testing::continuation(32); };
       },
       "materialization private source result is invalid"},
      {"a forked source with malformed checkpoints", [](AdmissionFixture& f) { f.fork(); },
       [](AdmissionFixture& f) {
         f.report = [](MaterializationResult& r) { r.private_source->summary = q::ContinuationSummary{}; };
       },
       "materialization private source result is invalid"},
      {"a root admission reporting a private source", nullptr,
       [](AdmissionFixture& f) { f.report = [](MaterializationResult& r) { r.private_source.emplace(); }; },
       "root materialization returned a private source result"},
      {"a shared source unreported", [](AdmissionFixture& f) { f.fork_shared(); },
       [](AdmissionFixture& f) { f.report = [](MaterializationResult& r) { r.shared_source.reset(); }; },
       "materialization shared source result is invalid"},
      {"a shared source holding another checkpoint", [](AdmissionFixture& f) { f.fork_shared(); },
       [](AdmissionFixture& f) {
         // A valid checkpoint, but slot 2 was published with the one made from 18. Forking reads a
         // publication and must not change what it holds.
         f.report = [](MaterializationResult& r) { r.shared_source->checkpoint = testing::shared_checkpoint(40); };
       },
       "materialization shared source summary is invalid"},
      {"a shared source holding a malformed checkpoint", [](AdmissionFixture& f) { f.fork_shared(); },
       [](AdmissionFixture& f) { f.report = [](MaterializationResult& r) { r.shared_source->checkpoint.shared = false; }; },
       "materialization shared source summary is invalid"},
      {"a published shared source not pinned by its new lane", [](AdmissionFixture& f) { f.fork_shared(); },
       [](AdmissionFixture& f) { f.report = [](MaterializationResult& r) { r.shared_source->pin_count = 0; }; },
       "materialization shared source summary is invalid"},
      {"an aborted shared source still pinned by its lane", [](AdmissionFixture& f) { f.fork_shared(); },
       [](AdmissionFixture& f) {
         // After an abort there is no new lane to read the publication, so its pin count must be
         // back at 0. After publishing it must be 1, which the case before this one violates.
         f.published = false;
         f.report = [](MaterializationResult& r) { r.shared_source->pin_count = 1; };
       },
       "materialization shared source summary is invalid"},
      {"a root admission reporting a shared source", nullptr,
       [](AdmissionFixture& f) {
         f.report = [](MaterializationResult& r) { r.shared_source = q::SharedPrefixSummary{}; };
       },
       "materialization returned an unexpected shared source result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each row, since a refusal leaves the old one in the middle of its
    // transaction.
    AdmissionFixture f;
    if (c.choice) c.choice(f);
    // Beginning succeeds in each row, also where the choice repeats an owner ID; such faults come
    // to light at adoption.
    ASSERT_EQ(f.rm.begin_transaction(f.choice, 7, false, kInstalledMaterialization, false), 0);
    if (c.result) c.result(f);
    try {
      f.adopt(f.published);
      ADD_FAILURE() << "adopted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // From here on the state must be what begin_transaction left: the transaction open, the four
    // selected owners held but not freed, the lane reserved and no eviction counted.
    EXPECT_EQ(f.rm.transaction_kind(), TransactionKind::Materialization);
    for (std::uint32_t cell : {0u, 1u}) EXPECT_EQ(f.rm.private_owner(cell).state, OwnerState::Held);
    for (std::uint32_t slot : {0u, 1u}) EXPECT_EQ(f.rm.shared_publication(slot).state, OwnerState::Held);
    EXPECT_EQ(f.rm.reservation(1), LaneReservation::Reserved);
    EXPECT_EQ(f.rm.statistics().private_owners_evicted, 0u);
    // Beginning holds cell 3 just when it is the private source; in the other rows it stays live.
    // Likewise slot 2 has a pin just when it is the shared source, and a refusal does not take
    // that pin away.
    EXPECT_EQ(f.rm.private_owner(3).state, f.choice.private_source ? OwnerState::Held : OwnerState::Live);
    EXPECT_EQ(f.rm.shared_publication(2).pin_count, f.choice.shared_source ? 1u : 0u);
  }
  AdmissionFixture g;
  ASSERT_EQ(g.rm.begin_transaction(g.choice, 7, false, kInstalledMaterialization, false), 0);
  // Both lists are in the reverse order of their actions. Pairing by position would match owner 1
  // with the action for owner 0; pairing by ID accepts them.
  g.owners = {{1, 1, true, {}}, {0, 1, true, {}}};
  g.shared = {{3, 1, true, std::nullopt}, {2, 1, true, std::nullopt}};
  EXPECT_EQ(g.adopt(), 1u);
  for (std::uint32_t cell : {0u, 1u}) EXPECT_EQ(g.rm.private_owner(cell).state, OwnerState::Free);
  for (std::uint32_t slot : {0u, 1u}) EXPECT_EQ(g.rm.shared_publication(slot).state, OwnerState::Free);
  // Evictions are counted at adoption, separately for each kind of owner: two continuations here
  // and two publications below.
  EXPECT_EQ(g.rm.statistics().private_owners_evicted, 2u);
  EXPECT_EQ(g.rm.statistics().shared_owners_evicted, 2u);
}

}  // namespace
}  // namespace drelix::runtime
