/*
 * Checks how a view, a logical shape over element ranges of a parent weight, becomes a native
 * Weight or a direct Tensor, and which views are refused. Small helpers build a parent and a view
 * over all of it or over a run of its rows; the tests convert these and compare addresses, strides
 * and messages with values worked out by hand. Views point at their parents instead of owning
 * them, so each parent is a named local that outlives its views.
 */
#include "core/weight_view.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace drelix {
namespace {

// Must not be 0, the address the tests use for a parent that is not resident.
constexpr std::uint64_t kBase = 0x10000;

ResidentWeightObject object(QType q, WeightLayout l, std::vector<std::uint64_t> shape,
                            std::uint64_t address = kBase, float divisor = 0.0f) {
  return ResidentWeightObject{WeightEncoding(q, l, shape), address, divisor};
}

// Stores the address of its argument in the region, so a temporary parent would leave the view
// dangling.
WeightView whole(const ResidentWeightObject& parent) {
  return WeightView{parent.encoding.shape, {{&parent, 0, parent.encoding.elements}}};
}

// Region bounds count logical elements without padding: rows 1 and 2 of a {3, 100} parent give
// [100, 300). Needs a parent of rank two or more and checks no bounds.
WeightView rows(const ResidentWeightObject& parent, std::uint64_t row0, std::uint64_t count) {
  const std::uint64_t k = parent.encoding.shape[1];
  return WeightView{{count, k}, {{&parent, row0 * k, (row0 + count) * k}}};
}

// Folds both outcomes into one string, so a single comparison checks that the call threw and what
// it said. Exceptions of another type pass through and fail the test.
template <typename Fn>
std::string invalid_message(Fn&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

TEST(WeightView, NativeWeightOfEveryFormat) {
  const auto q4 = object(QType::Q4_G64_FP16, WeightLayout::RowSplit, {3, 100});
  // K 100 pads to 128, so a row takes 64 bytes of 4-bit codes and two FP16 scales. Three rows of
  // codes fill 192 bytes, the scales begin at 256, and 3 * 4 more bytes give 268. The payload
  // stays that of the parent, while qdata and scales move to the view's first row.
  Weight w = make_native_weight(rows(q4, 1, 2), 0.5f);
  EXPECT_EQ(w.payload, kBase);
  EXPECT_EQ(w.payload_bytes, 268u);
  EXPECT_EQ(w.rows, 2);
  EXPECT_EQ(w.k, 100);
  EXPECT_EQ(w.shape, (std::array<std::int32_t, 4>{2, 100, 1, 1}));
  EXPECT_EQ(w.padded_shape, (std::array<std::int32_t, 4>{2, 128, 1, 1}));
  EXPECT_EQ(w.rank, 2);
  EXPECT_EQ(w.qdata, kBase + 64);
  EXPECT_EQ(w.high, 0u);
  EXPECT_EQ(w.scales, kBase + 256 + 4);
  EXPECT_EQ(w.group, 64);
  EXPECT_EQ(w.group_size, 64);
  EXPECT_EQ(w.scale_dtype, DType::FP16);
  EXPECT_EQ(w.scale_ne, (std::array<std::int32_t, 4>{2, 2, 1, 1}));
  EXPECT_EQ(w.scale_nb, (std::array<std::int64_t, 4>{2, 4, 8, 8}));
  EXPECT_EQ(w.activation_divisor, 0.5f);

  const auto q5 = object(QType::Q5_G64_FP16, WeightLayout::RowSplit, {2, 128});
  // The fifth bit has its own plane at 256, with 128 / 8 = 16 bytes a row. The pointer moves to
  // row 1, yet high_bytes stays 32, the plane of both parent rows.
  w = make_native_weight(rows(q5, 1, 1), 0.0f);
  EXPECT_EQ(w.high, kBase + 256 + 16);
  EXPECT_EQ(w.high_bytes, 32u);
  EXPECT_EQ(w.scales, kBase + 512 + 4);

  const auto fp8 = object(QType::FP8, WeightLayout::RowScale, {3, 10});
  w = make_native_weight(whole(fp8), 0.0f);
  EXPECT_EQ(w.qdata, kBase);
  EXPECT_EQ(w.scales, kBase + 256);
  EXPECT_EQ(w.scale_dtype, DType::BF16);
  EXPECT_EQ(w.scale_ne, (std::array<std::int32_t, 4>{3, 1, 1, 1}));
  EXPECT_EQ(w.scale_nb, (std::array<std::int64_t, 4>{2, 6, 6, 6}));
  EXPECT_EQ(w.group, 10);

  const auto nvfp4 = object(QType::NVFP4, WeightLayout::BlockScale, {256, 256}, kBase, 3.0f);
  // A row has 256 / 2 = 128 bytes of codes and 256 / 16 = 16 one-byte scales, so row 128 starts
  // 16384 bytes into the codes and 2048 into the scales.
  w = make_native_weight(rows(nvfp4, 128, 128), 2.0f);
  EXPECT_EQ(w.qdata, kBase + 128 * 128);
  EXPECT_EQ(w.scales, kBase + nvfp4.encoding.scale_offset + 2048);
  EXPECT_EQ(w.scale_dtype, DType::FP8);
  EXPECT_EQ(w.scale_ne, (std::array<std::int32_t, 4>{1, 1, 1, 1}));
  EXPECT_EQ(w.weight_divisor, 3.0f);
  EXPECT_EQ(w.group, 16);

  const auto bf16 = object(QType::BF16, WeightLayout::Direct, {4, 6});
  w = make_native_weight(rows(bf16, 2, 2), 1.0f);
  EXPECT_EQ(w.qdata, kBase + 2 * 6 * 2);
  EXPECT_EQ(w.group, 0);
  EXPECT_EQ(w.group_size, 0);
  EXPECT_EQ(w.scales, 0u);
  EXPECT_EQ(w.scale_dtype, DType::FP32);
  EXPECT_EQ(w.padded_shape, (std::array<std::int32_t, 4>{2, 6, 1, 1}));
  EXPECT_EQ(w.activation_divisor, 0.0f);  // direct weights carry no divisors
}

TEST(WeightView, RefusedViews) {
  const auto q4 = object(QType::Q4_G64_FP16, WeightLayout::RowSplit, {4, 128});
  const auto other = object(QType::Q4_G64_FP16, WeightLayout::RowSplit, {4, 128}, kBase * 2);
  const auto fp8 = object(QType::FP8, WeightLayout::RowScale, {4, 16});
  const auto nvfp4 = object(QType::NVFP4, WeightLayout::BlockScale, {256, 256});
  const auto absent = object(QType::Q4_G64_FP16, WeightLayout::RowSplit, {4, 128}, 0);
  const auto bf16 = object(QType::BF16, WeightLayout::Direct, {4, 6});
  struct Case {
    WeightView view;
    std::string message;
  };
  // q4 has 512 elements, so 448 to 640 runs past its end, while {512} and {2, 256} cover the right
  // number and fail only on rank and K. Elements 64 to 192 are as many as one row but straddle
  // two. The NVFP4 cases break the 128-row rule once by the start and once by the count.
  const std::vector<Case> cases = {
      {WeightView{{4, 128}, {}}, "weight view has no regions"},
      {WeightView{{1, 128}, {{nullptr, 0, 128}}}, "weight region exceeds its parent element domain"},
      {WeightView{{1, 128}, {{&q4, 128, 128}}}, "weight region exceeds its parent element domain"},
      {WeightView{{1, 128}, {{&q4, 448, 640}}}, "weight region exceeds its parent element domain"},
      {WeightView{{2, 128}, {{&q4, 384, 512}, {&other, 0, 128}}},
       "native input requires one contiguous parent region"},
      {WeightView{{2, 128}, {{&q4, 0, 128}, {&q4, 256, 384}}},
       "native input requires one contiguous parent region"},
      {WeightView{{3, 128}, {{&q4, 0, 128}}}, "weight view shape differs from its regions"},
      {WeightView{{512}, {{&q4, 0, 512}}}, "native Weight requires a resident logical matrix"},
      {whole(absent), "native Weight requires a resident logical matrix"},
      {WeightView{{2, 256}, {{&q4, 0, 512}}}, "quantized native Weight requires unchanged parent K"},
      {WeightView{{1, 128}, {{&q4, 64, 192}}}, "row view requires resident complete logical rows"},
      {rows(fp8, 0, 2), "this native Weight input requires a complete FP8 parent"},
      {rows(nvfp4, 64, 128), "this native Weight input requires a complete or 128-row-aligned NVFP4 parent"},
      {rows(nvfp4, 0, 64), "this native Weight input requires a complete or 128-row-aligned NVFP4 parent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message([&] { make_native_weight(c.view, 0.0f); }), c.message);
  }
  // Regions touching across parents are refused even for direct tensors.
  EXPECT_EQ(invalid_message([&] {
              const std::int32_t shape[] = {6, 2};
              make_direct_tensor(WeightView{{2, 6}, {{&bf16, 18, 24}, {&q4, 0, 6}}}, shape);
            }),
            "native input requires one contiguous parent region");
}

TEST(WeightView, CompleteParentAndMergedRegions) {
  const auto q8 = object(QType::Q8_G32_FP16, WeightLayout::RowSplit, {4, 32});
  const WeightView split{{4, 32}, {{&q8, 0, 64}, {&q8, 64, 128}}};
  EXPECT_TRUE(split.is_complete_parent());
  // The halves meet at element 64 and resolve to one region of 4 * 32 = 128 elements. Completeness
  // also needs the parent's shape, so the same range seen as {128} fails.
  const WeightRegion merged = split.resolve_region();
  EXPECT_EQ(merged.begin_element, 0u);
  EXPECT_EQ(merged.end_element, 128u);
  EXPECT_FALSE((WeightView{{128}, {{&q8, 0, 128}}}.is_complete_parent()));  // shape differs
  EXPECT_FALSE(rows(q8, 0, 2).is_complete_parent());
  EXPECT_FALSE(WeightView{}.is_complete_parent());
}

TEST(WeightView, DirectTensor) {
  const auto f32 = object(QType::FP32, WeightLayout::Direct, {2, 3, 4});
  // The last 12 of 24 floats start 12 * 4 = 48 bytes in. The view has one dimension, yet {4, 3} is
  // accepted because it also holds 12 elements.
  const WeightView tail{{12}, {{&f32, 12, 24}}};
  const std::int32_t shape[] = {4, 3};
  const Tensor t = make_direct_tensor(tail, shape);
  EXPECT_EQ(t.data, kBase + 48);
  EXPECT_EQ(t.dtype, DType::FP32);
  EXPECT_EQ(t.ne[0], 4);
  EXPECT_EQ(t.ne[1], 3);

  const auto i32 = object(QType::INT32, WeightLayout::Direct, {8});
  const std::int32_t flat[] = {8};
  EXPECT_EQ(make_direct_tensor(whole(i32), flat).dtype, DType::I32);
  const std::int32_t wrong[] = {7};
  EXPECT_EQ(invalid_message([&] { make_direct_tensor(whole(i32), wrong); }),
            "native tensor shape differs from its logical weight");
  const auto q4 = object(QType::Q4_G64_FP16, WeightLayout::RowSplit, {1, 128});
  // The count of 128 matches, so the refusal comes from the quantized layout and not from the
  // shape.
  const std::int32_t q4_shape[] = {128};
  EXPECT_EQ(invalid_message([&] { make_direct_tensor(whole(q4), q4_shape); }),
            "direct tensor requires a resident contiguous weight");
  const auto absent = object(QType::BF16, WeightLayout::Direct, {8}, 0);
  EXPECT_EQ(invalid_message([&] { make_direct_tensor(whole(absent), flat); }),
            "direct tensor requires a resident contiguous weight");
}

}  // namespace
}  // namespace drelix
