/*
 * Checks the two points where a capture plan's choice of checkpoints to drop meets an owner's
 * actual state. capture_checkpoint_victims turns per-checkpoint verdicts into the keys one owner
 * gives up, and adopt_private_action later compares what a private owner still holds with the
 * action chosen for it. Both tests walk a table of cases built from the summary that
 * three_checkpoints() returns, and a disagreement must surface as a std::logic_error with an exact
 * message.
 */
#include "runtime/engine/capture_victims.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "runtime/engine/action_results.h"
#include "runtime/engine/victim_checkpoints.h"
#include "runtime/planning/resource_manager_owners.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

using testing::kAnchor;
using testing::kEndpoint;
using testing::kRewrite;
using testing::three_checkpoints;
const q::CheckpointKey kPublished{3, 48, 0};

// A capture plan's verdicts against the action it chose for each owner: a
// private continuation (owner 2) released whole or dropping its anchor, and
// a shared publication (owner 5) that can only go whole.
TEST(CaptureVictims, VerdictsMustAgreeWithTheCapturePlansActions) {
  // The private cases point at this summary, so it has to outlive the table.
  const q::ContinuationSummary held = three_checkpoints();
  struct Case {
    const char* name;
    CaptureActingOwner owner;
    std::vector<CaptureCheckpointVerdict> verdicts;
    std::vector<q::CheckpointKey> victims;  // expected
    const char* error;                      // expected instead
  };
  // The last number of a verdict is 0 for a checkpoint that is dropped and 1 for one that is kept.
  // A whole release wants 0 for all of the owner's checkpoints and then yields an empty victim
  // list, since no checkpoint is given up singly.
  const std::vector<CaptureCheckpointVerdict> all_dropped = {
      {2, kEndpoint, 0}, {2, kRewrite, 0}, {2, kAnchor, 0}};
  // Verdicts of both owners share one list, and each owner is judged by its own entries only.
  // Owner 2 keeps its endpoint and rewrite and loses its anchor, giving {kAnchor}; owner 5 finds
  // its single entry dropped, which agrees with going whole.
  const std::vector<CaptureCheckpointVerdict> anchor_dropped = {
      {2, kEndpoint, 1}, {5, kPublished, 0}, {2, kRewrite, 1}, {2, kAnchor, 0}};
  const Case cases[] = {
      {"private released whole", {2, true, 0, &held, std::nullopt}, all_dropped, {}, nullptr},
      {"private drops its anchor", {2, false, 1, &held, std::nullopt}, anchor_dropped, {kAnchor}, nullptr},
      {"verdicts drop what the action keeps",
       {2, false, 0, &held, std::nullopt},
       anchor_dropped,
       {},
       "selected checkpoint outcome is incomplete"},
      {"a whole release keeping one",
       {2, true, 0, &held, std::nullopt},
       anchor_dropped,
       {},
       "selected checkpoint outcome is incomplete"},
      {"private without its record",
       {2, true, 0, nullptr, std::nullopt},
       all_dropped,
       {},
       "selected pressure outcome has no logical owner record"},
      {"shared released whole", {5, true, 0, nullptr, kPublished}, anchor_dropped, {}, nullptr},
      {"shared kept by its verdict",
       {5, true, 0, nullptr, kPublished},
       {{5, kPublished, 1}},
       {},
       "selected checkpoint outcome is incomplete"},
      {"shared verdict on another checkpoint",
       {5, true, 0, nullptr, kPublished},
       {{5, kRewrite, 0}},
       {},
       "selected checkpoint outcome is unknown or duplicated"},
      {"shared without a verdict",
       {5, true, 0, nullptr, kPublished},
       all_dropped,
       {},
       "selected checkpoint outcome is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_EQ(capture_checkpoint_victims(c.owner, c.verdicts), c.victims);
      continue;
    }
    // A call that returns normally reaches ADD_FAILURE, which records the failure without
    // throwing, so the catch below sees only the function's own error.
    try {
      capture_checkpoint_victims(c.owner, c.verdicts);
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// At adoption a kept owner's summary must show exactly the drops the plan
// chose for it (here its anchor); a released owner has none, and an
// uncommitted one holds what it held.
TEST(CaptureVictims, AnOwnerThatStaysMustHaveGivenUpExactlyItsPlannedCheckpoints) {
  const q::ContinuationSummary held = three_checkpoints();
  // Each summary is cut from the one before: without_anchor matches the plan, while endpoint_only
  // has lost one checkpoint more than planned.
  q::ContinuationSummary without_anchor = held;
  without_anchor.long_anchors.clear();
  q::ContinuationSummary endpoint_only = without_anchor;
  endpoint_only.rewrite.reset();
  struct Case {
    const char* name;
    bool committed;
    bool released;
    std::optional<q::ContinuationSummary> after;
    bool refused;
  };
  const Case cases[] = {
      {"dropped its anchor", true, false, without_anchor, false},
      {"kept the anchor it was to drop", true, false, held, true},
      {"lost its rewrite checkpoint as well", true, false, endpoint_only, true},
      {"released whole", true, true, std::nullopt, false},
      {"not committed", false, false, held, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager per case keeps the owner held by one case, or a refused adoption, from
    // affecting the next.
    ResourceManager rm(1, 2, 1, true, 1, ContextCostProfile{});
    // The plan is the same in all cases, dropping kAnchor out of held; only the reported result
    // varies.
    const PressureActionChoice action = testing::hold_private_owner(rm, {0, {}, 0, {kAnchor}, held});
    const PressureOwnerResult result = private_action_result(action, c.committed, c.released, c.after);
    if (!c.refused) {
      EXPECT_NO_THROW(rm.adopt_private_action(action, false, result));
      continue;
    }
    try {
      rm.adopt_private_action(action, false, result);
      ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
      // Dropping too little and dropping too much are refused with the same message.
      EXPECT_EQ(std::string(e.what()), "private owner outcome differs from the selected target");
    }
  }
}

}  // namespace
}  // namespace drelix::runtime
