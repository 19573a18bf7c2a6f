// RMS norms, layer norm and the packing RMS norm on the host backend: launch
// routes, entry checks in their order, results against double precision and
// equal eager / deferred / captured execution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "op_test_support.h"
#include "ops/launcher/layer_norm.h"
#include "ops/launcher/layer_norm_plan.h"
#include "ops/launcher/rmsnorm.h"
#include "ops/launcher/rmsnorm_pack_tail.h"
#include "ops/launcher/rmsnorm_pack_tail_plan.h"
#include "ops/launcher/rmsnorm_plan.h"

namespace ops {
namespace {

using detail::RmsEpilogue;
using drelix::DType;
using drelix::Tensor;
using testing::bf16_close;
using testing::sample_values;

// The epilogue numbers are those of rms_expected below: 0 multiplies by 1 + weight, 1 by the
// weight, and 2 by the weight and a gate. Epilogue, width, row count and 4-byte alignment all
// influence the route.
TEST(NormPlans, RmsNormRoutesByEpilogueAndWidth) {
  struct Case {
    int e;
    std::int64_t d, rows;
    bool aligned4;
    const char* kernel;
    std::uint32_t grid, block;
  };
  // The warp kernels handle one row per 32 threads, so a block of 512 takes 16 rows: 16 * 170 rows
  // fill 170 blocks and one more row needs the 171st. The cta kernels use a block per row. For the
  // gated epilogue the step from 170 to 171 blocks also turns the fourth or third template
  // argument to false. Widths such as 96, 3584 and 9216, and tensors that are not 4-byte aligned,
  // end in the generic kernel.
  const std::vector<Case> cases = {
      {1, 5120, 7, true, "rmsnorm_cta_bf16x2_kernel<1, 256, 10, true, 5120>", 7, 256},
      {0, 5120, 7, true, "rmsnorm_cta_bf16x2_kernel<0, 256, 10, true, 5120>", 7, 256},
      {2, 5120, 170, true, "rmsnorm_cta_bf16x2_kernel<2, 512, 8, true, 0>", 170, 512},
      {2, 5120, 171, true, "rmsnorm_cta_bf16x2_kernel<2, 512, 8, false, 0>", 171, 512},
      {1, 128, 9, true, "rmsnorm_d128_bf16x2_kernel<1, 128>", 3, 128},
      {0, 128, 9, true, "rmsnorm_warp_bf16x2_kernel<0, 512, true, 0>", 1, 512},
      {2, 128, 16 * 170, true, "rmsnorm_warp_bf16x2_kernel<2, 512, true, 0>", 170, 512},
      {2, 128, 16 * 170 + 1, true, "rmsnorm_warp_bf16x2_kernel<2, 512, false, 0>", 171, 512},
      {0, 256, 5, true, "rmsnorm_warp_bf16x2_kernel<0, 128, true, 256>", 2, 128},
      {1, 256, 17, true, "rmsnorm_warp_bf16x2_kernel<1, 512, true, 0>", 2, 512},
      {1, 64, 1, true, "rmsnorm_warp_bf16x2_kernel<1, 512, true, 0>", 1, 512},
      {1, 2048, 3, true, "rmsnorm_d2048_bf16x2_kernel<1>", 3, 512},
      {0, 2048, 3, true, "rmsnorm_cta_bf16x2_kernel<0, 256, 6, true, 0>", 3, 256},
      {2, 3072, 3, true, "rmsnorm_cta_bf16x2_kernel<2, 256, 6, true, 0>", 3, 256},
      {1, 4096, 3, true, "rmsnorm_cta_bf16x2_kernel<1, 512, 8, true, 0>", 3, 512},
      {0, 8192, 3, true, "rmsnorm_cta_bf16x2_kernel<0, 512, 8, true, 0>", 3, 512},
      {1, 9216, 3, true, "rmsnorm_generic_kernel<1>", 3, 256},
      {1, 96, 3, true, "rmsnorm_generic_kernel<1>", 3, 256},
      {2, 3584, 3, true, "rmsnorm_generic_kernel<2>", 3, 256},
      {0, 5120, 3, false, "rmsnorm_generic_kernel<0>", 3, 256},
  };
  for (const auto& c : cases) {
    const auto plan = detail::plan_rmsnorm(static_cast<RmsEpilogue>(c.e), c.d, c.rows, 1e-6f, c.aligned4);
    // Kernel names repeat between cases, so the three inputs are attached to a failure instead.
    SCOPED_TRACE(std::to_string(c.e) + " " + std::to_string(c.d) + " " + std::to_string(c.rows));
    EXPECT_STREQ(plan.launch.kernel, c.kernel);
    EXPECT_EQ(plan.launch.grid, (LaunchDim{c.grid, 1, 1}));
    EXPECT_EQ(plan.launch.block, (LaunchDim{c.block, 1, 1}));
  }
}

TEST(NormPlans, LayerNormAndPackTail) {
  // The 1152-wide kernel packs 4 rows into a block of 128 threads, so 9 rows need 3 blocks.
  auto plan = detail::plan_layer_norm(1152, 9, 1e-6f, true);
  EXPECT_STREQ(plan.launch.kernel, "layer_norm_d1152_warp_kernel<128>");
  EXPECT_EQ(plan.launch.grid, (LaunchDim{3, 1, 1}));
  EXPECT_EQ(plan.launch.block, (LaunchDim{128, 1, 1}));
  // Same shape without 4-byte alignment: the special kernel is not usable and the generic one
  // takes a block per row.
  plan = detail::plan_layer_norm(1152, 9, 1e-6f, false);
  EXPECT_STREQ(plan.launch.kernel, "layer_norm_kernel<256>");
  EXPECT_EQ(plan.launch.grid, (LaunchDim{9, 1, 1}));
  // Rows beyond grid.x are looped over by the kernel.
  EXPECT_EQ(detail::plan_layer_norm(2, 4294967295LL, 1e-6f, true).launch.grid.x, kMaxGridX);
  // Of 16 columns per lane the first is dropped, which leaves 15 along x, with the 8 lanes along
  // y.
  const auto tail = detail::plan_rmsnorm_pack_tail(16, 8);
  EXPECT_STREQ(tail.launch.kernel, "rmsnorm_pack_tail_kernel<512>");
  EXPECT_EQ(tail.launch.grid, (LaunchDim{15, 8, 1}));
  EXPECT_EQ(tail.launch.block, (LaunchDim{512, 1, 1}));
}

class NormTest : public testing::OpTest {};

// Double-precision RMS norm of one row with the given epilogue.
std::vector<double> rms_expected(const std::vector<float>& x, const std::vector<float>& w,
                                 const std::vector<float>* z, double eps, int epilogue) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  // eps is added to the mean of the squares, inside the root. For a row of 3 and 4 the mean is
  // 12.5, r is about 0.283 and the normalised values are about 0.849 and 1.131.
  const double r = 1.0 / std::sqrt(eps + s / x.size());
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double n = r * x[i];
    // Exactly one of the three lines applies. With unit offset a stored weight of 0 means a factor
    // of 1.
    if (epilogue == 0) out[i] = n * (1.0 + w[i]);
    if (epilogue == 1) out[i] = n * w[i];
    // The gate is z times its sigmoid (SiLU), so z = 0 gives 0. z is dereferenced only here, which
    // is why callers of the other epilogues may pass null.
    if (epilogue == 2) out[i] = n * w[i] * ((*z)[i] / (1.0 + std::exp(-double((*z)[i]))));
  }
  return out;
}

