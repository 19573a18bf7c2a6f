// Parity of the Q4 linear_swiglu kernels with the host backend's units (the
// gate and up sums of the reference in the kernel family's rounding, then
// bf16(silu(gate) x up)): the GEMV pair, every small-T instance at both ends
// of its token range, and both split-half-pair tiles in their complete and
// general variants, each on its last feature block and last token block
// (emulation/swiglu_parity.h).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "emulation/swiglu_parity.h"
#include "ops/linear_swiglu/q4/q4_linear_swiglu_units.h"

namespace drelix::emulation {
namespace {

using ops::reference::LinearArithmetic;
using Launch = BandLaunch;

struct Unit {
  const char* name;
  int features;  // per block
  int tokens;    // per block
  LinearArithmetic arithmetic;
  Launch emulated;
};

Launch small_t(int instance) {
  return [instance](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
    ops::detail::emulated_launch_q4_linear_swiglu_small_t(instance, x, w, out, s);
  };
}

Launch half_pair(int tile) {
  return [tile](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
    ops::detail::emulated_launch_q4_linear_swiglu_half_pair(tile, x, w, out, s);
  };
}

TEST(LinearSwiGluQ4Parity, EveryUnitAtItsEdges) {
  const Launch gemv = [](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
    ops::detail::emulated_launch_q4_linear_swiglu_gemv_pair(x, w, out, s);
  };
  struct Case {
    Unit unit;
    int t;
  };
  const Case cases[] = {
      {{"gemv pair", 4, 1, LinearArithmetic::Fp32WeightChain, gemv}, 1},
      {{"small T 8", 8, 8, LinearArithmetic::IntegerGroupFold, small_t(0)}, 2},
      {{"small T 8", 8, 8, LinearArithmetic::IntegerGroupFold, small_t(0)}, 8},
      {{"small T 16", 8, 16, LinearArithmetic::IntegerGroupFold, small_t(1)}, 9},
      {{"small T 24", 8, 24, LinearArithmetic::IntegerGroupFold, small_t(2)}, 24},
      {{"small T 32", 8, 32, LinearArithmetic::IntegerGroupFold, small_t(3)}, 25},
      {{"small T 32", 8, 32, LinearArithmetic::IntegerGroupFold, small_t(3)}, 32},
      {{"half pair 128", 32, 128, LinearArithmetic::Bf16Weight, half_pair(128)}, 225},
      {{"half pair 128", 32, 128, LinearArithmetic::Bf16Weight, half_pair(128)}, 256},
      {{"half pair 40", 32, 40, LinearArithmetic::Bf16Weight, half_pair(40)}, 32},
      {{"half pair 40", 32, 40, LinearArithmetic::Bf16Weight, half_pair(40)}, 40},
  };
  std::mt19937 rng(29);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit.name) + " T " + std::to_string(c.t));
    expect_swiglu_block(Format{QType::Q4_G64_FP16}, 34816, 5120, c.t, c.unit.features, c.unit.tokens,
                        c.unit.arithmetic, c.unit.emulated, rng);
  }
}

}  // namespace
}  // namespace drelix::emulation
