// The owner targets of pressure planning apart from any Program: the goal
// lists a need gives each owner kind, and the isolation and composition of
// an option's actions with a checkpoint-drop option (pressure_victim_test.cc
// has a retained continuation's options).
#include "models/qwen3_5/program/planning/pressure_owner_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_message.h"

namespace drelix::models::qwen3_5 {
namespace {

using runtime::PressureOwnerTarget;
using test_errors::error_of;

// The page goal without a bound. Where Main or Backend pages are needed, the list ends with this
// value in the page field; Host KV bytes, a 64-bit count, end theirs with UINT64_MAX.
constexpr std::uint32_t kAll = UINT32_MAX;

// The lists are compared element by element, so the order of the goals counts as much as their
// values. An empty need must give an empty list, not one goal of zeros.
TEST(PressureOwnerTargets, GoalListsFollowTheNeed) {
  struct Case {
    const char* name;
    // The six positions are lanes, StateImages, Main pages, Backend pages, Host StateImages and
    // Host KV bytes.
    ContextResources need;
    std::vector<ContextResources> private_goals;
    // Shared owners also get goals of a single image: a need of 2 StateImages lists 2 and then 1,
    // where a private owner has 2 alone. For 2 Host StateImages the shared list has only 1, placed
    // after the bounded Backend goal.
    std::vector<ContextResources> shared_goals;
  };
  const std::vector<Case> cases = {
      {"nothing needed", {}, {}, {}},
      {"Main pages: the whole need is the Main goal, listed once",
       {0, 0, 3, 0, 0, 0},
       {{0, 0, 3, 0, 0, 0}, {0, 0, kAll, 0, 0, 0}},
       {{0, 0, 3, 0, 0, 0}, {0, 0, kAll, 0, 0, 0}}},
      {"a lane only: its one goal asks for a lane",
       {1, 0, 0, 0, 0, 0},
       {{1, 0, 0, 0, 0, 0}},
       {{1, 0, 0, 0, 0, 0}}},
      {"StateImages and Host KV bytes",
       {0, 2, 0, 0, 0, 100},
       {{0, 2, 0, 0, 0, 100}, {0, 2, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 100}, {0, 0, 0, 0, 0, UINT64_MAX}},
       {{0, 2, 0, 0, 0, 100},
        {0, 2, 0, 0, 0, 0},
        {0, 1, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 100},
        {0, 0, 0, 0, 0, UINT64_MAX}}},
      {"Host StateImages and Backend pages",
       {0, 0, 0, 4, 2, 0},
       {{0, 0, 0, 4, 2, 0}, {0, 0, 0, 0, 2, 0}, {0, 0, 0, 4, 0, 0}, {0, 0, 0, kAll, 0, 0}},
       {{0, 0, 0, 4, 2, 0}, {0, 0, 0, 4, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, kAll, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(private_pressure_goals(c.need), c.private_goals);
    EXPECT_EQ(shared_pressure_goals(c.need), c.shared_goals);
  }
}

TEST(PressureOwnerTargets, IsolationAndCompositionKeepTheirShapes) {
  PressureOwnerTarget drops;
  drops.checkpoint_drops = {{4, 64, 1}};
  // What the drops free stands both in the total and in its own share, so that the share can still
  // be told apart once actions add to the total.
  drops.freed = drops.drop_freed = {0, 1, 0, 0, 0, 0};
  drops.checkpoint_inventory = 1;
  drops.owner_key = 77;
  PressureOwnerTarget acts;
  acts.main_kv_actions = {{3, 2, PressureKvKind::EvictDevice}};
  acts.freed = {0, 0, 2, 0, 0, 0};

  EXPECT_EQ(isolate_pressure_target(PressureOwnerTarget{}).owner_key, 0x5052495641544550ull);
  PressureOwnerTarget shared_empty;
  shared_empty.shared_owner = 1;
  EXPECT_EQ(isolate_pressure_target(shared_empty).owner_key, 0x5348415245445052ull);
  // Isolating a composed option gives back the actions alone.
  const PressureOwnerTarget isolated = isolate_pressure_target(acts);
  const PressureOwnerTarget composed = compose_pressure_targets(drops, isolated);
  EXPECT_EQ(composed.checkpoint_drops, drops.checkpoint_drops);
  EXPECT_EQ(composed.main_kv_actions, acts.main_kv_actions);
  EXPECT_EQ(composed.freed, (ContextResources{0, 1, 2, 0, 0, 0}));
  EXPECT_EQ(composed.drop_freed, drops.drop_freed);
  EXPECT_EQ(composed.checkpoint_inventory, 1u);
  // The composed total of 1 StateImage and 2 Main pages must come back as the 2 pages alone, with
  // the drop list and its share gone.
  EXPECT_TRUE(isolate_pressure_target(composed) == isolated);

  // The list starts empty, so the first add can be turned away only by comparison with the base
  // passed as pointer.
  std::vector<PressureOwnerTarget> list;
  add_pressure_option(&drops, list, drops);  // equal to its base
  add_pressure_option(&drops, list, composed);
  add_pressure_option(&drops, list, composed);  // already listed
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0] == composed);

  // Each variant departs from a pair that composed above, so a refusal points to the one property
  // changed.
  PressureOwnerTarget whole = drops;
  whole.whole_owner = 1;
  PressureOwnerTarget with_drops = isolated;
  with_drops.checkpoint_drops = {{0, 10, 0}};
  PressureOwnerTarget shared = isolated;
  shared.shared_owner = 1;
  struct Case {
    const char* name;
    // References, not copies: the targets must outlive the table.
    const PressureOwnerTarget& c;
    const PressureOwnerTarget& i;
  };
  const Case cases[] = {
      {"the drop option evicts its owner whole", whole, isolated},
      {"the drop option drops nothing", isolated, isolated},
      {"the drop option has actions", composed, isolated},
      {"the isolated option drops checkpoints", drops, with_drops},
      {"the owner kinds differ", drops, shared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { compose_pressure_targets(c.c, c.i); }),
              "pressure owner target composition is structurally invalid");
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
