// Sizing of the layer projections and the FFN, and the text RoPE axis check.
#include <gtest/gtest.h>

#include <stdexcept>

#include "models/qwen3_5/execution/ffn.h"
#include "models/qwen3_5/execution/projection_dispatch.h"
#include "models/qwen3_5/execution/text_rope.h"

namespace drelix::models::qwen3_5::execution {
namespace {

// Sets only the format and the shape, which is what the sizing functions are compared on here; no
// weight data is involved.
Weight weight(QType qtype, std::int32_t rows, std::int32_t k) {
  Weight w;
  w.qtype = qtype;
  w.rows = rows;
  w.k = k;
  return w;
}

NativeProjectionWeight single(QType qtype, std::int32_t rows, std::int32_t k,
                              drelix::ActivationPolicy policy = drelix::ActivationPolicy::A16Only) {
  return NativeProjectionWeight{weight(qtype, rows, k), policy};
}

// The two GDN shapes fit the parent weights used below. For the narrow one, 16 * 128 = 2048 and 32
// * 128 = 4096, and 2 * 2048 + 2 * 4096 = 12288 is the row count of the Q8 parent. The wide one
// gives 2 * 2048 + 2 * 6144 = 16384 in the same way.
const GdnHeadGeometry kWide{16, 128, 48, 128};
const GdnHeadGeometry kNarrow{16, 128, 32, 128};

TEST(ProjectionSizing, IntervalsAreCheckedFirstAndPairedFormsNeedNothing) {
  const ProjectionNativeForm paired =
      PairedProjectionWeights{weight(QType::Q4_G64_FP16, 7168, 5120), weight(QType::Q5_G64_FP16, 7168, 5120)};
  // Paired weights need no scratch even for an upper bound of 1048576 columns. The same weights
  // must still throw for a bad interval below, so the zero result may not be returned before the
  // interval is checked.
  EXPECT_EQ(attention_projection_workspace(paired, 1, 1 << 20), 0u);
  EXPECT_EQ(gdn_projection_workspace(paired, 1, 1 << 20), 0u);
  struct Case {
    std::int32_t lo, hi;
  } bad[] = {{0, 4}, {5, 4}, {-1, 1}};
  for (const Case& c : bad) {
    // The inner catch compares the message and rethrows, so that the outer macro can still check
    // the exception type.
    EXPECT_THROW(
        {
          try {
            attention_projection_workspace(paired, c.lo, c.hi);
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "attention projection: invalid column interval");
            throw;
          }
        },
        std::invalid_argument);
    EXPECT_THROW(
        {
          try {
            gdn_projection_workspace(paired, c.lo, c.hi);
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "GDN projection: invalid column interval");
            throw;
          }
        },
        std::invalid_argument);
    // The weights are default-constructed, so the interval has to be rejected whatever the weights
    // hold.
    EXPECT_THROW(ffn_workspace(DenseFfnWeights{}, c.lo, c.hi), std::invalid_argument);
  }
}

// A single parent weight must pass its own format, shape and activation policy on to the matching
// operation, along with the interval unchanged. AllowA8 is used instead of the helper's default
// A16Only, so a dropped policy can show in the size.
TEST(ProjectionSizing, SingleParentsSizeByTheirOperation) {
  const auto a8 = drelix::ActivationPolicy::AllowA8;
  const NativeProjectionWeight attention = single(QType::FP8, 14336, 5120, a8);
  const NativeProjectionWeight gdn = single(QType::FP8, 16384, 5120, a8);
  for (const auto& [lo, hi] : {std::pair{1, 1}, std::pair{1, 512}, std::pair{64, 4096}}) {
    EXPECT_EQ(
        attention_projection_workspace(attention, lo, hi),
        ops::attn_input_proj_workspace(QType::FP8, 14336, 5120, ops::ActivationPolicy::AllowA8, lo, hi));
    EXPECT_EQ(gdn_projection_workspace(gdn, lo, hi),
              ops::gdn_input_proj_workspace(QType::FP8, 16384, 5120, ops::ActivationPolicy::AllowA8, lo, hi));
  }
}

TEST(ProjectionSizing, ConvolutionBlocksUseTheWidthEntryForPairsAndQ8AndAreNeverEmpty) {
  const ProjectionNativeForm q8 = single(QType::Q8_G32_FP16, 12288, 2048);
  const ProjectionNativeForm nvfp4 = single(QType::NVFP4, 16384, 5120, drelix::ActivationPolicy::AllowA4);
  // The step of 7 makes this run for b = 1 and b = 8 only.
  for (std::int32_t b = 1; b <= 8; b += 7) {
    // Q8 is sized from the widths 2048, 2048 and 4096 derived from the head geometry, while NVFP4
    // below is sized from the format and shape of the parent weight.
    EXPECT_EQ(
        gdn_conv_record_workspace(q8, kNarrow, b, 2, 16),
        std::max<std::uint64_t>(1, ops::gdn_input_proj_conv_record_workspace(2048, 2048, 4096, b, 2, 16)));
    EXPECT_EQ(
        gdn_conv_snapshot_workspace(q8, kNarrow, b, 1, 1),
        std::max<std::uint64_t>(1, ops::gdn_input_proj_conv_snapshot_workspace(2048, 2048, 4096, b, 1, 1)));
    EXPECT_EQ(
        gdn_conv_snapshot_workspace(nvfp4, kWide, b, 1, 1),
        std::max<std::uint64_t>(1, ops::gdn_input_proj_conv_snapshot_workspace(
                                       QType::NVFP4, 16384, 5120, ops::ActivationPolicy::AllowA4, b, 1, 1)));
  }
  // A width entry that needs no scratch still gives a one-byte block.
  EXPECT_EQ(ops::gdn_input_proj_conv_snapshot_workspace(2048, 2048, 4096, 1, 1, 1), 0u);
  EXPECT_EQ(gdn_conv_snapshot_workspace(q8, kNarrow, 1, 1, 1), 1u);
}

