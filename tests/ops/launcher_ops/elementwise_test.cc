// Element-wise BF16 operations on the host backend: launch plans, the entry
// checks in their order, results against double-precision formulas and
// equal eager / deferred / captured execution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "op_test_support.h"
#include "ops/launcher/add_bias.h"
#include "ops/launcher/add_bias_plan.h"
#include "ops/launcher/gelu.h"
#include "ops/launcher/gelu_plan.h"
#include "ops/launcher/sigmoid_gate_mul.h"
#include "ops/launcher/sigmoid_gate_mul_plan.h"
#include "ops/launcher/silu_and_mul.h"
#include "ops/launcher/silu_and_mul_plan.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;
using testing::bf16_close;
using testing::sample_values;

// Reference in double precision. SiLU is written as g * sigmoid(g) in the tests below.
double sigmoid(double g) { return 1.0 / (1.0 + std::exp(-g)); }

TEST(ElementwisePlans, SigmoidMulRoutesAndGrids) {
  struct Case {
    std::int64_t n;
    std::uint64_t gate, x;
    const char* kernel;
    std::uint32_t grid;
  };
  // The vector and pair routes take 2048 elements per block and the scalar route 256, so 4096
  // elements need 2 blocks and 513 need 3. The 9000-block row is capped at 4096.
  const std::vector<Case> cases = {
      {16, 0x1000, 0x2000, "sigmoid_gate_mul_bf16x8_kernel", 1},
      {2048LL * 9000, 0x1000, 0x2000, "sigmoid_gate_mul_bf16x8_kernel", 4096},
      {7, 0x1000, 0x2000, "sigmoid_gate_mul_bf16x2_kernel", 1},
      {4096, 0x1004, 0x2000, "sigmoid_gate_mul_bf16x2_kernel", 2},
      {513, 0x1002, 0x2000, "sigmoid_gate_mul_scalar_kernel", 3},
  };
  for (const auto& c : cases) {
    const auto plan = detail::plan_sigmoid_mul(c.n, c.gate, c.x);
    EXPECT_STREQ(plan.launch.kernel, c.kernel) << c.n;
    EXPECT_EQ(plan.launch.grid, (LaunchDim{c.grid, 1, 1})) << c.n;
    EXPECT_EQ(plan.launch.block, (LaunchDim{256, 1, 1}));
  }
}

// The addresses are made up, since the plan looks only at addresses, shapes and strides. Packed
// inputs run as one flat range, and split rows get one grid row per token.
TEST(ElementwisePlans, SiluMulRoutesByLayout) {
  const Tensor packed(0x1000, DType::BF16, {64, 3});
  const Tensor fused(0x2000, DType::BF16, {128, 3});  // [gate | up] rows of 128
  // Both halves keep the fused row step of 256 bytes, so they are not contiguous; up starts 128
  // bytes after gate.
  const Tensor gate = fused.slice(0, 0, 64);
  const Tensor up = fused.slice(0, 64, 64);
  const Tensor out(0x4000, DType::BF16, {64, 3});
  // One input that is only 2-byte aligned is enough to force the scalar kernel.
  Tensor odd_packed(0x1002, DType::BF16, {64, 3});

  auto plan = detail::plan_silu_mul(packed, packed, out);
  EXPECT_STREQ(plan.launch.kernel, "silu_and_mul_kernel");
  // All 192 elements fit one block here, while the scalar kernel below needs two.
  EXPECT_EQ(plan.launch.grid, (LaunchDim{1, 1, 1}));
  EXPECT_EQ(plan.launch.block, (LaunchDim{128, 1, 1}));
  plan = detail::plan_silu_mul(odd_packed, packed, out);
  EXPECT_STREQ(plan.launch.kernel, "silu_and_mul_scalar_kernel");
  EXPECT_EQ(plan.launch.grid.x, 2u);  // ceil(192 / 128)
  plan = detail::plan_silu_mul(gate, up, out);
  EXPECT_STREQ(plan.launch.kernel, "silu_and_mul_dim0_split_kernel");
  EXPECT_EQ(plan.launch.grid, (LaunchDim{1, 3, 1}));
  EXPECT_EQ(plan.slices, 1);
  // A split view whose rows are not 4-byte aligned, and a 3-D view, take the
  // fully strided route.
  const Tensor shifted = Tensor(0x2000, DType::BF16, {129, 3}).slice(0, 1, 64);
  // The shifted gate starts at 0x2002 and its rows are 258 bytes apart. The up view still
  // qualifies for the split route, so one unsuitable input decides.
  EXPECT_STREQ(detail::plan_silu_mul(shifted, up, out).launch.kernel, "silu_and_mul_strided_input_kernel");
  const Tensor wide(0x8000, DType::BF16, {128, 2, 2});
  EXPECT_STREQ(detail::plan_silu_mul(wide.slice(0, 0, 64), wide.slice(0, 64, 64),
                                     Tensor(0x4000, DType::BF16, {64, 2, 2}))
                   .launch.kernel,
               "silu_and_mul_strided_input_kernel");
  // 65536 tokens: two slices of 65535 and 1 columns.
  const Tensor many(0x10000, DType::BF16, {4, 65536});
  const Tensor many_out(0x90000, DType::BF16, {2, 65536});
  plan = detail::plan_silu_mul(many.slice(0, 0, 2), many.slice(0, 2, 2), many_out);
  // The grid's y dimension ends at 65535, so the last token needs a launch of its own. The plan
  // describes the first slice.
  EXPECT_EQ(plan.slices, 2);
  EXPECT_EQ(plan.launch.grid.y, 65535u);
}