TEST_F(NormTest, RmsNormEpiloguesMatchDoublePrecision) {
  // The widths reach different kernels according to the route table: 128 has its own routes, 96
  // goes to the generic kernel and 5120 to the cta kernels. A single width would leave the others
  // untested.
  for (const int d : {128, 96, 5120}) {
    const int rows = 3;
    const auto x_v = sample_values(static_cast<std::size_t>(d) * rows, 3.0f, d);
    const auto w_v = sample_values(d, 1.5f, d + 1);
    const auto z_v = sample_values(static_cast<std::size_t>(d) * rows, 4.0f, d + 2);
    auto* x = bf16_buffer(x_v);
    auto* w = bf16_buffer(w_v);
    auto* z = bf16_buffer(z_v);
    auto* out = alloc<std::uint16_t>(static_cast<std::size_t>(d) * rows);
    // The output buffer is reused, so each epilogue must be synchronised and compared before the
    // next one overwrites it.
    for (const int e : {0, 1, 2}) {
      const Tensor tx = bf16(x, {d, rows});
      const Tensor tout = bf16(out, {d, rows});
      if (e == 2) {
        rmsnorm_gated(tx, bf16(w, {d}), bf16(z, {d, rows}), 1e-6f, tout, stream_);
      } else {
        // The flag asks for the 1 + weight form and so is true for epilogue 0 alone; the gated
        // form has its own entry point.
        rmsnorm(tx, bf16(w, {d}), 1e-6f, e == 0, tout, stream_);
      }
      sync();
      for (int r = 0; r < rows; ++r) {
        // The reference works on the float samples, not on the BF16 buffers, so it holds only as
        // far as the samples convert without loss.
        const std::vector<float> xr(x_v.begin() + r * d, x_v.begin() + (r + 1) * d);
        const std::vector<float> zr(z_v.begin() + r * d, z_v.begin() + (r + 1) * d);
        const auto expected = rms_expected(xr, w_v, &zr, 1e-6, e);
        for (int i = 0; i < d; ++i) {
          ASSERT_TRUE(bf16_close(drelix::bf16_to_float(out[r * d + i]), expected[i], 1.5))
              << "d " << d << " e " << e << " row " << r << " i " << i;
        }
      }
    }
  }
}

