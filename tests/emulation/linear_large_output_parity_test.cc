// Parity of linear band kernels where their outputs need more address space
// than a test can snapshot: the 248320-row head past T = 8648, where the
// element offset t x N + r passes 2^31, and calls long enough that the
// launcher slices the token axis at 65535 token blocks (blocks on both sides
// of each slice boundary; FP8 and Q8 bands). Only sampled blocks run; activations and outputs
// are reserved address space, saved and compared only where sampled.
//
// Tolerance: that of the kernels' templates.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulation/band_parity.h"
#include "ops/linear/fp8/fp8_bands.h"
#include "ops/linear/fp8/fp8_shape_routes.h"
#include "ops/linear/q8/q8_bands.h"

namespace drelix::emulation {
namespace {

using ops::detail::Fp8BandEntry;
using ops::detail::Fp8BandLauncher;

const Fp8BandEntry& entry_named(const std::string& name) {
  for (const Fp8BandEntry& entry : ops::detail::fp8_bands()) {
    if (name == entry.name) return entry;
  }
  throw std::logic_error("no band " + name);
}

const Fp8BandEntry& entry_of(Fp8BandLauncher launcher) {
  for (const Fp8BandEntry& entry : ops::detail::fp8_bands()) {
    if (entry.launch == launcher) return entry;
  }
  throw std::logic_error("the route returned no band");
}

Fp8BandLauncher emulated_launcher(const std::string& name) {
  static const std::map<std::string, Fp8BandLauncher> emulated = {
#define CASE(name, launch, instance_) {#name, &ops::detail::launch},
#include "emulation/linear_fp8_band_manifest.inc"
#undef CASE
  };
  return emulated.at(name);
}

void expect_fp8_band(const Fp8BandEntry& entry, std::int32_t n, int t,
                     const std::vector<std::int64_t>& blocks, std::mt19937& rng) {
  SCOPED_TRACE(std::string(entry.name) + " N " + std::to_string(n) + " T " + std::to_string(t));
  const Fp8BandLauncher emulated = emulated_launcher(entry.name);
  expect_band(
      Format{QType::FP8}, n, 5120, t,
      [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
        entry.launch(x, w, out, nullptr, s);
      },
      [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
        emulated(x, w, out, nullptr, s);
      },
      blocks_of(entry.band), rng, false, blocks);
}

// T = 8700 is one launch of the 128-token band (8700 mod 128 > 96): its last
// token block writes at offsets from 8576 x 248320 up to 2^31 + 12,480,511.
TEST(LinearLargeOutputParity, HeadOffsetsPastTwoToTheThirtyOne) {
  std::mt19937 rng(41);
  const ops::detail::Fp8HeadPlan plan = ops::detail::plan_fp8_n248320_k5120(8700);
  ASSERT_EQ(plan.size, 1);
  expect_fp8_band(entry_of(plan.pieces[0].launch), 248320, 8700, {}, rng);
}

// The first token block, the last two of the first slice and the first and
// last of the next: a second slice that restarted at token 0, or dropped
// the tail, would leave the sampled outputs past the boundary unwritten.
TEST(LinearLargeOutputParity, TokenBlocksOnBothSidesOfASliceBoundary) {
  std::mt19937 rng(42);
  constexpr std::int64_t kSlice = ops::detail::kMaxTokenGridSteps;
  for (const char* name : {"band_sk_4x32_k5120", "band_mma_64x128_k5120"}) {
    const Fp8BandEntry& entry = entry_named(name);
    const std::int64_t unit = ops::detail::fp8_band_slice_unit(entry.band.shape);
    const int t = static_cast<int>(kSlice * unit + unit / 2 + 3);
    expect_fp8_band(entry, 256, t, {0, kSlice - 1, kSlice, kSlice + 1}, rng);
  }
}

// The same for two shape-independent Q8 bands at K 2048.
TEST(LinearLargeOutputParity, Q8TokenBlocksOnBothSidesOfASliceBoundary) {
  static const std::map<std::string, ops::detail::LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q8_band_manifest.inc"
#undef CASE
  };
  std::mt19937 rng(43);
  constexpr std::int64_t kSlice = ops::detail::kMaxTokenGridSteps;
  for (const std::string name : {"sliced_k_16x4_t16", "mma_32x64"}) {
    const ops::detail::Q8BandEntry* entry = nullptr;
    for (const ops::detail::Q8BandEntry& e : ops::detail::q8_bands()) {
      if (name == e.name) entry = &e;
    }
    ASSERT_NE(entry, nullptr) << name;
    const std::int64_t unit = ops::detail::q8_band_slice_unit(entry->band);
    const int t = static_cast<int>(kSlice * unit + unit / 2 + 3);
    SCOPED_TRACE(name + " T " + std::to_string(t));
    expect_band(Format{QType::Q8_G32_FP16}, 256, 2048, t, entry->launch, emulated.at(name),
                blocks_of(entry->band), rng, false, {0, kSlice - 1, kSlice, kSlice + 1});
  }
}

}  // namespace
}  // namespace drelix::emulation