TEST(ElementwisePlans, AddBiasAndGeluRoutes) {
  struct BiasCase {
    std::int64_t d, rows;
    std::uint64_t bias, x;
    const char* kernel;
    LaunchDim grid;
  };
  // With 2048 values per block, D = 4096 needs 2 blocks per row. The <256, 4> form puts four rows
  // in a block, 2000 / 4 = 500. At 262141 rows that would take 65536 blocks, one over the limit,
  // and the pair kernel is expected with y capped at 65535. The scalar kernel ignores rows: 7 *
  // 100 = 700 elements at 256 per block need 3 blocks.
  const std::vector<BiasCase> bias_cases = {
      {4096, 10, 0x1000, 0x2000, "add_bias_bf16x8_kernel<256, 1>", {2, 10, 1}},
      {1024, 2000, 0x1000, 0x2000, "add_bias_bf16x8_kernel<256, 4>", {1, 500, 1}},
      {8, 262141, 0x1000, 0x2000, "add_bias_bf16x2_kernel<256>", {1, 65535, 1}},
      {6, 70000, 0x1000, 0x2000, "add_bias_bf16x2_kernel<256>", {1, 65535, 1}},
      {7, 100, 0x1000, 0x2000, "add_bias_kernel", {3, 1, 1}},
      {8, 100, 0x1000, 0x2002, "add_bias_kernel", {4, 1, 1}},
  };
  for (const auto& c : bias_cases) {
    const auto plan = detail::plan_add_bias(c.d, c.rows, c.bias, c.x);
    EXPECT_STREQ(plan.launch.kernel, c.kernel) << c.d << "x" << c.rows;
    EXPECT_EQ(plan.launch.grid, c.grid) << c.d << "x" << c.rows;
  }
  struct GeluCase {
    std::int64_t n;
    std::uint64_t x;
    bool tanh_form;
    const char* kernel;
    std::uint32_t grid;
  };
  // 33554432 / 2048 = 16384 blocks, so this plan is not capped at 4096 as the sigmoid one is.
  // Eight more elements move to the pair kernel and need one block more. A single element goes to
  // the scalar kernel even when aligned. The bool in the kernel name is the tanh form.
  const std::vector<GeluCase> gelu_cases = {
      {33554432, 0x1000, true, "gelu_bf16x8_kernel<true, 256>", 16384},
      {33554440, 0x1000, false, "gelu_bf16x2_kernel<false, 256>", 16385},
      {9, 0x1004, false, "gelu_bf16x2_kernel<false, 256>", 1},
      {1, 0x1000, true, "gelu_kernel<true>", 1},
      {300, 0x1002, false, "gelu_kernel<false>", 2},
  };
  for (const auto& c : gelu_cases) {
    const auto plan = detail::plan_gelu(c.n, c.x, c.tanh_form);
    EXPECT_STREQ(plan.launch.kernel, c.kernel) << c.n;
    EXPECT_EQ(plan.launch.grid.x, c.grid) << c.n;
  }
}