TEST_F(NormTest, RmsNormWithUnitOffsetAndZeroWeightIsThePlainNorm) {
  const auto x_v = sample_values(256, 2.0f, 5);
  auto* x = bf16_buffer(x_v);
  // Passed on as alloc returns it; the test needs these weights to be zero, so that 1 + weight is
  // 1 throughout.
  auto* w = alloc<std::uint16_t>(128);
  auto* out = alloc<std::uint16_t>(256);
  rmsnorm(bf16(x, {128, 2}), bf16(w, {128}), 1e-6f, true, bf16(out, {128, 2}), stream_);
  sync();
  const std::vector<float> ones(128, 1.0f);
  for (int r = 0; r < 2; ++r) {
    const std::vector<float> xr(x_v.begin() + r * 128, x_v.begin() + (r + 1) * 128);
    // Weights of 1 with the plain epilogue equal weights of 0 with unit offset: n * 1 against n *
    // (1 + 0).
    const auto expected = rms_expected(xr, ones, nullptr, 1e-6, 1);
    for (int i = 0; i < 128; ++i) {
      EXPECT_TRUE(bf16_close(drelix::bf16_to_float(out[r * 128 + i]), expected[i])) << i;
    }
  }
}

TEST_F(NormTest, LayerNormMatchesDoublePrecisionAndKeepsBiasOnConstantRows) {
  const int d = 1152;
  const int rows = 3;
  auto x_v = sample_values(static_cast<std::size_t>(d) * rows, 4.0f, 11);
  // With all values equal the deviation from the mean is 0, and eps keeps the divisor at
  // sqrt(1e-6) = 1e-3 instead of 0. The normalised value is then 0 rather than NaN, and only the
  // bias remains.
  for (int i = 0; i < d; ++i) x_v[2 * d + i] = 1.5f;  // constant row
  const auto w_v = sample_values(d, 2.0f, 12);
  const auto b_v = sample_values(d, 1.0f, 13);
  auto* x = bf16_buffer(x_v);
  auto* w = bf16_buffer(w_v);
  auto* b = bf16_buffer(b_v);
  auto* out = alloc<std::uint16_t>(static_cast<std::size_t>(d) * rows);
  layer_norm(bf16(x, {d, rows}), bf16(w, {d}), bf16(b, {d}), 1e-6f, bf16(out, {d, rows}), stream_);
  sync();
  // Stops before the constant row, which is compared exactly further down.
  for (int r = 0; r < 2; ++r) {
    double mean = 0;
    for (int i = 0; i < d; ++i) mean += x_v[r * d + i];
    mean /= d;
    double var = 0;
    for (int i = 0; i < d; ++i) var += (x_v[r * d + i] - mean) * (x_v[r * d + i] - mean);
    // The variance divides by d, not d - 1.
    var /= d;
    for (int i = 0; i < d; ++i) {
      const double expected = (x_v[r * d + i] - mean) / std::sqrt(var + 1e-6) * w_v[i] + b_v[i];
      ASSERT_TRUE(bf16_close(drelix::bf16_to_float(out[r * d + i]), expected, 2.0))
          << r << " " << i << " " << drelix::bf16_to_float(out[r * d + i]) << " " << expected;
    }
  }
  // Exact equality is possible because 0 times the weight adds nothing; a small error in the mean
  // of the row would show here. It also needs bias samples that BF16 can hold exactly.
  for (int i = 0; i < d; ++i) EXPECT_EQ(drelix::bf16_to_float(out[2 * d + i]), b_v[i]) << i;
}

