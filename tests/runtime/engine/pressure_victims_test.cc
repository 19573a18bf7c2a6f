/*
 * Checks how pressure on cached owners is accounted for, from the verdicts on single checkpoints
 * to the adoption of an action's outcome. The first two tests call plain functions: one turns
 * verdicts into a list of victims, the other compares an owner's checkpoints before and after its
 * drops. The last two hold an owner in a ResourceManager, build a result for the held action and
 * let the manager adopt or refuse it. Refusals are std::logic_error, and the tables pin their
 * texts, so rewording a message breaks these tests.
 */
#include "runtime/engine/pressure_victims.h"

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

TEST(PressureVictims, VerdictsNameEveryCheckpointOnceAndAgreeWithTheAction) {
  struct Case {
    const char* name;
    bool whole;
    std::uint32_t victim_count;
    // A verdict is the owner's number, the checkpoint's key and 1 for kept or 0 for dropped. The
    // calls below ask about owner 2.
    std::vector<CheckpointVerdict> verdicts;
    std::vector<q::CheckpointKey> victims;  // expected
    const char* error;                      // expected instead
  };
  // Three things must agree: the keys, the number of drops and the kind of action. In the anchor
  // row, owner 2 has three verdicts with one 0, which matches a victim_count of 1; the verdicts of
  // owners 1 and 3 on the same keys do not count. A matching count is not enough: a lesser action
  // with 3 drops out of 3 is refused, since dropping all is left to whole eviction.
  const Case cases[] = {
      {"whole eviction", true, 3, {{2, kEndpoint, 0}, {2, kRewrite, 0}, {2, kAnchor, 0}},
       {kEndpoint, kRewrite, kAnchor}, nullptr},
      {"anchor dropped, other owners' verdicts ignored", false, 1,
       {{1, kEndpoint, 0}, {2, kEndpoint, 1}, {2, kAnchor, 0}, {3, kAnchor, 1}, {2, kRewrite, 1}}, {kAnchor},
       nullptr},
      {"a move keeps all", false, 0, {{2, kEndpoint, 1}, {2, kRewrite, 1}, {2, kAnchor, 1}}, {}, nullptr},
      {"unknown key", false, 0,
       {{2, kEndpoint, 1}, {2, kRewrite, 1}, {2, kAnchor, 1}, {2, q::CheckpointKey{4, 32, 2}, 1}}, {},
       "selected checkpoint outcome is unknown or duplicated"},
      {"one key twice, agreeing", false, 0, {{2, kEndpoint, 1}, {2, kRewrite, 1}, {2, kRewrite, 1}}, {},
       "selected checkpoint outcome is unknown or duplicated"},
      {"a checkpoint without verdict", false, 1, {{2, kEndpoint, 1}, {2, kAnchor, 0}}, {},
       "selected checkpoint outcome is incomplete"},
      {"other number of drops", false, 1, {{2, kEndpoint, 0}, {2, kRewrite, 1}, {2, kAnchor, 0}}, {},
       "selected checkpoint outcome is incomplete"},
      {"whole eviction keeping one", true, 2, {{2, kEndpoint, 0}, {2, kRewrite, 1}, {2, kAnchor, 0}}, {},
       "selected checkpoint outcome is incomplete"},
      {"a lesser action dropping all", false, 3, {{2, kEndpoint, 0}, {2, kRewrite, 0}, {2, kAnchor, 0}}, {},
       "selected checkpoint outcome is incomplete"},
      {"no verdicts", true, 3, {}, {}, "selected checkpoint outcome is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted rows run outside the try block, so an unexpected exception reaches gtest and fails
    // the test with its own message.
    if (c.error == nullptr) {
      EXPECT_EQ(checkpoint_victims(2, c.whole, c.victim_count, c.verdicts, three_checkpoints()), c.victims);
      continue;
    }
    try {
      checkpoint_victims(2, c.whole, c.victim_count, c.verdicts, three_checkpoints());
      // Reached when nothing was thrown. ADD_FAILURE records the failure without throwing, so the
      // handler below does not see it.
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // An owner without checkpoints has nothing a verdict may name.
  const CheckpointVerdict stray{2, kEndpoint, 0};
  // The key exists in three_checkpoints() but not in this empty summary, so it counts as unknown
  // here.
  EXPECT_THROW(checkpoint_victims(2, false, 0, std::span(&stray, 1), q::ContinuationSummary{}),
               std::logic_error);
}

// What a kept owner holds after its committed action must be what it held
// less the plan's drops.
TEST(PressureVictims, AKeptOwnerGivesUpExactlyItsPlannedDrops) {
  const q::ContinuationSummary before = three_checkpoints();
  q::ContinuationSummary without_anchor = before;
  without_anchor.long_anchors.clear();
  q::ContinuationSummary without_rewrite = before;
  without_rewrite.rewrite.reset();
  q::ContinuationSummary with_new = before;
  // The added entry copies the endpoint, so the new key set on the next line is what makes it a
  // checkpoint the owner did not hold before.
  with_new.long_anchors.push_back(without_anchor.endpoint.value());
  with_new.long_anchors.back().key = q::CheckpointKey{4, 40, 2};
  struct Case {
    const char* name;
    const q::ContinuationSummary* after;
    std::vector<q::CheckpointKey> victims;
    bool covers;
  };
  // Both directions are refused: holding less than planned and holding more. The victim list must
  // also be free of repeats, as {kAnchor, kAnchor} fails although the anchor is indeed gone.
  const Case cases[] = {
      {"nothing dropped", &before, {}, true},
      {"the planned anchor dropped", &without_anchor, {kAnchor}, true},
      {"another checkpoint dropped", &without_rewrite, {kAnchor}, false},
      {"a drop the plan did not make", &without_anchor, {}, false},
      {"a planned drop still held", &before, {kAnchor}, false},
      {"the victim listed twice", &without_anchor, {kAnchor, kAnchor}, false},
      {"a checkpoint it did not hold", &with_new, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q::covers(before, c.after, 0, c.victims), c.covers);
  }
}

// What the Program reports of a victim is checked before anything is
// applied: a committed owner that stays holds what it held less its planned
// drops, and one whose action was not committed lost nothing.
TEST(PressureVictims, AnOutcomeIsCheckedBeforeItIsAdopted) {
  const q::ContinuationSummary before = three_checkpoints();
  q::ContinuationSummary without_anchor = before;
  without_anchor.long_anchors.clear();
  const std::vector<q::CheckpointKey> anchor = {kAnchor};
  // Each text belongs to one kind of refusal: a committed action whose result is not the planned
  // one, an uncommitted action that lost checkpoints, and an uncommitted action that claims a
  // release.
  const char* const differs = "private owner outcome differs from the selected target";
  const char* const changed = "uncommitted private pressure action changed checkpoints";
  const char* const malformed = "private eviction result is malformed";
  struct Case {
    const char* name;
    bool committed;
    bool released;
    const q::ContinuationSummary* after;
    std::vector<q::CheckpointKey> victims;  // of a lesser action
    const char* error;                      // none: accepted
  };
  // A missing summary is judged by the flags. It is accepted with a committed release and with an
  // uncommitted action, but refused when the owner stays after a commit, because its drops could
  // not be checked.
  const Case cases[] = {
      {"committed drop", true, false, &without_anchor, anchor, nullptr},
      {"committed release", true, true, nullptr, {}, nullptr},
      {"committed move, no summary", true, false, nullptr, {}, differs},
      {"committed move, all still held", true, false, &before, {}, nullptr},
      {"committed, the drop not made", true, false, &before, anchor, differs},
      {"uncommitted, nothing reported", false, false, nullptr, anchor, nullptr},
      {"uncommitted, all still held", false, false, &before, anchor, nullptr},
      {"uncommitted, yet released", false, true, nullptr, {}, malformed},
      {"uncommitted, a checkpoint gone", false, false, &without_anchor, anchor, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each row keeps an owner held or adopted in one row from affecting the
    // next.
    ResourceManager rm(1, 2, 1, true, 1, ContextCostProfile{});
    const PressureActionChoice action = testing::hold_private_owner(rm, {0, {}, 0, c.victims, before});
    // A null pointer in the table becomes an empty optional, meaning that the result reports no
    // checkpoints.
    std::optional<q::ContinuationSummary> after;
    if (c.after != nullptr) after = *c.after;
    try {
      rm.adopt_private_action(action, false, private_action_result(action, c.committed, c.released, after));
      // Runs when the adoption went through, so a row that names an error fails here.
      EXPECT_EQ(c.error, nullptr);
    } catch (const std::logic_error& e) {
      // ASSERT_NE leaves the test when an accepted row throws, and prints the unexpected text. It
      // comes first so that the comparison below has an expected string.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// The same for a shared victim: one whose action was not committed still
// holds its checkpoint and was not released; one that stays after its
// committed action still holds it.
TEST(PressureVictims, ASharedOutcomeIsCheckedBeforeItIsAdopted) {
  const q::CheckpointSummary before = testing::shared_checkpoint(100);
  // Differs from the original in residency alone. Its row is accepted, so a change of residency
  // must not count as a change of checkpoint identity.
  q::CheckpointSummary moved = before;
  moved.residency = 1;
  const q::CheckpointSummary other = testing::shared_checkpoint(64);
  const char* const differs = "shared owner outcome differs from the selected target";
  const char* const changed = "uncommitted shared pressure action changed checkpoint identity";
  struct Case {
    const char* name;
    bool committed;
    bool released;
    const q::CheckpointSummary* after;
    const char* error;  // none: accepted
  };
  // The same checkpoint at 64 instead of 100 is refused in both states, but with different texts:
  // after a commit it differs from the target, without one it is a changed identity. An empty
  // report passes without a commit and fails for an owner that stays after one.
  const Case cases[] = {
      {"committed release", true, true, nullptr, nullptr},
      {"committed move", true, false, &moved, nullptr},
      {"committed, kept without its checkpoint", true, false, nullptr, differs},
      {"committed, another checkpoint", true, false, &other, differs},
      {"uncommitted, as it was", false, false, &before, nullptr},
      {"uncommitted, yet released", false, true, nullptr, "shared eviction result is malformed"},
      {"uncommitted, nothing reported", false, false, nullptr, nullptr},
      {"uncommitted, another checkpoint", false, false, &other, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceManager rm(1, 2, 1, true, 1, ContextCostProfile{});
    // A move that may fall back to a whole release.
    const PressureActionChoice action = testing::hold_shared_owner(rm, before, {0, {}, 0, {}, {}});
    std::optional<q::CheckpointSummary> after;
    if (c.after != nullptr) after = *c.after;
    try {
      // The result is built from the action that the manager holds, so the rows vary the reported
      // outcome and not the action it answers.
      rm.adopt_shared_action(action, false, shared_action_result(action, c.committed, c.released, after));
      EXPECT_EQ(c.error, nullptr);
    } catch (const std::logic_error& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace drelix::runtime
