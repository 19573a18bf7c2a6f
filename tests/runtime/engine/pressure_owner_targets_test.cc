/*
 * Pins down, against literal tables, the goals that pressure options are sized by and the 64-bit
 * keys that tell those options apart. The first test gives one need per row to the private or the
 * shared goal function and compares the whole returned list. The second lets the key functions
 * fold small actions and drop keys and compares the results with fixed constants, so a changed
 * seed, tag or fold order shows up here.
 */
#include "runtime/engine/pressure_owner_targets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/engine/pressure_owner_variants.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using R = q::ContextResources;

constexpr std::uint32_t kAll = UINT32_MAX;
// The last field counts bytes and is 64 bits wide, so it has its own unlimited goal. A need
// already at this value equals both its exact and its unlimited goal, hence the row that expects
// one goal.
constexpr std::uint64_t kAllBytes = UINT64_MAX;

// The goals an owner's options are sized by, in order, for needs of one or
// several kinds; repeats are listed once and a need of nothing has none.
TEST(PressureOwnerGoals, EachNeedGivesItsGoalsInOrderOnce) {
  struct Case {
    const char* name;
    bool shared;
    R need;
    std::vector<R> goals;
  };
  // The whole need comes first, then goals of fewer fields, with an exact count before its
  // unlimited one. A lane gets no goal of its own. For 2 StateImages a private owner has a goal of
  // 2, a shared owner a goal of 1.
  const Case cases[] = {
      {"nothing needed", false, {}, {}},
      {"Main pages only: the whole need is the Main goal", false, {0, 0, 3, 0, 0, 0},
       {{0, 0, 3, 0, 0, 0}, {0, 0, kAll, 0, 0, 0}}},
      {"a lane only", false, {1, 0, 0, 0, 0, 0}, {{1, 0, 0, 0, 0, 0}}},
      {"every kind", false, {1, 2, 3, 4, 5, 6},
       {{1, 2, 3, 4, 5, 6}, {0, 2, 0, 0, 0, 0}, {0, 0, 0, 0, 5, 0}, {0, 0, 3, 0, 0, 0}, {0, 0, kAll, 0, 0, 0},
        {0, 0, 0, 4, 0, 0}, {0, 0, 0, kAll, 0, 0}, {0, 0, 0, 0, 0, 6}, {0, 0, 0, 0, 0, kAllBytes}}},
      {"Host KV bytes of no limit: one goal", false, {0, 0, 0, 0, 0, kAllBytes}, {{0, 0, 0, 0, 0, kAllBytes}}},
      {"shared, nothing needed", true, {}, {}},
      {"shared, StateImages and Main pages", true, {0, 2, 3, 0, 0, 0},
       {{0, 2, 3, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 0}, {0, 0, kAll, 0, 0, 0}}},
      {"shared, Device and Host fields", true, {0, 0, 2, 0, 1, 64},
       {{0, 0, 2, 0, 1, 64}, {0, 0, 2, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, kAll, 0, 0, 0},
        {0, 0, 0, 0, 0, 64}, {0, 0, 0, 0, 0, kAllBytes}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Vector equality also covers order and length, so a goal out of turn or a repeat fails the
    // row.
    EXPECT_EQ(c.shared ? shared_owner_goals(c.need) : private_owner_goals(c.need), c.goals);
  }
}

// Keys of known options, worked out separately: the goal fold with each
// owner's seed, multiplier and plane tags, drop keys and their composition.
TEST(PressureOwnerGoals, OptionKeysOfKnownOptions) {
  using q::PressureKvAction;
  using q::PressureKvKind;
  // These are named objects because the one-element spans below take their addresses and do not
  // own them.
  const PressureKvAction main_move{3, 2, PressureKvKind::MoveToHost};
  const PressureKvAction backend_release{0, 1, PressureKvKind::ReleaseHost};
  const PressureKvAction top_move{5, 1, PressureKvKind::MoveToHost};
  const std::uint8_t endpoint_move = 2;
  const std::uint8_t shared_move = 8;
  const q::CheckpointKey anchor{4, 16, 0};
  const std::vector<q::CheckpointKey> two{{4, 48, 1}, {0, 120, 0}};
  struct Case {
    const char* name;
    std::uint64_t key;
    std::uint64_t expected;
  };
  // The last row compares two calls instead of a constant: without drops, the private key must
  // equal the goal key of the same Main move.
  const Case cases[] = {
      {"private, no actions", goal_option_key(false, {}, {}, {}), 0x14650fb0739d0383ull},
      {"private, a state move and a Main move",
       goal_option_key(false, std::span(&endpoint_move, 1), std::span(&main_move, 1), {}), 0x94ab610faf9ee6b8ull},
      {"shared, a Main move", goal_option_key(true, {}, std::span(&main_move, 1), {}), 0x647b28c7679af148ull},
      {"shared, a Backend release", goal_option_key(true, {}, {}, std::span(&backend_release, 1)),
       0x5e0077f0635faaf8ull},
      {"shared, an image move with Main and Backend actions",
       goal_option_key(true, std::span(&shared_move, 1), std::span(&main_move, 1), std::span(&backend_release, 1)),
       0xd9c8f27c2fcb5b85ull},
      {"a drop alone", private_option_key(std::span(&anchor, 1), {}, {}), 0xcc20914f4e607fbdull},
      {"a drop with a move", private_option_key(std::span(&anchor, 1), {}, std::span(&top_move, 1)),
       0x8b1d012d376b9a91ull},
      {"two drops, in any order", drop_option_key(two), 0x15a0354f1624318cull},
      {"no drop: the goal key", private_option_key({}, {}, std::span(&main_move, 1)),
       goal_option_key(false, {}, std::span(&main_move, 1), {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key, c.expected);
  }
}

}  // namespace
}  // namespace drelix::runtime
