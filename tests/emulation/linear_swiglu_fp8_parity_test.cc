// Parity of the FP8 linear_swiglu kernels with the host backend's instances
// (the gate and up sums of the reference in each kernel family's rounding,
// then bf16(silu(gate) x up)): the GEMV, the exact SIMT instances, every
// sliced-K and A16 MMA band at both ends of its token range and every A8
// instance in its partial and whole token-tile variants, each on its last
// feature block and last token block (emulation/swiglu_parity.h).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "emulation/swiglu_parity.h"
#include "ops/linear/fp8/fp8_band_plan.h"
#include "ops/linear_swiglu/fp8/fp8_linear_swiglu_instances.h"

namespace drelix::emulation {
namespace {

using ops::detail::Fp8Kind;
using ops::detail::kFp8SwiGluShapes;

void expect_instance(int index, int t, std::mt19937& rng) {
  const ops::detail::Fp8LaunchShape& s = kFp8SwiGluShapes[index];
  SCOPED_TRACE("instance " + std::to_string(index) + " T " + std::to_string(t));
  const bool a8 = s.kind == Fp8Kind::A8Mma;
  // Weight rows per block hold half as many outputs; GEMV and SIMT blocks
  // are one launch over every token.
  const int tokens = s.kind == Fp8Kind::Gemv ? 1 : s.token_tile;
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(t) * 5120);
  std::vector<float> scales(static_cast<std::size_t>(t));
  const ops::detail::Fp8A8Workspace planes{codes.data(), scales.data()};
  expect_swiglu_block(
      Format{QType::FP8}, 34816, 5120, t, s.row_tile / 2, tokens, ops::detail::fp8_band_arithmetic(s.kind),
      [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t stream) {
        ops::detail::emulated_launch_fp8_linear_swiglu_instance(index, x, w, out, a8 ? &planes : nullptr,
                                                                stream);
      },
      rng, a8);
}

TEST(LinearSwiGluFp8Parity, A16InstancesAtTheirBandEdges) {
  std::mt19937 rng(26);
  expect_instance(0, 1, rng);
  for (int t = 2; t <= 4; ++t) expect_instance(ops::detail::kFp8SwiGluSimt + t - 2, t, rng);
  for (const int t : {5, 8, 9, 16, 17, 24, 25, 32, 33, 64, 65, 96, 97, 128})
    expect_instance(ops::detail::fp8_linear_swiglu_a16_instance(t), t, rng);
}

// Each instance's whole-tile and partial variant; T 96, 97 and 128 would
// emulate the same block as 32, 33 and 64, and 17 the variant 65 runs with
// its third tile of one token.
TEST(LinearSwiGluFp8Parity, A8InstancesAtTheirBandEdges) {
  std::mt19937 rng(27);
  for (const int t : {1, 16, 32, 33, 64, 65})
    expect_instance(ops::detail::fp8_linear_swiglu_a8_instance(t), t, rng);
}

}  // namespace
}  // namespace drelix::emulation