// The draft model's width, and a small width the host reference takes under
// structural admission (a small test model's draft head).
TEST_F(NormTest, PackTailNormalisesAndPacksTheTailColumns) {
  for (const int hidden : {5120, 256}) {
    SCOPED_TRACE(hidden);
    const int w_cols = 2;
    const int lanes = 3;
    const auto in_v = sample_values(static_cast<std::size_t>(hidden) * w_cols * lanes, 3.0f, 21);
    const auto w_v = sample_values(hidden, 1.0f, 22);
    auto* in = bf16_buffer(in_v);
    auto* w = bf16_buffer(w_v);
    auto* out = alloc<std::uint16_t>(static_cast<std::size_t>(hidden) * lanes);
    // The op takes neither eps nor an offset flag; the expectation below therefore fixes eps at
    // 1e-6 and uses the plain weight epilogue.
    rmsnorm_pack_tail(bf16(in, {hidden, w_cols, lanes}), bf16(w, {hidden}), bf16(out, {hidden, lanes}),
                      stream_);
    sync();
    for (int b = 0; b < lanes; ++b) {
      // Column 0 of each lane is skipped. With two columns per lane one remains, so the output has
      // a single column per lane and b can index it directly.
      const int column = b * w_cols + 1;  // input columns 1, 3, 5
      const std::vector<float> xr(in_v.begin() + column * hidden, in_v.begin() + (column + 1) * hidden);
      const auto expected = rms_expected(xr, w_v, nullptr, 1e-6, 1);
      for (int i = 0; i < hidden; ++i) {
        ASSERT_TRUE(bf16_close(drelix::bf16_to_float(out[b * hidden + i]), expected[i], 1.5))
            << b << " " << i;
      }
    }
  }
}

