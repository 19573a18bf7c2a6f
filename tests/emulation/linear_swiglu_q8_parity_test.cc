// Parity of the Q8 linear_swiglu kernels with the host backend (the gate
// and up sums of the reference in the kernel family's rounding, then
// bf16(silu(gate) x up)): every route row of both listed problems at its
// first and last token count (the first of an open last row) and every
// exact-T instance (one per T), each on its
// last feature block and last token block (emulation/swiglu_parity.h); the
// tiled MMA instances, which take any K, at K 1024.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "emulation/swiglu_parity.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_instances.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_plan.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_units.h"

namespace drelix::emulation {
namespace {

using ops::detail::Q8LinearSwiGluSchedule;

// The tiled MMA instances take any K: they run at K 1024 (16 tiles of K 64
// or 8 of K 128: the activation ring turns over, the scales reload), the
// others at the route's K.
void expect_swiglu(int n, int k, int t, std::mt19937& rng) {
  const Q8LinearSwiGluSchedule s = ops::detail::q8_linear_swiglu_plan({n, n / 2, k, k, t});
  const int index = ops::detail::q8_linear_swiglu_instance(s, t);
  if (index >= ops::detail::kQ8SwiGluMmaFirst && index < ops::detail::kQ8SwiGluDflash2First) k = 1024;
  // Features per block and tokens per block of the launch.
  int features = 16, tokens = 1;
  ops::reference::LinearArithmetic arithmetic = ops::reference::LinearArithmetic::Fp32WeightChain;
  if (index >= 0) {
    const ops::detail::Q8Band band = ops::detail::q8_linear_swiglu_band(index);
    const bool mma = band.kind == ops::detail::Q8BandKind::Mma;
    features = mma ? band.mma.row_tile / 2 : 8;
    tokens = static_cast<int>(ops::detail::q8_band_slice_unit(band));
    arithmetic = ops::detail::q8_band_arithmetic(band.kind);
  }
  expect_swiglu_block(
      Format{QType::Q8_G32_FP16}, n, k, t, features, tokens, arithmetic,
      [index](const Tensor& xt, const Weight& w, const Tensor& ot, cudaStream_t s) {
        if (index < 0) {
          ops::detail::emulated_launch_q8_linear_swiglu_decode(xt, w, ot, s);
        } else {
          ops::detail::emulated_launch_q8_linear_swiglu_instance(index, xt, w, ot, s);
        }
      },
      rng);
}

TEST(LinearSwiGluQ8Parity, EveryRouteRowAndExactInstanceAtItsEdges) {
  std::set<std::tuple<int, int, int>> runs;
  for (const auto& [n, k] : {std::pair{12288, 2048}, {34816, 5120}}) {
    for (const auto& row : ops::detail::q8_linear_swiglu_routes(n, k)) {
      runs.insert({n, k, row.first_t});
      if (row.last_t < 2147483647) runs.insert({n, k, row.last_t});
    }
  }
  // Every exact-T kernel: one per T of its bands.
  for (const auto& band : ops::detail::q8_swiglu_tables::kExact) {
    for (int t = band.first_t; t <= band.last_t; ++t) runs.insert({12288, 2048, t});
  }
  std::mt19937 rng(13);
  for (const auto& [n, k, t] : runs) {
    SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(k) + " T " + std::to_string(t));
    expect_swiglu(n, k, t, rng);
  }
}

}  // namespace
}  // namespace drelix::emulation
