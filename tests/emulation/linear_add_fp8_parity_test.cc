// Parity of the FP8 linear_add instances' kernels with the host backend's
// instances (the reference in each kernel family's rounding with the
// residual added) for both K, at one token count of every band the units
// pick (A16: the GEMV, the exact SIMT instances and the sliced-K and MMA
// bands; A8: its three bands), on sampled blocks
// (emulation/band_parity.h). The output starts as a random residual, so a
// kernel that adds twice or not at all differs. A8 instances quantise into
// their own planes on each side.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "emulation/band_parity.h"
#include "ops/linear/host/linear_band_reference.h"
#include "ops/linear_add/fp8/fp8_linear_add_instances.h"

namespace drelix::emulation {
namespace {

using ops::detail::Fp8A8Workspace;

// (instance, T): one token count per band, partial and whole token tiles
// mixed. The K 6144 GEMV, sliced-K 8 x 8, MMA and A8 instances are the FP8
// family's residual instances, run by its own parity test
// (linear_fp8_parity_test.cc); here K 6144 runs only this unit's own.
struct BandRun {
  int index, t;
};

std::vector<BandRun> runs(int k) {
  using namespace ops::detail;
  std::vector<BandRun> out = {{kFp8AddSimt, 2}, {kFp8AddSimt + 1, 3}, {kFp8AddSimt + 2, 4}};
  const int a16 = kFp8AddA16Bands, a8 = kFp8AddA8Bands;
  if (k == 6144) {
    for (const int t : {16, 17, 64}) out.push_back({a16 + fp8_linear_add_a16_band(t), t});
    return out;
  }
  out.push_back({0, 1});
  for (const int t : {5, 9, 32, 33, 65, 130}) out.push_back({a16 + fp8_linear_add_a16_band(t), t});
  for (const int t : {64, 65, 129}) out.push_back({a8 + fp8_linear_add_a8_band(t), t});
  return out;
}

class LinearAddFp8Parity : public ::testing::TestWithParam<int> {};

TEST_P(LinearAddFp8Parity, EveryInstanceAtItsBandEdges) {
  const int k = GetParam();
  std::mt19937 rng(static_cast<unsigned>(k));
  const Format format{QType::FP8};
  for (const BandRun& run : runs(k)) {
    SCOPED_TRACE("K " + std::to_string(k) + " instance " + std::to_string(run.index) + " T " +
                 std::to_string(run.t));
    std::vector<std::uint8_t> host_codes(static_cast<std::size_t>(run.t) * k), codes(host_codes.size());
    std::vector<float> host_scales(static_cast<std::size_t>(run.t)), scales(host_scales.size());
    const Fp8A8Workspace host_planes{host_codes.data(), host_scales.data()};
    const Fp8A8Workspace planes{codes.data(), scales.data()};
    const int index = run.index;
    expect_band(
        format, 5120, k, run.t,
        [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
          // The host backend's instance (its launch name is the emulated kernel here).
          ops::detail::run_fp8_band_reference(
              ops::detail::Fp8Band{ops::detail::fp8_linear_add_shape(k, index)}, x, w, out, &host_planes, s,
              true);
        },
        [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
          ops::detail::emulated_launch_fp8_linear_add_instance(index, x, w, out, &planes, s);
        },
        blocks_of(ops::detail::Fp8Band{ops::detail::fp8_linear_add_shape(k, index)}), rng, true);
  }
}

INSTANTIATE_TEST_SUITE_P(BothK, LinearAddFp8Parity, ::testing::Values(6144, 17408));

}  // namespace
}  // namespace drelix::emulation