class ElementwiseTest : public testing::OpTest {};

// Many calls pass arguments with two faults, and the expected message names the one that is tested
// first. Swapping two checks in an entry would change the message.
TEST_F(ElementwiseTest, EntryChecksRunInOrder) {
  auto* a = alloc<std::uint16_t>(64);
  auto* b = alloc<std::uint16_t>(64);
  const Tensor good = bf16(a, {4, 2});
  const Tensor other = bf16(b, {4, 2});
  Tensor fp32 = good;
  fp32.dtype = DType::FP32;
  const Tensor other_shape = bf16(b, {8});
  Tensor negative = good;
  negative.ne[1] = -1;
  Tensor huge = good;
  huge.ne[0] = huge.ne[1] = huge.ne[2] = huge.ne[3] = 1 << 20;
  // Has the same {4, 2} shape as good but a row step of 8 values, so it gets past the shape checks
  // and fails only where contiguity is required.
  const Tensor strided = bf16(b, {8, 2}).slice(0, 0, 4);
  Tensor null_data = good;
  null_data.data = 0;

  // sigmoid_mul: gate, x.
  expect_error([&] { sigmoid_mul(fp32, other_shape, stream_); }, "sigmoid_mul: gate/x must be BF16");
  expect_error([&] { sigmoid_mul(other_shape, null_data, stream_); },
               "sigmoid_mul: gate/x shapes must match");
  expect_error([&] { sigmoid_mul(negative, negative, stream_); },
               "sigmoid_mul: gate/x dimensions must be nonnegative");
  expect_error([&] { sigmoid_mul(huge, huge, stream_); }, "sigmoid_mul: tensor size overflows int64");
  // Contiguity is tested before null data, so the strided gate is reported and not the null x.
  expect_error([&] { sigmoid_mul(strided, null_data, stream_); }, "sigmoid_mul: gate/x must be contiguous");
  expect_error([&] { sigmoid_mul(good, null_data, stream_); }, "sigmoid_mul: gate/x data must be non-null");

  // silu_mul: gate and up may be strided, out may not.
  expect_error([&] { silu_mul(good, good, fp32, stream_); }, "silu_mul: gate/up/out must be BF16");
  expect_error([&] { silu_mul(good, other_shape, null_data, stream_); },
               "silu_mul: gate/up/out shapes must match");
  expect_error([&] { silu_mul(good, good, strided, stream_); }, "silu_mul: out must be contiguous");
  // The strided gate is accepted here, and the call goes on to report the null up.
  expect_error([&] { silu_mul(strided, null_data, other, stream_); },
               "silu_mul: gate/up/out data must be non-null");

  // add_bias: bias [D], x [D, ...].
  const Tensor bias = bf16(b, {4});
  Tensor negative_bias = bias;
  negative_bias.ne[0] = -4;
  expect_error([&] { add_bias(bias, fp32, stream_); }, "add_bias: bias/x must be BF16");
  // -4 also differs from x.ne[0] = 4, so the sign check has to come before the shape check.
  expect_error([&] { add_bias(negative_bias, good, stream_); }, "add_bias: negative dimension");
  // The bias length does not match 2^20 either, which puts the overflow check before the shape
  // check.
  expect_error([&] { add_bias(bias, huge, stream_); }, "add_bias: tensor size overflows int64");
  // The bias has 8 values where x.ne[0] is 4, and x is strided as well; the shape is reported
  // first.
  expect_error([&] { add_bias(other_shape, strided, stream_); }, "add_bias: bias must have shape [x.ne[0]]");
  expect_error([&] { add_bias(bias, strided, stream_); }, "add_bias: bias/x must be contiguous");
  expect_error([&] { add_bias(bias, null_data, stream_); }, "add_bias: bias/x data must be non-null");

  // gelu.
  expect_error([&] { gelu(fp32, 1, stream_); }, "gelu: x must be BF16");
  expect_error([&] { gelu(negative, 1, stream_); }, "gelu: negative dimension");
  expect_error([&] { gelu(huge, 1, stream_); }, "gelu: tensor size overflows int64");
  expect_error([&] { gelu(strided, 1, stream_); }, "gelu: x must be contiguous");
  expect_error([&] { gelu(null_data, 1, stream_); }, "gelu: x data must be non-null");

  // Zero elements enqueue nothing whatever the rest.
  Tensor empty = null_data;
  // The shape is now {4, 0} with a null address, so the return for zero elements must come before
  // the null check.
  empty.ne[1] = 0;
  drelix::host::set_call_log_enabled(true);
  drelix::host::clear_call_log();
  sigmoid_mul(empty, empty, stream_);
  silu_mul(empty, empty, empty, stream_);
  // The bias keeps its four values to match x.ne[0]; only x is empty.
  add_bias(bf16(b, {4}), empty, stream_);
  gelu(empty, 0, stream_);
  EXPECT_TRUE(drelix::host::call_log().empty());
}

