#include "runtime/engine/pressure_owner_variants.h"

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
  EXPECT_TRUE(v->checkpoints.empty());  // nothing becomes dearer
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
  const PressureOwner both = compose_owner_variants(drop, *kept);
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
      compose_owner_variants(*c, *i);
      ADD_FAILURE() << "composed";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "pressure owner target composition is structurally invalid");
    }
  }
}

}  // namespace
}  // namespace drelix::runtime
