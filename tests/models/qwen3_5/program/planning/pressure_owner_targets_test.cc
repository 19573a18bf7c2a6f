/*
 * Checks how a need for resources becomes the options of one owner. private_owner_goals and
 * shared_owner_goals split a need into goals, goal_sizes turns the goals of several needs into
 * page counts for moves and releases, and the key functions give a chosen set of actions its
 * 64-bit key. Goals are compared as ordered lists, so their order and repeats matter as much as
 * their content.
 */
#include "models/qwen3_5/program/planning/pressure_owner_targets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "models/qwen3_5/program/planning/pressure_owner_variants.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using R = q::ContextResources;

// Stand for a goal with no limit, in the 32-bit page fields and the 64-bit Host KV byte field.
// Such a goal comes after the sized goal of its kind; where the need is itself kAllBytes the two
// are equal and one is listed.
constexpr std::uint32_t kAll = UINT32_MAX;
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
  // An R lists lanes, StateImages, Main pages, Backend pages, Host StateImages and Host KV bytes.
  // The whole need comes first, then its parts. A private owner keeps the count of a StateImage
  // part, while a shared owner asks for one image: {0, 2, 3, 0, 0, 0} gives {0, 1, 0, 0, 0, 0}. A
  // shared owner also has a goal of its Device fields together: {0, 0, 2, 0, 1, 64} gives {0, 0,
  // 2, 0, 0, 0} ahead of the single Host image.
  const Case cases[] = {
      {"nothing needed", false, {}, {}},
      {"Main pages only: the whole need is the Main goal", false, {0, 0, 3, 0, 0, 0},
       {{0, 0, 3, 0, 0, 0}, {0, 0, kAll, 0, 0, 0}}},
      {"a lane only", false, {1, 0, 0, 0, 0, 0}, {{1, 0, 0, 0, 0, 0}}},
      {"every kind", false, {1, 2, 3, 4, 5, 6},
       {{1, 2, 3, 4, 5, 6}, {0, 2, 0, 0, 0, 0}, {0, 0, 0, 0, 5, 0}, {0, 0, 3, 0, 0, 0}, {0, 0, kAll, 0, 0, 0},
        {0, 0, 0, 4, 0, 0}, {0, 0, 0, kAll, 0, 0}, {0, 0, 0, 0, 0, 6}, {0, 0, 0, 0, 0, kAllBytes}}},
      {"Host KV bytes of no limit: one goal", false, {0, 0, 0, 0, 0, kAllBytes}, {{0, 0, 0, 0, 0, kAllBytes}}},
      {"StateImages only: the whole need is the StateImage goal", false, {0, 2, 0, 0, 0, 0}, {{0, 2, 0, 0, 0, 0}}},
      {"Backend pages and Host KV bytes", false, {0, 0, 0, 2, 0, 100},
       {{0, 0, 0, 2, 0, 100}, {0, 0, 0, 2, 0, 0}, {0, 0, 0, kAll, 0, 0}, {0, 0, 0, 0, 0, 100},
        {0, 0, 0, 0, 0, kAllBytes}}},
      {"shared, nothing needed", true, {}, {}},
      {"shared, StateImages and Main pages", true, {0, 2, 3, 0, 0, 0},
       {{0, 2, 3, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 0}, {0, 0, kAll, 0, 0, 0}}},
      {"shared, Device and Host fields", true, {0, 0, 2, 0, 1, 64},
       {{0, 0, 2, 0, 1, 64}, {0, 0, 2, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, kAll, 0, 0, 0},
        {0, 0, 0, 0, 0, 64}, {0, 0, 0, 0, 0, kAllBytes}}},
      {"shared, a lane and Host StateImages: one Host image", true, {1, 0, 0, 0, 2, 0},
       {{1, 0, 0, 0, 2, 0}, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shared ? shared_owner_goals(c.need) : private_owner_goals(c.need), c.goals);
  }
}