TEST_F(ElementwiseTest, SigmoidAndSiluMatchDoublePrecision) {
  const std::size_t n = 301;  // odd: pair route with a last single element
  const auto gate_v = sample_values(n, 8.0f, 1);
  const auto x_v = sample_values(n, 4.0f, 2);
  auto* gate = bf16_buffer(gate_v);
  auto* x = bf16_buffer(x_v);
  auto* out = alloc<std::uint16_t>(n);
  // silu_mul has to be queued first, because sigmoid_mul overwrites x in place and both read it.
  // Work on one stream runs in call order.
  silu_mul(bf16(gate, {301}), bf16(x, {301}), bf16(out, {301}), stream_);
  sigmoid_mul(bf16(gate, {301}), bf16(x, {301}), stream_);
  sync();
  // The expected values come from the host vectors, since the x buffer no longer holds its inputs.
  for (std::size_t i = 0; i < n; ++i) {
    const double g = gate_v[i];
    EXPECT_TRUE(bf16_close(drelix::bf16_to_float(x[i]), x_v[i] * sigmoid(g))) << i;
    EXPECT_TRUE(bf16_close(drelix::bf16_to_float(out[i]), g * sigmoid(g) * x_v[i])) << i;
  }
}

TEST_F(ElementwiseTest, SiluMulReadsStridedHalvesOfAFusedProjection) {
  // [gate | up] rows of 2D for T tokens; out = SiLU(gate) * up, [D, T].
  const int d = 6;
  const int t = 5;
  const auto fused_v = sample_values(2 * d * t, 3.0f, 7);
  auto* fused = bf16_buffer(fused_v);
  auto* out = alloc<std::uint16_t>(d * t);
  const Tensor f = bf16(fused, {2 * d, t});
  const Tensor o = bf16(out, {d, t});
  // Split route (rows 4-byte aligned), then the fully strided route (gate
  // starts one element in, so its rows are not 4-byte aligned).
  for (const int shift : {0, 1}) {
    // With shift 1 the gate covers values 1 to 6 of each 12-value row and shares value 6 with up.
    // The overlap does no harm because both are only read.
    const Tensor gate = f.slice(0, shift, d);
    const Tensor up = f.slice(0, d, d);
    // Checking the plan first makes sure that each pass really runs the kernel it is meant to
    // cover.
    EXPECT_STREQ(detail::plan_silu_mul(gate, up, o).launch.kernel,
                 shift == 0 ? "silu_and_mul_dim0_split_kernel" : "silu_and_mul_strided_input_kernel");
    silu_mul(gate, up, o, stream_);
    // Both passes write to the same output, so the first must be finished and checked before the
    // second starts.
    sync();
    for (int tok = 0; tok < t; ++tok) {
      for (int i = 0; i < d; ++i) {
        // The output is packed with d values per token, while the inputs step by 2 * d.
        const double g = fused_v[tok * 2 * d + shift + i];
        const double u = fused_v[tok * 2 * d + d + i];
        EXPECT_TRUE(bf16_close(drelix::bf16_to_float(out[tok * d + i]), g * sigmoid(g) * u))
            << shift << " " << tok << " " << i;
      }
    }
  }
}

