#include "models/qwen3_5/program/planning/pressure_owner_variants.h"

#include <gtest/gtest.h>

#include <string>

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// One ns per byte copied back to the Device, nothing else.
ContextCostModel byte_model() {
  ContextCostModel m;
  m.transfer[1].ns_per_byte_q32 = std::uint64_t{1} << 32;
  return m;
}

PressureOwner whole_owner(std::uint64_t value, std::uint64_t current) {
  PressureOwner o;
  o.retention_kind = 3;
  o.checkpoints.push_back(OwnerCheckpoint{0, value, current, 1, 7, {}, {}});
  return o;
}

// A moved owner's checkpoints cost the restore of every moved page, also
// when those pages already had their Host copies (no Host bytes needed).
TEST(PressureOwnerVariants, AMovedOwnerIsWorthItsRestore) {
  struct Case {
    const char* name;
    q::KvHostMoveSize move;
    std::uint64_t rebuild;
    std::uint64_t expected_value;
  };
  const Case cases[] = {
      {"copies already on Host", {4, 0, 0, 4000}, 1'000'000, 100 + 4000},
      {"fresh copies", {4, 4000, 0, 4000}, 1'000'000, 100 + 4000},
      {"rebuild cheaper than the restore", {4, 0, 0, 4000}, 1'000, 1'000},
  };
  const ContextCostModel model = byte_model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PressureOwner whole = whole_owner(c.rebuild, 100);
    const std::optional<PressureOwner> v = moved_kv_variant(whole, 5, c.move, model);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->variant_of, 5u);
    EXPECT_EQ(v->retention_kind, 3);
    EXPECT_EQ(v->released.main_kv_pages, 4u);
    EXPECT_EQ(v->required.host_kv_bytes, c.move.host_bytes);
    ASSERT_EQ(v->checkpoints.size(), 1u);
    EXPECT_EQ(v->checkpoints[0].value, c.expected_value);
    EXPECT_EQ(v->checkpoints[0].current_cost, 100u);
  }
  EXPECT_FALSE(moved_kv_variant(whole_owner(1, 0), 0, {0, 0, 64, 0}, model).has_value());
}

TEST(PressureOwnerVariants, ReleasingHostCopiesLosesNothing) {
  const PressureOwner whole = whole_owner(1'000, 0);
  const std::optional<PressureOwner> v = host_copy_release_variant(whole, 2, {3, 0, 640, 0});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->released.host_kv_bytes, 640u);
  EXPECT_EQ(v->released.main_kv_pages, 0u);
  ASSERT_EQ(v->checkpoints.size(), whole.checkpoints.size());
  for (const OwnerCheckpoint& c : v->checkpoints) EXPECT_EQ(c.value, c.current_cost);  // nothing becomes dearer
  EXPECT_EQ(v->variant_of, 2u);
  EXPECT_FALSE(host_copy_release_variant(whole, 2, {3, 0, 0, 0}).has_value());
}

