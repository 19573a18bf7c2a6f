/*
 * Pins the 64-bit keys that name pressure options, first against literal values and then against a
 * key folded step by step through PressureOptionKey. The literals hold seeds, multipliers, plane
 * tags and fold order in place together, so a change to one of them shows up as a changed key.
 * Each option is given as three lists: state actions, Main runs and Backend runs.
 */
#include "models/qwen3_5/program/planning/pressure_option_keys.h"

#include <gtest/gtest.h>

namespace drelix::models::qwen3_5 {
namespace {

constexpr PressureKvAction kMove{4, 2, PressureKvKind::MoveToHost};
constexpr PressureKvAction kBackendMove{1, 1, PressureKvKind::MoveToHost};

TEST(PressureOptionKeys, FoldTheirSeedsMultipliersAndPlaneTags) {
  const PressureOptionActions none;
  const PressureOptionActions both{{5}, {kMove}, {kBackendMove}};
  const PressureOptionActions isolated{{5}, {kMove}, {}};
  const PressureOptionActions shared{{8}, {kMove}, {}};
  struct Case {
    const char* name;
    std::uint64_t key;
    std::uint64_t expected;
  };
  // The composed case takes the isolated private key of the row above it as its second part, so a
  // new value there belongs in the composed row too.
  const Case cases[] = {
      {"private, no action", pressure_option_key(false, nullptr, none), 0x14650fb0739d0383ull},
      {"shared, no action", pressure_option_key(true, nullptr, none), 0x100000001b3ull},
      {"private, state, Main and Backend runs", pressure_option_key(false, nullptr, both),
       0x9768d1e987aed4bfull},
      {"shared, state and Main run", pressure_option_key(true, nullptr, shared), 0x214e72cdebb6a52bull},
      {"isolated private, no action", isolated_pressure_option_key(false, none), 0x5052495641544550ull},
      {"isolated shared, no action", isolated_pressure_option_key(true, none), 0x5348415245445052ull},
      {"isolated private, state and Main run", isolated_pressure_option_key(false, isolated),
       0x300171078fb6f915ull},
      {"composed", composed_pressure_option_key(0x1234, 0x300171078fb6f915ull), 0xf1af43e1bda4b076ull},
  };
  for (const Case& c : cases) EXPECT_EQ(c.key, c.expected) << c.name;
}

TEST(PressureOptionKeys, FoldTheBasesActionsFirstAndTellOwnerKindsApart) {
  const PressureOptionActions base{{}, {kMove}, {}};
  // Its state action listed before the base's run: the base still folds first.
  const PressureOptionActions extended{{5}, {kMove}, {}};
  // kMove is in both base and extended but is folded once: the base gives the run, then extended
  // adds just its state action 5. With no base, the 5 folds ahead of the run and the key differs.
  PressureOptionKey fold(false);
  fold.add_kv(kMove, false);
  fold.add_state(5);
  EXPECT_EQ(pressure_option_key(false, &base, extended), fold.value());
  EXPECT_NE(pressure_option_key(false, nullptr, extended), fold.value());
  // The same run on another plane or another owner kind is another option.
  const PressureOptionActions backend{{}, {}, {kMove}};
  EXPECT_NE(pressure_option_key(false, nullptr, base), pressure_option_key(false, nullptr, backend));
  EXPECT_NE(pressure_option_key(false, nullptr, base), pressure_option_key(true, nullptr, base));
}

}  // namespace
}  // namespace drelix::models::qwen3_5
