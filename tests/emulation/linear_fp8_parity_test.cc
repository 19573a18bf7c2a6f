// Parity of the FP8 launch-template instances (from the generated manifest)
// with the host reference linear over exactly the launched region:
// - GEMV and SIMT against the FP32 chain for FP8 (exact codes, row scale
//   after the sum); SIMT exact at its capacity and non-exact below it (the
//   tokens past T are neither computed into nor stored);
// - sliced-K and A16 MMA against the exact-cast tensor-core arithmetic (row
//   scale after the sum, residual added after it), over two token tiles (the
//   second partial) or a partial tile over two row tiles; static, dynamic and
//   raised shared memory;
// - A8 MMA against the A8 arithmetic (token scale x sum, then row scale, a
//   residual fused into that multiply), including a token of all-zero codes
//   with scale 0 and a dynamic 98304-byte storage.
// Every E4M3 code including subnormals, zeros and the largest finite values;
// plain and segmented outputs, identity and in-place residual.
//
// Tolerance: codes and activations multiply exactly in FP32; the kernels sum
// in another order than one K-order chain, which moves the FP32 sum by far
// less than 1e-3 here and can flip the one BF16 rounding by one unit.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/numeric_codecs.h"
#include "emulation/linear_case.h"
#include "emulation/parity.h"
#include "ops/linear/fp8/fp8_instance_table.h"
#include "ops/linear/fp8/fp8_instances.cuh"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

using ops::detail::Fp8Kind;
using ops::detail::Fp8LaunchShape;
using ops::reference::LinearArithmetic;

const Fp8LaunchShape& shape_of(std::string_view name) {
  for (const auto& entry : ops::detail::kFp8Instances) {
    if (name == entry.name) return entry.shape;
  }
  throw std::logic_error("no instance");
}

// Random E4M3 codes without NaN, with the extremes at the front.
std::vector<int> e4m3_codes(std::int64_t count, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<int> codes(static_cast<std::size_t>(count));
  for (auto& c : codes) {
    c = byte(rng);
    if ((c & 0x7f) == 0x7f) c &= 0xf7;
  }
  codes[0] = 0x7e;  // 448
  codes[1] = 0xfe;  // -448
  codes[2] = 0x01;  // smallest subnormal
  codes[3] = 0x80;  // -0
  return codes;
}

// The (rows, tokens) problems an instance runs.
std::vector<std::pair<std::int64_t, std::int64_t>> problems(const Fp8LaunchShape& s) {
  switch (s.kind) {
    case Fp8Kind::Gemv:
      return {{2LL * s.row_tile, 1}};
    case Fp8Kind::Simt:
      if (s.exact) return {{2LL * s.row_tile, s.token_tile}};
      return {{2LL * s.row_tile, 2}};
    case Fp8Kind::SlicedK:
      return {{2LL * s.row_tile, s.token_tile + 3}};
    case Fp8Kind::A16Mma:
    case Fp8Kind::A8Mma:
      // Whole tiles of one row tile over two token tiles; a partial tile
      // over two row tiles (the emulated tensor-core kernels are slow).
      return {{s.row_tile, 2LL * s.token_tile}, {2LL * s.row_tile, 5}};
  }
  return {};
}

LinearArithmetic arithmetic_of(Fp8Kind kind) {
  switch (kind) {
    case Fp8Kind::Gemv:
    case Fp8Kind::Simt:
      return LinearArithmetic::Fp32WeightChain;
    case Fp8Kind::A8Mma:
      return LinearArithmetic::A8Activations;
    default:
      return LinearArithmetic::ExactCast;
  }
}

template <typename Operands, typename Output, typename Epilogue, typename Rows>
void expect_instance(const char* name, void (*launch)(const Operands&, const Output&, const Epilogue&,
                                                      const Rows&, cudaStream_t)) {
  const Fp8LaunchShape& s = shape_of(name);
  const std::int64_t k = s.static_k;
  std::mt19937 rng(static_cast<unsigned>(k));
  for (const auto& [n, tokens] : problems(s)) {
    SCOPED_TRACE(std::string(name) + " N " + std::to_string(n) + " T " + std::to_string(tokens));
    std::vector<std::uint16_t> scale_bits(static_cast<std::size_t>(n));
    std::uniform_real_distribution<float> scale(0.0005f, 0.002f);
    for (auto& b : scale_bits) b = float_to_bf16(scale(rng));
    const auto hw = linear_test::encode_weight(QType::FP8, n, k, e4m3_codes(n * k, rng), scale_bits);
    const Weight& w = hw->weight;
    const auto t = static_cast<std::int32_t>(tokens);
    expect_linear_problem<Output, Epilogue>(
        w, tokens, rng, arithmetic_of(s.kind),
        [&](const LinearCaseInputs& in, const Output& output, const Epilogue& epilogue, cudaStream_t stream) {
          if constexpr (std::is_same_v<Operands, ops::Fp8A8Operands>) {
            launch({address(in.x_codes), address(in.x_scales), w.qdata, w.scales, w.rows, w.k, t}, output,
                   epilogue, Rows{}, stream);
          } else {
            launch({address(in.x), w.qdata, w.scales, w.rows, w.k, t}, output, epilogue, Rows{}, stream);
          }
        });
  }
}

// Every instance of one kernel kind.
void expect_kind(Fp8Kind wanted) {
  int instances = 0;
#define CASE(name, launch, kind_, k_, exact_, output_, epilogue_) \
  if (shape_of(#name).kind == wanted) expect_instance(#name, &ops::detail::launch), ++instances;
#include "emulation/linear_fp8_manifest.inc"
#undef CASE
  EXPECT_GT(instances, 0);
}

TEST(LinearFp8Parity, GemvInstances) { expect_kind(Fp8Kind::Gemv); }
TEST(LinearFp8Parity, SimtInstances) { expect_kind(Fp8Kind::Simt); }
TEST(LinearFp8Parity, SlicedKInstances) { expect_kind(Fp8Kind::SlicedK); }
TEST(LinearFp8Parity, A16MmaInstances) { expect_kind(Fp8Kind::A16Mma); }
TEST(LinearFp8Parity, A8MmaInstances) { expect_kind(Fp8Kind::A8Mma); }

}  // namespace
}  // namespace drelix::emulation