TEST_F(ElementwiseTest, AddBiasLoopsOverRowsBeyondTheGrid) {
  const int d = 6;
  const int rows = 70000;
  const auto bias_v = sample_values(d, 2.0f, 3);
  auto* bias = bf16_buffer(bias_v);
  std::vector<float> x_v(static_cast<std::size_t>(d) * rows);
  // Whole numbers from -48 to 48 are exact in BF16. The period 97 shares no factor with the row
  // length 6, so a row added at the wrong place shows up as a wrong value.
  for (std::size_t i = 0; i < x_v.size(); ++i) x_v[i] = static_cast<float>(i % 97) - 48.0f;
  auto* x = bf16_buffer(x_v);
  const auto plan = detail::plan_add_bias(d, rows, reinterpret_cast<std::uint64_t>(bias),
                                          reinterpret_cast<std::uint64_t>(x));
  // The grid stops at 65535 rows, so the remaining 4465 must be reached by threads that go on to
  // further rows.
  EXPECT_EQ(plan.launch.grid.y, 65535u);
  add_bias(bf16(bias, {d}), bf16(x, {d, rows}), stream_);
  sync();
  // Rows 65534 and 65535 lie on either side of the grid limit, and 69999 is the last row.
  for (const int r : {0, 1, 65534, 65535, 69999}) {
    for (int i = 0; i < d; ++i) {
      const std::size_t k = static_cast<std::size_t>(r) * d + i;
      // Exact equality demands that the sum is rounded to BF16 only once.
      EXPECT_EQ(drelix::bf16_to_float(x[k]), testing::bf16_round(double(x_v[k]) + bias_v[i]))
          << r << " " << i;
    }
  }
}

TEST_F(ElementwiseTest, GeluFormsMatchDoublePrecision) {
  const auto values = sample_values(64, 6.0f, 4);
  std::vector<float> v = values;
  // Fixes one input in the negative range, where the cancellation is strong, for the exact check
  // at the end of the loop.
  v[0] = -3.0f;
  for (const int approximate : {0, 1}) {
    // gelu works in place, so each form needs a fresh buffer with the original values.
    auto* x = bf16_buffer(v);
    gelu(bf16(x, {64}), approximate, stream_);
    sync();
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double a = v[i];
      // 0.7978845608 is sqrt(2 / pi) in the tanh approximation, and 0.70710678 is 1 / sqrt(2) in
      // the exact form.
      const double expected = approximate == 1
                                  ? 0.5 * a * (1.0 + std::tanh(0.7978845608 * (a + 0.044715 * a * a * a)))
                                  : 0.5 * a * (1.0 + std::erf(a * 0.70710678));
      // 1 + tanh(..) and 1 + erf(..) cancel in single precision for negative
      // x: allow the absolute error of that cancellation.
      const double got = drelix::bf16_to_float(x[i]);
      EXPECT_TRUE(bf16_close(got, expected, 1.5) || std::fabs(got - expected) <= std::fabs(a) * 1e-6)
          << approximate << " " << a << " " << drelix::bf16_to_float(x[i]) << " " << expected;
    }
    if (approximate == 0) {
      // For x = -3 the factor 0.5 * x is -1.5 and the erf argument is -3 * 0.70710678 =
      // -2.1213203. The tolerance above does not apply: the erf form must give the correctly
      // rounded value, about -0.00405.
      EXPECT_EQ(drelix::bf16_to_float(x[0]), testing::bf16_round(-1.5 * (1.0 + std::erf(-2.1213203))));
    }
  }
}

TEST_F(ElementwiseTest, SiluMulRunsAlikeEagerDeferredAndCaptured) {
  const auto gate_v = sample_values(40, 5.0f, 9);
  const auto up_v = sample_values(40, 5.0f, 10);
  auto* gate = bf16_buffer(gate_v);
  auto* up = bf16_buffer(up_v);
  auto* out = alloc<std::uint16_t>(40);
  // Only out is written, so it is the only buffer to clear between modes; the inputs stay valid
  // for all of them.
  expect_same_in_all_modes([&] { std::fill(out, out + 40, 0); },
                           [&] {
                             silu_mul(bf16(gate, {8, 5}), bf16(up, {8, 5}), bf16(out, {8, 5}), stream_);
                           },
                           [&] { return raw(out, 40); });
}

}  // namespace
}  // namespace ops
