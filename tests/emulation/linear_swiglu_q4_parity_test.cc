// Parity of the Q4 linear_swiglu kernels with the host backend's units (the
// gate and up sums of the reference in the kernel family's rounding, then
// bf16(silu(gate) x up)): the GEMV pair, every small-T instance at both ends
// of its token range, and both split-half-pair tiles in their complete and
// general variants, each on its last feature block and last token block
// (emulation/swiglu_parity.h); and the scratch schedule's unit.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/arena.h"
#include "emulation/swiglu_parity.h"
#include "ops/launcher/silu_and_mul.h"
#include "ops/launcher/silu_and_mul_plan.h"
#include "ops/linear/linear_route_table.h"
#include "ops/linear/q4/q4_bands.h"
#include "ops/linear/reference/reference_linear.h"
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

// The scratch schedule (code 2) as one unit: q4_linear_swiglu_execute on
// the host backend (the Q4 linear route's launcher for [34816, 5120] at T
// into the BF16 scratch [34816, T] taken from the caller's arena, then
// silu_mul of its gate and up halves) against the emulated launcher of the
// route's band and the emulated silu_mul over the same scratch. Emulated:
// the launcher's blocks of the last feature block's gate rows and up rows
// (every token block), and silu_mul's blocks of those features; only those
// rows are filled. Both the scratch rows and the outputs are compared, at
// the first and the last T of the schedule's first band (a sliced-K and an
// MMA launcher).
TEST(LinearSwiGluQ4Parity, ScratchScheduleAsAUnit) {
  static const std::map<std::string, ops::detail::LinearLauncher> emulated = {
#define CASE(name, launch, kind_) {#name, &ops::detail::launch},
#include "emulation/linear_q4_band_manifest.inc"
#undef CASE
  };
  using ops::detail::kQ4SwiGluK;
  using ops::detail::kQ4SwiGluOutputs;
  using ops::detail::kQ4SwiGluRows;
  const Format format{QType::Q4_G64_FP16};
  const ops::detail::LinearShapeRoute* shape = nullptr;
  for (const auto& row : ops::detail::q4_linear_shapes())
    if (row.n == kQ4SwiGluRows && row.k == kQ4SwiGluK) shape = &row;
  ASSERT_NE(shape, nullptr);
  std::mt19937 rng(31);
  for (const int t : {33, 128}) {
    SCOPED_TRACE("T " + std::to_string(t));
    const ops::detail::Q4LinearSwiGluPlan plan =
        ops::detail::q4_linear_swiglu_plan(kQ4SwiGluRows, kQ4SwiGluOutputs, kQ4SwiGluK, kQ4SwiGluK, t);
    ASSERT_EQ(plan.code, 2);
    const ops::detail::Q4BandEntry* entry = nullptr;
    for (const auto& e : ops::detail::q4_bands())
      if (e.launch == shape->route(t)) entry = &e;
    ASSERT_NE(entry, nullptr);
    const std::int64_t row_tile = blocks_of(entry->band, t).row_tile;
    const int half = kQ4SwiGluOutputs, features = static_cast<int>(row_tile), f0 = half - features;
    ASSERT_EQ(half % row_tile, 0);
    Reservation planes(static_cast<std::uint64_t>(kQ4SwiGluRows) *
                           (format.row_bytes(kQ4SwiGluK) + format.scale_bytes(kQ4SwiGluK)) +
                       (1u << 20));
    const std::uint64_t data =
        planes.take(static_cast<std::uint64_t>(kQ4SwiGluRows) * format.row_bytes(kQ4SwiGluK));
    const std::uint64_t scales =
        planes.take(static_cast<std::uint64_t>(kQ4SwiGluRows) * format.scale_bytes(kQ4SwiGluK) + 256);
    const Weight weight = format.weight(data, scales, kQ4SwiGluRows, kQ4SwiGluK);
    const auto rows_of = [&](int first) {
      return format.weight(data + static_cast<std::uint64_t>(first) * format.row_bytes(kQ4SwiGluK),
                           scales + static_cast<std::uint64_t>(first) * format.scale_bytes(kQ4SwiGluK),
                           features, kQ4SwiGluK);
    };
    for (const int first : {f0, half + f0}) format.fill(rows_of(first), 0, rng);
    DeviceBuffers b;
    auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(kQ4SwiGluK) * t, "x");
    fill_bf16(x, static_cast<std::size_t>(kQ4SwiGluK) * t, rng, -1.0f, 1.0f);
    b.compare_only(x, {{0, 0, Element::Bytes}});
    auto* workspace = b.allocate<unsigned char>(plan.workspace_bytes + 256, "workspace");
    DeviceArena arena(DeviceSpan{reinterpret_cast<std::uint64_t>(workspace), plan.workspace_bytes + 256});
    // Where the unit's scratch lands: the arena's first tensor.
    std::uint16_t* scratch = nullptr;
    {
      const ArenaMark mark(&arena);
      scratch =
          reinterpret_cast<std::uint16_t*>(arena.allocate_tensor(DType::BF16, {kQ4SwiGluRows, t}, 256).data);
    }
    auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(half) * t, "out");
    const std::size_t scratch_at =
        static_cast<std::size_t>(reinterpret_cast<unsigned char*>(scratch) - workspace);
    b.tolerate(workspace, Element::Bf16, 2e-3, 1.0 / 128);
    b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
    std::vector<DeviceBuffers::Range> scratch_rows, out_rows;
    for (int c = 0; c < t; ++c) {
      const std::size_t at = static_cast<std::size_t>(c) * kQ4SwiGluRows;
      for (const int first : {f0, half + f0})
        scratch_rows.push_back(
            {scratch_at + (at + first) * 2, scratch_at + (at + first + features) * 2, Element::Bf16});
      out_rows.push_back({(static_cast<std::size_t>(c) * half + f0) * 2,
                          (static_cast<std::size_t>(c) + 1) * half * 2, Element::Bf16});
    }
    b.compare_only(workspace, scratch_rows);
    b.compare_only(out, out_rows);
    const std::int64_t gate_block = f0 / row_tile, up_block = (half + f0) / row_tile;
    // silu_mul's blocks take 1024 features of one token each.
    sim::set_block_sample([&](const std::string& kernel, const dim3& block) {
      const std::int64_t x = block.x;
      if (kernel.find("silu") != std::string::npos) return x == (half - 1) / 1024;
      return x == gate_block || x == up_block;
    });
    const Tensor xt = tensor(x, DType::BF16, {kQ4SwiGluK, t});
    const Tensor st = tensor(scratch, DType::BF16, {kQ4SwiGluRows, t});
    const Tensor gate = st.slice(0, 0, half), up = st.slice(0, half, half);
    const Tensor ot = tensor(out, DType::BF16, {half, t});
    b.expect_parity([&] { ops::detail::q4_linear_swiglu_execute(plan, xt, weight, ot, &arena, b.stream()); },
                    [&] {
                      emulated.at(entry->name)(xt, weight, st, b.stream());
                      ops::detail::emulated_run_silu_mul(ops::detail::plan_silu_mul(gate, up, ot), gate, up,
                                                         ot, b.stream());
                    });
    sim::set_block_sample({});
  }
}

}  // namespace
}  // namespace drelix::emulation