// What the goals of several needs size: moves by their Main KV pages,
// releases of Host copies by the pages their Host KV bytes take (rounded
// up), each ascending and once; a goal that asks for a lane sizes nothing,
// and without a Host arena no release is sized.
TEST(PressureOwnerGoals, GoalsSizeMovesByPagesAndReleasesByHostBytes) {
  struct Case {
    const char* name;
    bool shared;
    std::vector<R> needs;
    std::uint64_t page_bytes;
    std::vector<std::uint32_t> move;
    std::vector<std::uint32_t> release;
  };
  // At 64 bytes a page, 65 Host bytes take 2 pages and 64 take 1. The byte goal of no limit would
  // come to about 2^58 pages, too many for a 32-bit size, and is expected as kAll. Needs of 3 and
  // 1 Main pages give 1, 3, kAll: sorted, with the kAll of both needs listed once. A page size of
  // 0 stands for no Host arena, so it must not be divided by.
  const Case cases[] = {
      {"nothing needed", false, {{}}, 64, {}, {}},
      {"Main pages of two needs", false, {{0, 0, 3, 0, 0, 0}, {0, 0, 1, 0, 0, 0}}, 64, {1, 3, kAll}, {}},
      {"Host bytes round up to pages", false, {{0, 0, 0, 0, 0, 65}}, 64, {}, {2, kAll}},
      {"a whole need with a lane sizes only its parts", false, {{1, 0, 2, 0, 0, 64}}, 64, {2, kAll}, {1, kAll}},
      {"no Host arena", false, {{0, 0, 2, 0, 0, 64}}, 0, {2, kAll}, {}},
      {"shared: its Device fields alone size a move", true, {{0, 0, 2, 0, 1, 128}}, 64, {2, kAll}, {2, kAll}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GoalSizes sizes = goal_sizes(c.needs, c.page_bytes, c.shared);
    EXPECT_EQ(sizes.move, c.move);
    EXPECT_EQ(sizes.release, c.release);
  }
}

// Keys of known options, worked out separately: the goal fold with each
// owner's seed, multiplier and plane tags, drop keys and their composition.
TEST(PressureOwnerGoals, OptionKeysOfKnownOptions) {
  using q::PressureKvAction;
  using q::PressureKvKind;
  const PressureKvAction main_move{3, 2, PressureKvKind::MoveToHost};
  const PressureKvAction backend_release{0, 1, PressureKvKind::ReleaseHost};
  const PressureKvAction top_move{5, 1, PressureKvKind::MoveToHost};
  const PressureKvAction sized_release{2, 1, PressureKvKind::ReleaseHost};
  const PressureKvAction low_release{0, 1, PressureKvKind::ReleaseHost};
  const PressureKvAction sized_move{1, 1, PressureKvKind::MoveToHost};
  // Named variables rather than literals, because the one-element spans below need an object with
  // an address.
  const std::uint8_t endpoint_move = 2;
  const std::uint8_t shared_move = 8;
  const q::CheckpointKey anchor{4, 16, 0};
  const std::vector<q::CheckpointKey> two{{4, 48, 1}, {0, 120, 0}};
  struct Case {
    const char* name;
    std::uint64_t key;
    std::uint64_t expected;
  };
  // The last row compares two functions instead of a literal: without a drop, private_option_key
  // must agree with goal_option_key, or one option would have two keys. The key for no private
  // actions is the literal that pressure_option_keys_test.cc expects as well, so a new seed
  // touches both tests.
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
      {"private, a release of one page's Host copy", goal_option_key(false, {}, std::span(&sized_release, 1), {}),
       0x805e0b21b25307ebull},
      {"shared, a move of one page", goal_option_key(true, {}, std::span(&sized_move, 1), {}), 0xea89dfc9b50fe781ull},
      {"shared, an image move with a move of one page",
       goal_option_key(true, std::span(&shared_move, 1), std::span(&sized_move, 1), {}), 0x1781f54d2d7e8017ull},
      {"a drop with a release of what it keeps",
       private_option_key(std::span(&anchor, 1), {}, std::span(&low_release, 1)), 0xa0d4a52d4fe9efd9ull},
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