TEST(ProjectionSizing, DenseFfnIsTheHiddenPlaneThenTheLargerOperationWorkspace) {
  // Operations without workspace: exactly the hidden plane, unrounded.
  const DenseFfnWeights q8{single(QType::Q8_G32_FP16, 200, 64), single(QType::Q8_G32_FP16, 64, 100)};
  // The hidden width is the down projection's input size, 100, which is half of the 200 gate/up
  // rows. Three columns at two bytes per element give 600 bytes.
  EXPECT_EQ(ffn_workspace(q8, 1, 3), 100u * 3 * 2);
  const std::int32_t hi = 300;
  const auto a8 = drelix::ActivationPolicy::AllowA8;
  const DenseFfnWeights fp8{single(QType::FP8, 2 * 17408, 5120, a8), single(QType::FP8, 5120, 17408, a8)};
  const std::uint64_t swiglu =
      ops::linear_swiglu_workspace(QType::FP8, 2 * 17408, 5120, ops::ActivationPolicy::AllowA8, 1, hi);
  const std::uint64_t add =
      ops::linear_add_workspace(QType::FP8, 5120, 17408, ops::ActivationPolicy::AllowA8, 1, hi);
  // Without this check the next equality could hold with no operation workspace at all and would
  // prove nothing about it.
  ASSERT_GT(std::max(swiglu, add), 0u);
  const std::uint64_t hidden = 17408ull * hi * 2;
  // The two operations share one scratch area, so the larger of their needs is added and not the
  // sum.
  EXPECT_EQ(ffn_workspace(fp8, 1, hi), hidden + std::max(swiglu, add));
  // Unfused, and formats the fused SwiGLU does not take: the gate/up plane
  // lives beside the hidden plane until the product is formed.
  const DenseFfnWeights bf16{single(QType::BF16, 2 * 17408, 5120), single(QType::BF16, 5120, 17408)};
  // The gate/up plane has 2 * 17408 rows, twice the hidden plane, so the total is three hidden
  // planes: 3 * 10444800 = 31334400 bytes for 300 columns.
  EXPECT_EQ(ffn_workspace(bf16, 1, hi), hidden + 2 * hidden);
  // Setting the last argument must not change the size, since BF16 already takes the route with
  // the separate gate/up plane.
  EXPECT_EQ(ffn_workspace(bf16, 1, hi, true), hidden + 2 * hidden);
  // A down projection linear_add does not take adds through a plane.
  const DenseFfnWeights q6_down{single(QType::Q8_G32_FP16, 200, 64), single(QType::Q6_G64_FP16, 64, 100)};
  // The hidden plane is again 600 bytes, but now another plane follows it, so it is rounded up to
  // 768. The added plane holds 64 output rows for 3 columns at two bytes, 384 bytes, for a total
  // of 1152.
  EXPECT_EQ(ffn_workspace(q6_down, 1, 3), 768u + 64 * 3 * 2);
}

TEST(ProjectionSizing, MixtureOfExpertsTakesTheOperationWorkspace) {
  ops::SparseMoeWeights moe;
  moe.routed_gate_up = weight(QType::Q4_G64_FP16, 256 * 1024, 2048);
  moe.routed_down = weight(QType::Q5_G64_FP16, 256 * 2048, 512);
  for (const auto& [lo, hi] : {std::pair{1, 1}, std::pair{1, 40}, std::pair{1, 2048}}) {
    // The expected size depends on the two formats and the interval, not on the weight shapes set
    // above, and is never less than one byte.
    EXPECT_EQ(ffn_workspace(moe, lo, hi),
              std::max<std::uint64_t>(
                  1, ops::sparse_moe_workspace(QType::Q4_G64_FP16, QType::Q5_G64_FP16, lo, hi)));
  }
}

// The three tensors share address and type and differ only in shape, so the outcome turns on the
// number of position axes. The sectioned map passes with one or two axes and is refused with
// three, where the axes must alternate as 0, 1, 2.
TEST(TextRope, OnlyThreeAxisPositionsNeedTheInterleavedMap) {
  RopeConfig interleaved;
  interleaved.axis_table = {0, 1, 2, 0, 1, 2, 0};
  RopeConfig sectioned;
  sectioned.axis_table = {0, 0, 1, 1, 2, 2, 0};
  const Tensor t1(0x1000, DType::I32, {7});
  const Tensor t2(0x1000, DType::I32, {7, 2});
  const Tensor t3(0x1000, DType::I32, {7, 3});
  EXPECT_NO_THROW(check_mrope_axis_mapping(t1, sectioned));
  EXPECT_NO_THROW(check_mrope_axis_mapping(t2, sectioned));
  EXPECT_NO_THROW(check_mrope_axis_mapping(t3, interleaved));
  try {
    check_mrope_axis_mapping(t3, sectioned);
    // Reached only if nothing was thrown; without it an accepted map would let the test pass
    // silently.
    ADD_FAILURE() << "sectioned map accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "text RoPE: this MRoPE axis mapping has no native route");
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution
