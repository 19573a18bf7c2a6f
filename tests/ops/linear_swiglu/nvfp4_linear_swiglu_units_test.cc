// The NVFP4 linear_swiglu units: which instance each route runs at every
// token count where a choice changes, the launch each plans, the checks the
// instances add, and the host backend's results in each instance's
// rounding.
#include "ops/linear_swiglu/nvfp4/nvfp4_linear_swiglu_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/nvfp4/nvfp4_template_plan.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "ops/linear_swiglu/linear_swiglu_routes.h"
#include "support/stream_test.h"

namespace ops::detail {
namespace {

using A = reference::LinearArithmetic;
using U = Nvfp4SwiGluUnit;
constexpr auto A16 = ActivationPolicy::A16Only;
constexpr auto A4 = ActivationPolicy::AllowA4;

// The operands go to the launch checks, which look at sizes and alignment, so the addresses need
// only be distinct and aligned.
Nvfp4A16Operands a16(std::int32_t n, std::int32_t k, std::int32_t t) {
  return Nvfp4A16Operands{0x1000, 0x2000, 0x3000, n, k, t, 0.5f};
}

// K is fixed at 5120, the static K of the units. The layout byte is what the tests vary: the A4
// MMA takes 0 and the 256-token TMA plan takes 2.
Nvfp4A4Operands a4(std::int32_t n, std::int32_t t, std::uint8_t layout) {
  return Nvfp4A4Operands{0x1000, 0x2000, 0x3000, 0x4000, n, 5120, t, 0.25f, layout};
}

// Every token count where the route or its instance changes, the launch of
// the instance at the full weight (34816 x 5120): grid, threads, dynamic
// shared bytes (static storage plans 0) and the shared-memory raise.
TEST(Nvfp4SwiGluUnits, RoutesPickTheirInstanceAtEveryBoundary) {
  // Follows one token count through the whole chain: policy and t give a route code, the code and
  // t give a unit, the unit gives a launch shape, and the shape gives the planned launch.
  struct Case {
    ActivationPolicy policy;
    int t;
    int code;
    U unit;
    // The row count fixes the first extent: 34816 / 16 = 2176 for the A16 units and 34816 / 128 =
    // 272 for the A4 ones. The second counts token tiles, so T = 255 on 128-token tiles needs 2.
    LaunchDim grid;
    std::uint32_t threads, shared;
    // Expected where dynamic shared memory exceeds CUDA's default of 48 KiB per block (49152
    // bytes): 55296 and above need the raise.
    bool raised;
  } cases[] = {
      {A16, 1, 0, U::Gemv, {2176, 1, 1}, 256, 0, false},
      {A16, 2, 1, U::Simt2, {2176, 1, 1}, 256, 0, false},
      {A16, 3, 1, U::SlicedK8, {2176, 1, 1}, 256, 0, false},
      {A16, 8, 1, U::SlicedK8, {2176, 1, 1}, 256, 0, false},
      {A16, 9, 1, U::SlicedK16, {2176, 1, 1}, 256, 0, false},
      {A16, 16, 1, U::SlicedK16, {2176, 1, 1}, 256, 0, false},
      {A4, 1, 0, U::Gemv, {2176, 1, 1}, 256, 0, false},
      {A4, 2, 1, U::Simt2, {2176, 1, 1}, 256, 0, false},
      {A4, 4, 1, U::SlicedK8, {2176, 1, 1}, 256, 0, false},
      {A4, 5, 3, U::A4x32, {272, 1, 1}, 256, 0, false},
      {A4, 32, 3, U::A4x32, {272, 1, 1}, 256, 0, false},
      {A4, 33, 3, U::A4x64, {272, 1, 1}, 512, 55296, true},
      {A4, 64, 3, U::A4x64, {272, 1, 1}, 512, 55296, true},
      {A4, 65, 3, U::A4x96, {272, 1, 1}, 384, 64512, true},
      {A4, 96, 3, U::A4x96, {272, 1, 1}, 384, 64512, true},
      {A4, 97, 3, U::A4x128, {272, 1, 1}, 512, 73728, true},
      {A4, 255, 3, U::A4x128, {272, 2, 1}, 512, 73728, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.policy)) + " T " + std::to_string(c.t));
    // Fatal on purpose: nvfp4_swiglu_unit throws when code and token count do not belong together,
    // so a wrong code must stop the test here.
    ASSERT_EQ(nvfp4_linear_swiglu_route(c.policy, c.t), c.code);
    ASSERT_EQ(nvfp4_swiglu_unit(c.code, c.t), c.unit);
    const Nvfp4LaunchShape& s = nvfp4_swiglu_shape(c.unit);
    EXPECT_EQ(s.static_k, 5120);
    // The GEMV and SIMT units are planned from rows alone, since their token count is fixed by the
    // unit; the others also need t to size the token side of the grid.
    const KernelLaunch l = s.kind == Nvfp4Kind::Gemv || s.kind == Nvfp4Kind::Simt
                               ? plan_nvfp4_rows(s, 34816)
                               : plan_nvfp4_slice(s, 34816, c.t).launch;
    EXPECT_EQ(l.grid, c.grid);
    EXPECT_EQ(l.block.x, c.threads);
    EXPECT_EQ(l.dynamic_shared_bytes, c.shared);
    EXPECT_EQ(l.raises_shared_limit, c.raised);
  }
  // The sliced-K storage tabled for these units: 25600 and 41984 static bytes.
  EXPECT_EQ(nvfp4_swiglu_shape(U::SlicedK8).shared_bytes, 25600u);
  // Static storage does not show up in dynamic_shared_bytes, so these sizes are checked on the
  // shape itself. The 46080 bytes of A4x32 stay under 49152, which fits its launch having no
  // raise.
  EXPECT_EQ(nvfp4_swiglu_shape(U::SlicedK16).shared_bytes, 41984u);
  EXPECT_EQ(nvfp4_swiglu_shape(U::A4x32).shared_bytes, 46080u);
  // Past the A4 MMA band: the TMA GEMM on 256-token tiles, sliced by 65535
  // tiles.
  for (const int t : {256, 257, 1 << 20}) EXPECT_EQ(nvfp4_linear_swiglu_route(A4, t), 4);
  // 300 tokens on 256-token tiles make two tiles, hence the 2 in the grid below. The epilogue is
  // passed explicitly because the planner also serves the plain linear.
  const Nvfp4TmaPlan tma = plan_nvfp4_tma(2, a4(34816, 300, 2), Nvfp4Epilogue::SwiGlu);
  EXPECT_EQ(tma.token_tile, 256);
  EXPECT_FALSE(tma.l2_promotion);
  const KernelLaunch l = plan_nvfp4_tma_slice(tma, 34816, 300);
  EXPECT_EQ(l.grid, (LaunchDim{272, 2, 1}));
  EXPECT_EQ(l.block.x, 384u);
  EXPECT_EQ(l.dynamic_shared_bytes, 88192u);
  EXPECT_TRUE(l.raises_shared_limit);
  // A token count a route never hands to the unit is a broken invariant.
  for (const auto& [code, t] : std::vector<std::pair<int, int>>{{0, 2}, {1, 1}, {1, 17}, {3, 4}, {3, 256}})
    EXPECT_THROW(nvfp4_swiglu_unit(code, t), std::logic_error) << code << " " << t;
}

// Cases with several faults fix the order. The GEMV case with 34816 + 64 rows, K = 6144 and T = 2
// breaks the tile, static K and token rules at once, and the tile message wins.
TEST(Nvfp4SwiGluUnits, InstanceChecksInOrder) {
  const std::string gemv = "NVFP4 GEMV requires T=1 and complete row/K tiles";
  const std::string simt = "NVFP4 SIMT requires complete row/K tiles and matching token capacity";
  const std::string tiles = "NVFP4 templates require complete M128/K64 tiles and aligned operands";
  const std::string tma = "NVFP4 TMA operands do not match row/K tiles or activation-scale layout";
  // What message_of yields when nothing is thrown, so accepted and refused cases can share one
  // table.
  const std::string ok = "no exception";
  struct Case {
    // The row rule depends on the unit: 34816 + 128 = 34944 is a multiple of 128 but not of 256,
    // so Gemv and Simt2 refuse it while SlicedK8 accepts it.
    U unit;
    Nvfp4A16Operands o;
    std::string message;
  } a16_cases[] = {
      {U::Gemv, a16(34816, 5120, 1), ok},
      {U::Gemv, a16(34816 + 128, 5120, 1), gemv},  // rows pair by 256
      {U::Gemv, a16(34816, 5120, 2), gemv},
      {U::Gemv, a16(34816, 6144, 1), "NVFP4 static K does not match operands"},
      {U::Gemv, a16(34816 + 64, 6144, 2), tiles},
      {U::Simt2, a16(34816 + 128, 5120, 2), simt},
      {U::Simt2, a16(34816, 5120, 3), simt},
      {U::SlicedK8, a16(34816 + 128, 5120, 3), ok},
      {U::SlicedK16, a16(34816, 5120, 9), ok},
  };
  for (const auto& c : a16_cases) {
    EXPECT_EQ(linear_test::message_of([&] { check_nvfp4_swiglu_launch(c.unit, c.o); }), c.message)
        << static_cast<int>(c.unit) << " " << c.o.rows << " " << c.o.tokens;
  }
  // The same operands with scale layout 0 pass and with layout 2 fail, so the layout is the sole
  // cause.
  EXPECT_EQ(linear_test::message_of([&] { check_nvfp4_swiglu_launch(U::A4x32, a4(34816, 5, 0)); }), ok);
  EXPECT_EQ(linear_test::message_of([&] { check_nvfp4_swiglu_launch(U::A4x32, a4(34816, 5, 2)); }),
            "NVFP4 A4 MMA requires row-major activation scales");
  // A16 units have no A4 launch, so pairing Gemv with A4 operands is a programming error and not a
  // refusal of user input.
  EXPECT_THROW(check_nvfp4_swiglu_launch(U::Gemv, a4(34816, 1, 0)), std::logic_error);
  // The TMA GEMM's SwiGLU epilogue: 256-token tiles and whole 256-row pairs.
  EXPECT_EQ(linear_test::message_of([&] { plan_nvfp4_tma(2, a4(34816, 300, 1), Nvfp4Epilogue::SwiGlu); }),
            tma);
  EXPECT_EQ(
      linear_test::message_of([&] { plan_nvfp4_tma(2, a4(34816 + 128, 300, 2), Nvfp4Epilogue::SwiGlu); }),
      tma);
  // The same 34944 rows plan without the SwiGLU epilogue, which shows that the 256-row rule comes
  // from pairing gate and up and not from the TMA tiles.
  EXPECT_EQ(linear_test::message_of([&] { plan_nvfp4_tma(2, a4(34816 + 128, 300, 2)); }), ok);
}

class Nvfp4SwiGluOnTheHost : public drelix::testing::StreamTest {};

// Each instance on a small weight (gate rows [0, 256), up rows [256, 512)):
// the host run equals the reference SwiGLU in the instance's rounding
// bit for bit; the GEMV's and the sliced-K's roundings differ on these
// operands, so a run in the other's rounding would fail.
TEST_F(Nvfp4SwiGluOnTheHost, InstancesRoundAsTheirKernels) {
  std::mt19937 rng(21);
  // 512 rows are the smallest whole gate and up pair of 256 rows each; k stays at 5120 because the
  // units are built for that static K.
  const int n = 512, k = 5120, f = n / 2;
  auto hw = linear_test::random_weight(drelix::QType::NVFP4, n, k, rng);
  const drelix::Weight& w = hw->weight;
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  // Drawn as int and cast later, since the standard does not allow uniform_int_distribution on
  // byte types. Both ends are included, so codes can take any byte value.
  std::uniform_int_distribution<int> byte(0, 255), scale(0x28, 0x48);
  // Computes the expected output straight from the reference, bypassing routes and launches. The
  // caller picks the arithmetic, so the same operands can be evaluated in a rounding other than
  // the unit's own.
  auto reference = [&](int t, A arithmetic, const std::vector<std::uint16_t>& x, const std::uint8_t* codes,
                       const std::uint8_t* scales, Nvfp4ScaleLayout layout) {
    std::vector<std::uint16_t> want(static_cast<std::size_t>(f) * t);
    reference::LinearProblem p;
    p.weight = &w;
    p.tokens = t;
    p.x = x.data();
    p.out = want.data();
    // Output tokens are f elements apart, not n: the weight has n rows but SwiGLU writes one value
    // per gate and up pair.
    p.out_token_stride = f;
    p.arithmetic = arithmetic;
    p.activation_codes = codes;
    p.activation_scales = scales;
    p.a4_scale_layout = layout;
    reference::linear_swiglu(p);
    return want;
  };
  struct Case {
    U unit;  // A4x128 stands for the TMA GEMM when tma is set
    int t;
    A arithmetic;
    bool tma;
  } cases[] = {{U::Gemv, 1, A::Fp32WeightChain, false}, {U::Simt2, 2, A::Fp32WeightChain, false},
               {U::SlicedK8, 3, A::Bf16Weight, false},  {U::SlicedK16, 16, A::Bf16Weight, false},
               {U::A4x32, 5, A::A4Activations, false},  {U::A4x128, 130, A::A4Activations, false},
               {U::A4x128, 300, A::A4Activations, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.unit)) + " T " + std::to_string(c.t));
    std::vector<std::uint16_t> x(static_cast<std::size_t>(k) * c.t), out(static_cast<std::size_t>(f) * c.t);
    for (auto& v : x) v = drelix::float_to_bf16(unit(rng));
    // The tiled layout is stored in whole 256-token tiles, so 300 tokens need scales for 512, at
    // 5120 / 16 = 320 bytes each. Row-major scales need no padding. Sizing by c.t in the TMA case
    // would let reads run past the vector.
    const int scale_tokens = c.tma ? (c.t + 255) / 256 * 256 : c.t;
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(c.t) * k / 2),
        scales(static_cast<std::size_t>(scale_tokens) * k / 16);
    for (auto& b : codes) b = static_cast<std::uint8_t>(byte(rng));
    for (auto& b : scales) b = static_cast<std::uint8_t>(scale(rng));
    const auto layout = c.tma ? Nvfp4ScaleLayout::Tiles256 : Nvfp4ScaleLayout::RowMajor;
    const drelix::Tensor xt(reinterpret_cast<std::uint64_t>(x.data()), drelix::DType::BF16, {k, c.t});
    const drelix::Tensor ot(reinterpret_cast<std::uint64_t>(out.data()), drelix::DType::BF16, {f, c.t});
    // A16 units read x and use just the weight's divisor; A4 units read the random code and scale
    // planes, and their factor also divides by the activation divisor.
    if (c.arithmetic != A::A4Activations) {
      run_nvfp4_swiglu_a16(c.unit,
                           Nvfp4A16Operands{xt.data, w.qdata, w.scales, n, k, c.t, 1.0f / w.weight_divisor},
                           w, xt, ot, stream_);
    } else {
      // Host pointers serve as device addresses here, which works because the host backend does
      // the computing. The vectors must stay alive until the stream is synchronised.
      const Nvfp4A4Operands o{reinterpret_cast<std::uint64_t>(codes.data()),
                              reinterpret_cast<std::uint64_t>(scales.data()),
                              w.qdata,
                              w.scales,
                              n,
                              k,
                              c.t,
                              1.0f / (w.activation_divisor * w.weight_divisor),
                              static_cast<std::uint8_t>(layout)};
      // The TMA GEMM has its own entry and no unit value, so the flag and not c.unit selects it.
      if (c.tma) {
        nvfp4_linear_swiglu_tma(o, ot.data, w, stream_);
      } else {
        run_nvfp4_swiglu_a4(c.unit, o, w, ot, stream_);
      }
    }
    // Must come before out is read and before the vectors go out of scope at the end of the
    // iteration.
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    // Exact equality, with no tolerance: unit and reference are meant to do the same operations in
    // the same rounding.
    EXPECT_EQ(out, reference(c.t, c.arithmetic, x, codes.data(), scales.data(), layout));
    if (c.arithmetic == A::Bf16Weight) {
      EXPECT_NE(out, reference(c.t, A::Fp32WeightChain, x, nullptr, nullptr, layout));
    }
  }
}

}  // namespace
}  // namespace ops::detail
