/*
 * Pins down the byte layout of a state image on the host, its counterpart reserved in a device
 * workspace, and the cost of copying an image. The tests start from two small valid geometries,
 * one without and one with DFlash rings, and change single fields to reach each limit. Expected
 * offsets and sizes are written out as numbers, so a change in padding, order or element size
 * shows up here. Refusals are matched by exception type and message, which tells apart checks that
 * would otherwise look alike.
 */
#include "models/qwen3_5/state/state_image_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "core/kv_cache/kv_test_support.h"
#include "models/qwen3_5/state/state_test_support.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace state_image_layout_test {

using testing::dflash_geometry;
using testing::small_geometry;
using test_errors::expect_error;

constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// The alignment is the same for every region checked here, so callers give just offset and size.
// The size is the payload, without the padding up to the next region.
void expect_region(const LayoutRegion& region, std::uint64_t offset, std::uint64_t bytes) {
  EXPECT_EQ(region.offset, offset);
  EXPECT_EQ(region.bytes, bytes);
  EXPECT_EQ(region.alignment, 256u);
}

TEST(StateImageHostLayoutTest, RegionsFollowEachOtherAt256ByteBoundaries) {
  // 72 bytes are two layers of 36. The recurrent region starts at 256, the next boundary, and its
  // 2 * 128 bytes end exactly at 512, so the hidden row follows without a gap. That row ends at
  // 532, which rounds up to 768.
  const StateImageHostLayout plain = make_state_image_host_layout(small_geometry());
  EXPECT_EQ(plain.linear_conv_layer_bytes, 36u);
  expect_region(plain.linear_conv, 0, 72);
  EXPECT_EQ(plain.linear_recurrent_layer_bytes, 128u);
  expect_region(plain.linear_recurrent, 256, 256);
  expect_region(plain.continuation_hidden, 512, 20);
  EXPECT_FALSE(plain.dflash_local_k.has_value());
  EXPECT_FALSE(plain.dflash_local_v.has_value());
  EXPECT_EQ(plain.dflash_local_layer_bytes, 0u);
  EXPECT_EQ(plain.image_bytes, 768u);  // the 20-byte hidden row still rounds up

  // The rings are appended to the plain image: k fills 768 to 4864 and v 4864 to 8960. Both ends
  // are multiples of 256, so no padding is added.
  const StateImageHostLayout dflash = make_state_image_host_layout(dflash_geometry());
  EXPECT_EQ(dflash.dflash_local_layer_bytes, 8u * 128 * 2 * 2);  // capacity 1 pads to 128
  ASSERT_TRUE(dflash.dflash_local_k.has_value());
  ASSERT_TRUE(dflash.dflash_local_v.has_value());
  expect_region(*dflash.dflash_local_k, 768, 4096);
  expect_region(*dflash.dflash_local_v, 4864, 4096);
  EXPECT_EQ(dflash.image_bytes, 8960u);

  // Only the convolution state follows conv_dtype: its layer grows from 36 to 72 bytes, while the
  // recurrent layer stays at 128.
  StateImageGeometry fp32 = small_geometry();
  fp32.conv_dtype = DType::FP32;
  const StateImageHostLayout wide = make_state_image_host_layout(fp32);
  EXPECT_EQ(wide.linear_conv_layer_bytes, 2 * plain.linear_conv_layer_bytes);
  EXPECT_EQ(wide.linear_recurrent_layer_bytes, plain.linear_recurrent_layer_bytes);
}