// As many calls as possible combine a fault with one that is checked later, and the earlier
// message must win. The order is type, eps, dimensions, size, shapes, row limit, contiguity and
// null data for rmsnorm; layer_norm follows a similar one, with its grid limit last.
TEST_F(NormTest, EntryChecksRunInOrder) {
  auto* a = alloc<std::uint16_t>(4096);
  auto* b = alloc<std::uint16_t>(4096);
  auto* c = alloc<std::uint16_t>(4096);
  const Tensor x = bf16(a, {8, 2});
  const Tensor w = bf16(b, {8});
  const Tensor out = bf16(c, {8, 2});
  Tensor fp32 = x;
  fp32.dtype = DType::FP32;
  Tensor negative = x;
  negative.ne[1] = -1;
  Tensor huge = x;
  huge.ne[0] = huge.ne[1] = huge.ne[2] = huge.ne[3] = 1 << 20;
  Tensor null_x = x;
  null_x.data = 0;
  // Keeps 8 of 16 values per column, so the shape equals that of x while the columns stay 16
  // values apart. Shape checks pass and only contiguity fails.
  const Tensor strided = bf16(a, {16, 2}).slice(0, 0, 8);
  const Tensor wrong_w = bf16(b, {4});
  const Tensor other_shape = bf16(c, {8, 3});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 65536 * 32768 * 2 is 2^32 rows, one more than a 32-bit count can hold. The address is made up,
  // which works because the call is refused before any data is read.
  Tensor many_rows(0x1000, DType::BF16, {1, 65536, 32768, 2});

  expect_error([&] { rmsnorm(x, fp32, nan, false, out, stream_); }, "rmsnorm: x/weight/z/out must be BF16");
  expect_error([&] { rmsnorm_gated(x, w, fp32, 1e-6f, out, stream_); },
               "rmsnorm: x/weight/z/out must be BF16");
  // Zero is refused as well as NaN, and the negative dimension of x must not be reported before
  // it.
  expect_error([&] { rmsnorm(negative, w, 0.0f, false, out, stream_); },
               "rmsnorm: eps must be positive and finite");
  expect_error([&] { rmsnorm(negative, w, nan, false, out, stream_); },
               "rmsnorm: eps must be positive and finite");
  expect_error([&] { rmsnorm(negative, wrong_w, 1e-6f, false, out, stream_); },
               "rmsnorm: x dimensions must be nonnegative");
  expect_error([&] { rmsnorm(x, w, 1e-6f, false, negative, stream_); },
               "rmsnorm: out dimensions must be nonnegative");
  expect_error([&] { rmsnorm_gated(x, w, negative, 1e-6f, out, stream_); },
               "rmsnorm: z dimensions must be nonnegative");
  expect_error([&] { rmsnorm(huge, w, 1e-6f, false, out, stream_); }, "rmsnorm: tensor size overflows int64");
  // Weight, z and output are all wrong here; the output shape is compared first, then z in the
  // next call, and the weight after both.
  expect_error([&] { rmsnorm_gated(x, wrong_w, other_shape, 1e-6f, other_shape, stream_); },
               "rmsnorm: x/out shapes must match");
  expect_error([&] { rmsnorm_gated(x, wrong_w, other_shape, 1e-6f, out, stream_); },
               "rmsnorm: x/z shapes must match");
  expect_error([&] { rmsnorm(null_x, wrong_w, 1e-6f, false, out, stream_); },
               "rmsnorm: weight must be 1-D with ne[0] == x.ne[0]");
  expect_error([&] { rmsnorm(many_rows, bf16(b, {1}), 1e-6f, false, many_rows, stream_); },
               "rmsnorm: row count exceeds CUDA grid limit");
  // The null output does not matter yet: contiguity is tested before the data pointers.
  expect_error([&] { rmsnorm(strided, w, 1e-6f, false, null_x, stream_); },
               "rmsnorm: x/weight/z/out must be contiguous");
  expect_error([&] { rmsnorm(null_x, w, 1e-6f, false, out, stream_); },
               "rmsnorm: x/weight/z/out data must be non-null");

  const Tensor bias = w;
  expect_error([&] { layer_norm(x, w, fp32, nan, out, stream_); },
               "layer_norm: x/weight/bias/out must be BF16");
  expect_error([&] { layer_norm(negative, w, bias, -1.0f, out, stream_); },
               "layer_norm: eps must be positive and finite");
  // Unlike rmsnorm, the message does not say which tensor has the negative dimension.
  expect_error([&] { layer_norm(negative, w, bias, 1e-6f, other_shape, stream_); },
               "layer_norm: negative dimension");
  expect_error([&] { layer_norm(huge, w, bias, 1e-6f, out, stream_); },
               "layer_norm: tensor size overflows int64");
  expect_error([&] { layer_norm(x, wrong_w, bias, 1e-6f, other_shape, stream_); },
               "layer_norm: x/out shapes must match");
  expect_error([&] { layer_norm(strided, w, wrong_w, 1e-6f, out, stream_); },
               "layer_norm: weight/bias must have shape [x.ne[0]]");
  expect_error([&] { layer_norm(strided, w, bias, 1e-6f, null_x, stream_); },
               "layer_norm: tensors must be contiguous");
  expect_error([&] { layer_norm(x, w, bias, 1e-6f, null_x, stream_); },
               "layer_norm: tensor data must be non-null");
  // 2^32 rows again, one above the count the plan test accepts and caps at kMaxGridX.
  Tensor rows_4g(0x1000, DType::BF16, {1, 65536, 65536, 1});
  expect_error([&] { layer_norm(rows_4g, bf16(b, {1}), bf16(b, {1}), 1e-6f, rows_4g, stream_); },
               "layer_norm: launch grid exceeds CUDA limit");

  // Pack tail: per-operand form first, then shapes, then overlap.
  constexpr int kHidden = 5120;
  auto* big = alloc<std::uint16_t>(kHidden * 8);
  const Tensor in = bf16(big, {kHidden, 2, 2});
  const Tensor tw = bf16(b, {kHidden});
  // Starts right after the 4 input columns in the same buffer. Touching without sharing a value is
  // allowed, which gives the overlap case at the end an exact boundary.
  Tensor tout = bf16(big + kHidden * 4, {kHidden, 2});
  Tensor misaligned = tw;
  // Four bytes keep the address aligned for BF16 values but break the 16-byte alignment this op
  // asks for.
  misaligned.data += 4;
  expect_error([&] { rmsnorm_pack_tail(fp32, misaligned, tout, stream_); },
               "rmsnorm_pack_tail: input must be contiguous 16-byte-aligned BF16");
  expect_error([&] { rmsnorm_pack_tail(in, misaligned, fp32, stream_); },
               "rmsnorm_pack_tail: weight must be contiguous 16-byte-aligned BF16");
  // A null output falls under the same message as a wrong type or alignment; this op has no
  // separate null message here.
  expect_error([&] { rmsnorm_pack_tail(in, tw, null_x, stream_); },
               "rmsnorm_pack_tail: output must be contiguous 16-byte-aligned BF16");
  expect_error(
      [&] {
        // W = 17 is one above the largest allowed. The short weight is a later fault and must stay
        // unreported.
        rmsnorm_pack_tail(bf16(big, {kHidden, 17, 1}), bf16(b, {8}), tout, stream_);
      },
      "rmsnorm_pack_tail: input must have shape [5120,W,B], W=2..16, B=1..8");
  expect_error([&] { rmsnorm_pack_tail(in, bf16(b, {8}), bf16(c, {8}), stream_); },
               "rmsnorm_pack_tail: weight must have shape [5120]");
  {
    // Only the built width under exact admission; never a width of partial
    // 16-byte vectors.
    const Tensor narrow_in = bf16(big, {256, 2, 2});
    expect_error(
        [&] {
          // 260 values are 520 bytes, 32 whole vectors of 16 bytes and half of another, so the
          // width is refused even under structural admission.
          rmsnorm_pack_tail(bf16(big, {260, 2, 2}), tw, tout, stream_);
        },
        "rmsnorm_pack_tail: input must have shape [5120,W,B], W=2..16, B=1..8");
    // Width 256 is 512 bytes, a whole number of vectors, and the test above runs it. Only exact
    // admission turns it away, and the scope ends that again.
    const testing::ExactAdmission exact;
    expect_error(
        [&] {
          rmsnorm_pack_tail(narrow_in, bf16(b, {256}), bf16(c, {256, 2}), stream_);
        },
        "rmsnorm_pack_tail: input must have shape [5120,W,B], W=2..16, B=1..8");
  }
  expect_error(
      [&] {
        // With W = 2 and B = 2 the output needs (2 - 1) * 2 = 2 columns, so 3 are refused.
        rmsnorm_pack_tail(in, tw, bf16(big + kHidden * 4, {kHidden, 3}), stream_);
      },
      "rmsnorm_pack_tail: output must have shape [5120,(W-1)B]");
  expect_error(
      [&] {
        // One column earlier than tout, so the first output column lies on the last input column.
        rmsnorm_pack_tail(in, tw, bf16(big + kHidden * 3, {kHidden, 2}), stream_);
      },
      "rmsnorm_pack_tail: tensors must not overlap");
}

TEST_F(NormTest, RmsNormRunsAlikeEagerDeferredAndCaptured) {
  const auto x_v = sample_values(512, 2.0f, 31);
  const auto w_v = sample_values(256, 1.0f, 32);
  auto* x = bf16_buffer(x_v);
  auto* w = bf16_buffer(w_v);
  auto* out = alloc<std::uint16_t>(512);
  // By the route table a width of 256 with the plain epilogue goes to a warp kernel, so this
  // covers a kernel that places several rows in one block. Clearing the output first makes sure
  // each mode writes its own result.
  expect_same_in_all_modes(
      [&] { std::fill(out, out + 512, 0); },
      [&] {
        rmsnorm(bf16(x, {256, 2}), bf16(w, {256}), 1e-6f, false, bf16(out, {256, 2}), stream_);
      },
      [&] { return raw(out, 512); });
}

}  // namespace
}  // namespace ops