// A drop composed with a move of what it keeps: it releases and needs what
// both do, and each checkpoint is worth what its own side says (the
// dropped one its whole value, the kept one its restore). Inputs that are
// not a drop alone and a drop-free variant of the same owner are refused.
TEST(PressureOwnerVariants, ADropComposesWithAMoveOfWhatItKeeps) {
  const ContextCostModel model = byte_model();
  PressureOwner whole = whole_owner(1'000'000, 100);
  whole.checkpoints.push_back(OwnerCheckpoint{0, 500'000, 200, 1, 7, {}, {}});
  whole.checkpoints[0].key = q::CheckpointKey{0, 140, 0};
  whole.checkpoints[1].key = q::CheckpointKey{1, 70, 0};
  const PressureOwner drop = checkpoint_drop_variant(whole, 5, {0, 1, 1, 0, 0, 0}, 0);
  const std::optional<PressureOwner> kept = moved_kv_variant(whole, 5, {2, 2000, 0, 2000}, model);
  ASSERT_TRUE(kept.has_value());
  const PressureOwner both = compose_pressure_targets(drop, *kept);
  EXPECT_EQ(both.variant_of, 5u);
  EXPECT_EQ(both.released.state_images, 1u);
  EXPECT_EQ(both.released.main_kv_pages, 3u);
  EXPECT_EQ(both.required.host_kv_bytes, 2000u);
  EXPECT_EQ(both.kv_actions, kept->kv_actions);
  EXPECT_EQ(both.drops, drop.drops);
  EXPECT_EQ(both.restore.bytes, 2000u);
  ASSERT_EQ(both.checkpoints.size(), 2u);
  EXPECT_EQ(both.checkpoints[0].value, 1'000'000u);   // dropped: lost whole
  EXPECT_EQ(both.checkpoints[1].value, 200u + 2000);  // kept: its restore

  PressureOwner other_owner = *kept;
  other_owner.variant_of = 6;
  PressureOwner acting_drop = drop;
  acting_drop.kv_actions = 1;
  const std::pair<const PressureOwner*, const PressureOwner*> refused[] = {
      {&*kept, &*kept},  // the first drops nothing
      {&acting_drop, &*kept},
      {&drop, &drop},  // the second drops a checkpoint
      {&drop, &whole},
      {&whole, &*kept},
      {&drop, &other_owner},
  };
  for (const auto& [c, i] : refused) {
    try {
      compose_pressure_targets(*c, *i);
      ADD_FAILURE() << "composed";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "pressure owner target composition is structurally invalid");
    }
  }
}


// Isolating a composed option gives back its actions alone: what its drops
// release is taken off, its drops are gone, and composing it with a larger
// drop releases what that drop and the actions do. A StateImage action
// composes with a further drop only when the drop leaves its image.
TEST(PressureOwnerVariants, AnIsolatedBaseComposesWithALargerDropUnderTheKindRules) {
  const ContextCostModel model = byte_model();
  PressureOwner whole = whole_owner(1'000'000, 100);
  whole.checkpoints.push_back(OwnerCheckpoint{0, 500'000, 200, 1, 7, {}, {}});
  whole.checkpoints.push_back(OwnerCheckpoint{0, 300'000, 300, 1, 7, {}, {}});
  const q::CheckpointKey endpoint{0, 140, 0}, rewrite{1, 100, 0}, anchor{4, 32, 0};
  whole.checkpoints[0].key = endpoint;
  whole.checkpoints[1].key = rewrite;
  whole.checkpoints[2].key = anchor;
  const PressureOwner base =
      compose_pressure_targets(checkpoint_drop_variant(whole, 5, {0, 1, 1, 0, 0, 0}, 2),
                               *moved_kv_variant(whole, 5, {2, 2000, 0, 2000}, model));
  const PressureOwner isolated = isolate_pressure_target(base);
  EXPECT_TRUE(isolated.drops.empty());
  EXPECT_EQ(isolated.released, (q::ContextResources{0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(isolated.required.host_kv_bytes, 2000u);
  EXPECT_EQ(isolated.kv_actions, base.kv_actions);
  const std::vector<q::CheckpointKey> both = {anchor, rewrite};
  const PressureOwner larger =
      compose_pressure_targets(checkpoint_drop_variant(whole, 5, {0, 2, 3, 0, 0, 0}, both), isolated);
  EXPECT_EQ(larger.drops, (std::vector<q::CheckpointKey>{rewrite, anchor}));
  EXPECT_EQ(larger.released, (q::ContextResources{0, 2, 5, 0, 0, 0}));
  EXPECT_EQ(larger.drop_released, (q::ContextResources{0, 2, 3, 0, 0, 0}));
  EXPECT_EQ(larger.checkpoints[0].value, 100u + 2000);  // kept: its restore
  EXPECT_EQ(larger.checkpoints[1].value, 500'000u);     // dropped: lost whole
  EXPECT_EQ(larger.checkpoints[2].value, 300'000u);
  EXPECT_THROW(isolate_pressure_target(whole), std::logic_error);

  struct Case {
    std::vector<std::uint8_t> actions;
    q::CheckpointKey drop;
    bool composes;
  };
  const Case cases[] = {
      {{1}, endpoint, false}, {{2}, endpoint, false}, {{3}, endpoint, false}, {{5}, endpoint, true},
      {{4}, rewrite, false},  {{6}, {2, 90, 0}, false}, {{2}, rewrite, true},  {{2, 5}, anchor, true},
      {{2, 5}, rewrite, false}, {{}, endpoint, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.actions.empty() ? 0 : c.actions.back()) + " kind " + std::to_string(c.drop.kind));
    EXPECT_EQ(state_actions_compose_with_drop(c.actions, c.drop), c.composes);
  }
}

// Option keys for known inputs: the seeds alone, one StateImage action and
// one KV action folded, a shared Backend action, and a composition.
TEST(PressureOwnerVariants, OptionKeysFoldTheirActions) {
  using q::PressureKvAction;
  using q::PressureKvKind;
  const PressureKvAction main_move{3, 2, PressureKvKind::MoveToHost};
  const PressureKvAction backend_release{0, 1, PressureKvKind::ReleaseHost};
  const std::uint8_t endpoint_move = 2;
  struct Case {
    const char* name;
    std::uint64_t key;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"private, no actions", isolated_option_key(false, {}, {}, {}), 0x5052495641544550ull},
      {"shared, no actions", isolated_option_key(true, {}, {}, {}), 0x5348415245445052ull},
      {"private, a state move", isolated_option_key(false, std::span(&endpoint_move, 1), {}, {}),
       0xd017ef910231ca56ull},
      {"private, a state move and a Main move",
       isolated_option_key(false, std::span(&endpoint_move, 1), std::span(&main_move, 1), {}),
       0xf64e1db9e1b5a651ull},
      {"shared, a Backend release", isolated_option_key(true, {}, {}, std::span(&backend_release, 1)),
       0x1ea066dd0e104f19ull},
      {"composed", composed_option_key(0x1234, 0x5052495641544550ull), 0x907fabb0efc66431ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key, c.expected);
  }
}

}  // namespace
}  // namespace drelix::runtime