TEST(StateImageHostLayoutTest, RefusesInvalidGeometries) {
  struct Case {
    const char* name;
    std::function<void(StateImageGeometry&)> change;
    std::string message;
  };
  const std::string geometry = "StateImage host geometry is invalid";
  const std::string dflash = "StateImage host DFlash geometry is invalid";
  const Case cases[] = {
      {"no layers", [](StateImageGeometry& g) { g.layers = 0; }, geometry},
      {"conv channels", [](StateImageGeometry& g) { g.conv_channels = 0; }, geometry},
      {"conv width", [](StateImageGeometry& g) { g.conv_width = -1; }, geometry},
      {"value heads", [](StateImageGeometry& g) { g.value_heads = 0; }, geometry},
      {"value head dim", [](StateImageGeometry& g) { g.value_head_dim = 0; }, geometry},
      {"key head dim", [](StateImageGeometry& g) { g.key_head_dim = 0; }, geometry},
      {"slot count", [](StateImageGeometry& g) { g.slot_count = 0; }, geometry},
      {"conv dtype", [](StateImageGeometry& g) { g.conv_dtype = DType::FP16; }, geometry},
      {"hidden width", [](StateImageGeometry& g) { g.hidden_width = 0; }, geometry},
      {"dflash layers", [](StateImageGeometry& g) { g.dflash_layers = 0; }, dflash},
      {"dflash heads", [](StateImageGeometry& g) { g.dflash_kv_heads = 0; }, dflash},
      {"dflash head dim", [](StateImageGeometry& g) { g.dflash_head_dim = -4; }, dflash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh valid geometry, so exactly one field is wrong. DFlash is on in it,
    // as otherwise the last three cases would not be refused.
    StateImageGeometry g = dflash_geometry();
    c.change(g);
    expect_error<std::invalid_argument>([&] { make_state_image_host_layout(g); }, c.message);
  }
  StateImageGeometry unused = small_geometry();
  unused.dflash_layers = 0;  // DFlash fields are ignored without has_dflash
  EXPECT_NO_THROW(make_state_image_host_layout(unused));
}

TEST(StateImageHostLayoutTest, BoundsTheRingCapacityAndEveryByteCount) {
  StateImageGeometry g = dflash_geometry();
  // With one head of width one, a layer's bytes are just the padded capacity times two, so the
  // capacity limit is tested without any byte count overflowing.
  g.dflash_kv_heads = 1;
  g.dflash_head_dim = 1;
  // This is 2^31 - 128, the largest multiple of 128 in an int32, and padding leaves it unchanged.
  // One more would pad to 2^31, which no longer fits.
  g.dflash_capacity = 2147483520;
  EXPECT_EQ(make_state_image_host_layout(g).dflash_local_layer_bytes, 2147483520ull * 2);
  g.dflash_capacity = 2147483521;
  expect_error<std::overflow_error>([&] { make_state_image_host_layout(g); },
                                    "StateImage DFlash padded capacity exceeds int32");
  // Zero is already a multiple of 128, so padding alone would let it through; it needs a check of
  // its own.
  g.dflash_capacity = 0;
  expect_error<std::invalid_argument>([&] { make_state_image_host_layout(g); },
                                      "StateImage DFlash capacity must be positive");

  // One layer takes 4 * (2^31 - 1)^2 = 2^64 - 2^34 + 4 bytes, so the failure comes from
  // multiplying by the layer count.
  StateImageGeometry conv = small_geometry();
  conv.conv_channels = kI32Max;
  conv.conv_width = kI32Max;
  conv.conv_dtype = DType::FP32;
  conv.layers = 8;  // one layer still fits in 64 bits, eight do not
  expect_error<std::overflow_error>([&] { make_state_image_host_layout(conv); },
                                    "StateImage host convolution bytes overflow");
  // Three factors near 2^31 make about 2^93, too large even for a single layer.
  StateImageGeometry recurrent = small_geometry();
  recurrent.key_head_dim = kI32Max;
  recurrent.value_head_dim = kI32Max;
  recurrent.value_heads = kI32Max;
  expect_error<std::overflow_error>([&] { make_state_image_host_layout(recurrent); },
                                    "StateImage host recurrent bytes overflow");
  // The capacity is the largest accepted one, so the padding check passes and the byte product is
  // what fails.
  StateImageGeometry local = dflash_geometry();
  local.dflash_capacity = 2147483520;
  local.dflash_kv_heads = kI32Max;
  local.dflash_head_dim = kI32Max;
  expect_error<std::overflow_error>([&] { make_state_image_host_layout(local); },
                                    "StateImage host DFlash local bytes overflow");
}

TEST(StateImageHostLayoutTest, EqualityComparesDFlashFieldsOnlyWhenBothCarryThem) {
  const StateImageHostLayout base = make_state_image_host_layout(small_geometry());
  StateImageGeometry ignored = small_geometry();
  ignored.dflash_capacity = 77;
  EXPECT_EQ(make_state_image_host_layout(ignored), base);

  // The geometry itself takes part in the comparison, including the slot count.
  StateImageGeometry other_slots = small_geometry();
  other_slots.slot_count = 5;
  EXPECT_FALSE(make_state_image_host_layout(other_slots) == base);

  const StateImageHostLayout dflash = make_state_image_host_layout(dflash_geometry());
  EXPECT_FALSE(dflash == base);
  StateImageGeometry longer = dflash_geometry();
  longer.dflash_capacity = 2;  // pads to the same 128: same regions, other geometry
  EXPECT_FALSE(make_state_image_host_layout(longer) == dflash);

  // Here the geometry stays equal and one derived field is edited, which shows that the regions
  // and the total size are compared too.
  StateImageHostLayout moved = base;
  moved.continuation_hidden.alignment = 512;
  EXPECT_FALSE(moved == base);
  StateImageHostLayout bigger = base;
  bigger.image_bytes += 256;
  EXPECT_FALSE(bigger == base);
}

TEST(StateImageDeviceLayoutTest, ReservesPoolHiddenRowsAndRingsInOrder) {
  WorkspaceLayout persistent;
  // These 100 bytes push the state to offset 256, the next boundary, so the plan has to append to
  // what the workspace already holds.
  persistent.reserve_bytes("earlier", 100, 256);
  const StateImageDeviceLayout layout = plan_state_image_device_layout(persistent, dflash_geometry());
  ASSERT_EQ(layout.linear_state.conv.size(), 2u);
  EXPECT_EQ(layout.linear_state.conv[0].offset, 256u);
  EXPECT_EQ(layout.linear_state.spec.slot_count, 3);
  const TensorRegion& hidden = layout.continuation_hidden;
  EXPECT_GT(hidden.offset, layout.linear_state.recurrent[1].offset);
  EXPECT_EQ(hidden.dtype, DType::BF16);
  // One row of 10 BF16 values for each of the three slots; a row is the 20 bytes that the hidden
  // region of a host image holds.
  EXPECT_EQ(hidden.ne[0], 10);
  EXPECT_EQ(hidden.ne[1], 3);
  EXPECT_EQ(hidden.alignment, 256u);
  ASSERT_TRUE(layout.dflash_local.has_value());
  EXPECT_TRUE(layout.has_dflash);
  EXPECT_GT(layout.dflash_local->k[0].offset, hidden.offset);
  // The device ring has the same padded capacity as the host image, 128 for a requested 1, and its
  // last dimension runs over the slots.
  EXPECT_EQ(layout.dflash_local->k[0].ne[1], 128);
  EXPECT_EQ(layout.dflash_local->k[0].ne[3], 3);
  // The device plan carries the matching host layout, so both sides of a transfer come from one
  // geometry.
  EXPECT_EQ(layout.host_layout, make_state_image_host_layout(dflash_geometry()));

  WorkspaceLayout plain;
  const StateImageDeviceLayout no_rings = plan_state_image_device_layout(plain, small_geometry());
  EXPECT_FALSE(no_rings.dflash_local.has_value());
  EXPECT_FALSE(no_rings.has_dflash);
}

TEST(StateImageDeviceLayoutTest, RefusesBeforeReservingAnything) {
  // Both refused calls use this workspace, so the zero peak at the end covers them together: a
  // check placed after the first reservation would leave bytes behind.
  WorkspaceLayout persistent;
  StateImageGeometry g = small_geometry();
  g.hidden_width = 0;
  expect_error<std::invalid_argument>([&] { plan_state_image_device_layout(persistent, g); },
                                      "StateImage hidden width must be positive");
  StateImageGeometry ring = dflash_geometry();
  ring.dflash_capacity = 2147483521;
  expect_error<std::overflow_error>([&] { plan_state_image_device_layout(persistent, ring); },
                                    "StateImage DFlash padded capacity exceeds int32");
  EXPECT_EQ(persistent.peak(), 0u);
}

TEST(StateImageTransferWorkTest, CountsRegionBytesAndOneCopyPerComponent) {
  const StateImageHostLayout plain = make_state_image_host_layout(small_geometry());
  // The payload is 348 bytes, the sum of the regions without the padding that makes the image 768.
  // The five copies are one convolution and one recurrent copy for each of two layers, and one for
  // the hidden row.
  EXPECT_EQ(state_image_transfer_work(plain), (StateImageTransferWork{72 + 256 + 20, 5}));
  expect_error<std::invalid_argument>([&] { dflash_state_transfer_work(plain); },
                                      "StateImage has no DFlash local component");

  const StateImageHostLayout dflash = make_state_image_host_layout(dflash_geometry());
  // The single ring layer adds one k and one v copy of 4096 bytes each, giving 8540 bytes in 7
  // copies.
  EXPECT_EQ(state_image_transfer_work(dflash), (StateImageTransferWork{72 + 256 + 20 + 2 * 4096, 7}));
  EXPECT_EQ(dflash_state_transfer_work(dflash), (StateImageTransferWork{2 * 4096, 2}));

  // The DFlash flag and both ring regions have to agree. With v gone, the full count reports an
  // incomplete layout, while the DFlash count treats the component as absent.
  StateImageHostLayout incomplete = dflash;
  incomplete.dflash_local_v.reset();
  expect_error<std::invalid_argument>([&] { state_image_transfer_work(incomplete); },
                                      "StateImage DFlash transfer layout is incomplete");
  expect_error<std::invalid_argument>([&] { dflash_state_transfer_work(incomplete); },
                                      "StateImage has no DFlash local component");
  // The opposite mismatch: both regions are present but the flag is off. It is refused instead of
  // leaving the rings out of the count.
  StateImageHostLayout flagless = dflash;
  flagless.geometry.has_dflash = false;
  expect_error<std::invalid_argument>([&] { state_image_transfer_work(flagless); },
                                      "StateImage DFlash transfer layout is incomplete");
}

TEST(StateImageTransferWorkTest, RefusesTotalsOutsideTheirRepresentation) {
  // The k and v regions keep their 4096 bytes throughout, so these failures come from the layer
  // count and the bytes per layer, which the ring payload is computed from.
  StateImageHostLayout huge = make_state_image_host_layout(dflash_geometry());
  huge.geometry.dflash_layers = 2;
  huge.dflash_local_layer_bytes = 1ull << 62;  // product 2^63 exceeds int64
  expect_error<std::overflow_error>([&] { state_image_transfer_work(huge); },
                                    "StateImage transfer payload overflow");
  expect_error<std::overflow_error>([&] { dflash_state_transfer_work(huge); },
                                    "StateImage DFlash transfer work exceeds its representation");
  // Two layers of 2^63 bytes make 2^64, one more than an unsigned 64-bit value holds, so the
  // multiplication check fires before the int64 one.
  huge.dflash_local_layer_bytes = 1ull << 63;  // product overflows 64 bits
  expect_error<std::overflow_error>([&] { dflash_state_transfer_work(huge); },
                                    "StateImage DFlash transfer payload overflow");

  StateImageHostLayout sums = make_state_image_host_layout(small_geometry());
  // The count is already at 2^64 - 1, so adding the 256 recurrent bytes would wrap around.
  sums.linear_conv.bytes = ~0ull;
  expect_error<std::overflow_error>([&] { state_image_transfer_work(sums); },
                                    "StateImage transfer payload overflow");

  // The regions are untouched and still sum to 348 bytes, so the payload passes and only the
  // number of copies is out of range.
  StateImageHostLayout many = make_state_image_host_layout(small_geometry());
  many.geometry.layers = 1u << 31;  // 2^32 + 1 copies
  expect_error<std::overflow_error>([&] { state_image_transfer_work(many); },
                                    "StateImage transfer operation count exceeds uint32");
  // Two copies for each of 2^31 layers make 2^32, one above the uint32 maximum. The payload, 2^31
  // * 4096 = 2^43 bytes for each of k and v, would still fit.
  StateImageHostLayout rings = make_state_image_host_layout(dflash_geometry());
  rings.geometry.dflash_layers = 1u << 31;
  expect_error<std::overflow_error>([&] { dflash_state_transfer_work(rings); },
                                    "StateImage DFlash transfer work exceeds its representation");
}

}  // namespace state_image_layout_test
}  // namespace
}  // namespace drelix::models::qwen3_5
