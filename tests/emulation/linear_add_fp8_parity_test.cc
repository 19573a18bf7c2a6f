// Parity of the FP8 linear_add instances' kernels with the host backend's
// instances (the reference in each kernel family's rounding with the
// residual added) for both K, at the first and last token count of every
// band the units pick (A16: the GEMV, the exact SIMT instances and the
// sliced-K and MMA bands; A8: its three bands), on sampled blocks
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
#include "ops/linear_add/fp8/fp8_linear_add_instances.h"

namespace drelix::emulation {
namespace {

using ops::detail::Fp8A8Workspace;

// (instance, T) at both ends of each band.
struct Run {
  int index, t;
};

std::vector<Run> runs() {
  using namespace ops::detail;
  std::vector<Run> out = {{0, 1}, {kFp8AddSimt, 2}, {kFp8AddSimt + 1, 3}, {kFp8AddSimt + 2, 4}};
  for (const auto& [first, last] : {std::pair{5, 8}, {9, 16}, {17, 32}, {33, 64}, {65, 128}, {129, 130}}) {
    for (const int t : {first, last}) out.push_back({kFp8AddA16Bands + fp8_linear_add_a16_band(t), t});
  }
  for (const auto& [first, last] : {std::pair{1, 64}, {65, 128}, {129, 130}}) {
    for (const int t : {first, last}) out.push_back({kFp8AddA8Bands + fp8_linear_add_a8_band(t), t});
  }
  return out;
}

class LinearAddFp8Parity : public ::testing::TestWithParam<int> {};

TEST_P(LinearAddFp8Parity, EveryInstanceAtItsBandEdges) {
  const int k = GetParam();
  std::mt19937 rng(static_cast<unsigned>(k));
  const Format format{QType::FP8};
  for (const Run& run : runs()) {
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
          ops::detail::launch_fp8_linear_add_instance(index, x, w, out, &host_planes, s);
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
