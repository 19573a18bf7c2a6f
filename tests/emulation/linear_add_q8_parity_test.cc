// Parity of the Q8 and BF16 linear_add units' kernels with the host backend's
// instances (the reference in the kernel family's rounding, the residual
// added before the one rounding): every route row of the four listed shapes
// at its first and last token count (the first of an open last row), and
// the launchers the route edges do not reach (every exact-T kernel, one per
// T, and the medium and capacity launchers at the edges of their token
// bands), on
// sampled blocks (emulation/band_parity.h), the tiled MMA instances (which
// take any K) at K 1024; edges that emulate the same block of the same
// instance run once. The output starts as a random
// residual, so a kernel that adds twice or not at all differs.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "emulation/band_parity.h"
#include "emulation/parity.h"
#include "ops/linear/host/linear_band_reference.h"
#include "ops/linear_add/bf16/bf16_linear_add_units.h"
#include "ops/linear_add/q8/q8_linear_add_instances.h"
#include "ops/linear_add/q8/q8_linear_add_plan.h"
#include "ops/linear_add/q8/q8_linear_add_units.h"

namespace drelix::emulation {
namespace {

using ops::detail::Q8LinearAddSchedule;

// Runs that emulate the same block (one instance, the same tokens in the
// sampled last token block) are one run.
struct AddRun {
  int n, k, t;
  int instance;
  int last_block_tokens() const {
    const std::int64_t unit = ops::detail::q8_band_slice_unit(ops::detail::q8_linear_add_band(instance));
    return static_cast<int>(t - (t - 1) / unit * unit);
  }
  bool operator<(const AddRun& o) const {
    return std::tuple(instance, n, k, last_block_tokens()) <
           std::tuple(o.instance, o.n, o.k, o.last_block_tokens());
  }
};

// The K the tiled MMA instances run at: they take any K, and 1024 gives
// each 16 K tiles (the two-stage ring turns over eight times, the scales
// reload four times), as their routes' K 4096 and 6144 do, at a sixth of
// the work. The other instances are compiled for their K.
constexpr int kMmaK = 1024;

// The instance the route runs for (n, k, t), the token count it sees and
// the K it runs at.
AddRun run_of(int n, int k, int t) {
  const Q8LinearAddSchedule s = ops::detail::q8_linear_add_plan({n, k, k, t});
  const std::int64_t slice = ops::detail::q8_linear_add_slice_tokens(s);
  const int seen = slice == 0 ? t : static_cast<int>(std::min<std::int64_t>(t, slice * 65535));
  const int instance = ops::detail::q8_linear_add_instance(s, k, seen);
  const bool mma = instance >= ops::detail::kQ8AddMmaFirst && instance < ops::detail::kQ8AddGemv;
  return {n, mma ? kMmaK : k, seen, instance};
}

std::set<AddRun> runs() {
  constexpr std::pair<int, int> kShapes[] = {{2048, 4096}, {2048, 6144}, {5120, 6144}, {5120, 17408}};
  std::set<AddRun> out;
  for (const auto& [n, k] : kShapes) {
    for (const auto& row : ops::detail::q8_linear_add_routes(n, k)) {
      out.insert(run_of(n, k, row.first_t));
      if (row.last_t < 2147483647) out.insert(run_of(n, k, row.last_t));
    }
  }
  // Every exact-T kernel: one instance per T of both K.
  for (int t = 2; t <= 48; ++t) {
    out.insert(run_of(2048, 4096, t));
    out.insert(run_of(2048, 6144, t));
  }
  for (const int t : {49, 64, 65, 66, 72, 73, 80, 81, 96, 97, 112, 113, 120, 121, 125, 126}) {
    out.insert(run_of(2048, 4096, t));
    out.insert(run_of(2048, 6144, t));
  }
  for (const int t : {4, 5, 8, 9, 16, 17, 24, 25, 32, 33, 40, 41, 48, 49, 56, 57}) {
    out.insert(run_of(5120, 6144, t));
    out.insert(run_of(5120, 17408, t));
  }
  return out;
}

TEST(LinearAddQ8Parity, EveryRouteRowAndInstanceAtItsEdges) {
  const std::set<AddRun> all = runs();
  std::mt19937 rng(5);
  for (const AddRun& r : all) {
    SCOPED_TRACE(std::to_string(r.n) + "x" + std::to_string(r.k) + " T " + std::to_string(r.t) +
                 " instance " + std::to_string(r.instance));
    ASSERT_GE(r.instance, 0);
    const ops::detail::Q8Band band = ops::detail::q8_linear_add_band(r.instance);
    const int index = r.instance;
    expect_band(
        Format{QType::Q8_G32_FP16}, r.n, r.k, r.t,
        [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
          ops::detail::run_q8_band_reference(band, x, w, out, s, true);
        },
        [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
          ops::detail::emulated_launch_q8_linear_add_instance(index, x, w, out, s);
        },
        blocks_of(band), rng, true);
  }
}

// The BF16 units: each at the first token count of its band and the SIMT
// and MMA units at the last (a partial token tile at T 40 and 257).
TEST(LinearAddBf16Parity, EveryUnitAtItsBandEdge) {
  std::mt19937 rng(9);
  for (const int t : {1, 2, 3, 4, 5, 40, 65, 97, 129, 257}) {
    const int unit = ops::detail::bf16_linear_add_unit(t);
    SCOPED_TRACE("T " + std::to_string(t) + " " + ops::detail::bf16_linear_add_instance_name(unit));
    const ops::detail::Bf16Band band = ops::detail::bf16_linear_add_band(unit);
    expect_band(
        Format{QType::BF16}, 5120, 6144, t,
        [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
          ops::detail::run_bf16_band_reference(band, x, w, out, s, true);
        },
        [&](const Tensor& x, const Weight& w, const Tensor& out, cudaStream_t s) {
          ops::detail::emulated_launch_bf16_linear_add_unit(unit, x, w, out, s);
        },
        blocks_of(band), rng, true);
  }
}

}  // namespace
}  // namespace drelix::emulation
