// Parity of the rotary embedding kernels with their host references: text
// mode (head dim 256 with a partial rotary span, and the one-dimensional
// 128/128 form), 3-D MRoPE and 2-D vision positions, q and k together; and
// the fused RMS norm and rotation of the draft model's q/k heads.
// Outputs are BF16 within one rounding step (device sine and cosine).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emulation/parity.h"
#include "ops/kernel/rope_math.h"
#include "ops/launcher/rope.h"
#include "ops/launcher/rope_plan.h"
#include "ops/rmsnorm_rope/launch_plan.h"
#include "ops/rmsnorm_rope/rmsnorm_rope.h"

namespace drelix::emulation {
namespace {

// Each case rotates q and k in place, so the two buffers are both input and output. The comparison
// relies on `expect_parity` giving both runs the same initial contents; otherwise the second run
// would rotate values that are already rotated.
TEST(RopeParity, TextMropeAndVisionModes) {
  struct Case {
    int head_dim;
    int modes;  // positions per token
    int rotary_dim;
    float theta;
    int q_heads;
    int k_heads;
  };
  // The first and third cases share a theta but differ in head_dim, so theta alone does not select
  // the 128/128 form.
  const std::vector<Case> cases = {
      {256, 1, 64, ops::kernel::kDflashRopeTheta, 8, 2},  {256, 1, 256, 1000000.0f, 4, 4},
      {128, 1, 128, ops::kernel::kDflashRopeTheta, 4, 1}, {256, 3, 64, 10000000.0f, 8, 2},
      {72, 2, 72, ops::kernel::kVisionRopeTheta, 16, 16},
  };
  // One generator feeds the cases in turn, so inserting or reordering a case changes the random q
  // and k of those after it.
  std::mt19937 rng(91);
  for (const Case& c : cases) {
    constexpr int kTokens = 7;
    SCOPED_TRACE(::testing::Message()
                 << "d " << c.head_dim << " modes " << c.modes << " rotary " << c.rotary_dim);
    // A fresh set per case, since `expect_parity` compares every buffer that the set holds.
    DeviceBuffers b;
    auto* positions = b.allocate<std::int32_t>(kTokens * c.modes, "positions");
    const std::size_t qn = static_cast<std::size_t>(c.head_dim) * c.q_heads * kTokens;
    const std::size_t kn = static_cast<std::size_t>(c.head_dim) * c.k_heads * kTokens;
    auto* q = b.allocate<std::uint16_t>(qn, "q");
    auto* k = b.allocate<std::uint16_t>(kn, "k");
    // All positions differ, so mixed-up axes change the angles. With 3 modes, token 0 gets 3, 262
    // and 521 (i = 0, 7, 14); the largest is 743, so the modulo never wraps here.
    for (int i = 0; i < kTokens * c.modes; ++i) positions[i] = (i * 37 + 3) % 5000;
    fill_bf16(q, qn, rng, -2.0f, 2.0f);
    fill_bf16(k, kn, rng, -2.0f, 2.0f);
    // At a value of 1.0 the bound is 0.001 + 1/128, about 0.0088: one BF16 step (0.0078) passes
    // and two (0.0156) fail. The absolute part covers results near zero, where the relative part
    // vanishes. Positions get no tolerance and must stay unchanged bit for bit.
    b.tolerate(q, Element::Bf16, 1e-3, 1.0 / 128.0);
    b.tolerate(k, Element::Bf16, 1e-3, 1.0 / 128.0);
    const Tensor pt = c.modes == 1 ? tensor(positions, DType::I32, {kTokens})
                                   : tensor(positions, DType::I32, {kTokens, c.modes});
    const Tensor qt = tensor(q, DType::BF16, {c.head_dim, c.q_heads, kTokens});
    const Tensor kt = tensor(k, DType::BF16, {c.head_dim, c.k_heads, kTokens});
    // `run_rope` takes a ready plan while the reference gets the span and theta as arguments, so
    // both must be fed from the same case.
    ops::detail::RopeGeometry geometry;
    geometry.head_dim = c.head_dim;
    geometry.q_heads = c.q_heads;
    geometry.k_heads = c.k_heads;
    geometry.tokens = kTokens;
    geometry.angles.positions_mode = c.modes;
    geometry.angles.rotary_dim = c.rotary_dim;
    geometry.angles.theta = c.theta;
    // True for the third case only; the first has this theta but a head_dim of 256.
    geometry.angles.dflash =
        c.modes == 1 && c.head_dim == 128 && c.rotary_dim == 128 && c.theta == ops::kernel::kDflashRopeTheta;
    geometry.aligned4 = true;
    const auto plan = ops::detail::plan_rope(geometry);
    b.expect_parity([&] { ops::rope(pt, c.rotary_dim, c.theta, qt, kt, b.stream()); },
                    [&] { ops::detail::run_rope(plan, pt, qt, kt, b.stream()); });
  }
}

TEST(RopeParity, FusedNormAndRotation) {
  constexpr int kD = ops::detail::kRmsNormRopeHeadDim;
  constexpr int kHq = ops::detail::kRmsNormRopeQHeads;
  constexpr int kHk = ops::detail::kRmsNormRopeKHeads;
  std::mt19937 rng(92);
  // 2 tokens in one row, then 48 tokens in three rows.
  for (const auto& [w, rows] : {std::pair{2, 1}, std::pair{16, 3}}) {
    SCOPED_TRACE(::testing::Message() << "w " << w << " b " << rows);
    DeviceBuffers b;
    auto* positions = b.allocate<std::int32_t>(w * rows, "positions");
    auto* qn = b.allocate<std::uint16_t>(kD, "q norm");
    auto* kn = b.allocate<std::uint16_t>(kD, "k norm");
    const std::size_t q_elements = static_cast<std::size_t>(kD) * kHq * w * rows;
    const std::size_t k_elements = static_cast<std::size_t>(kD) * kHk * w * rows;
    auto* q = b.allocate<std::uint16_t>(q_elements, "q");
    auto* k = b.allocate<std::uint16_t>(k_elements, "k");
    // Positions run on across rows: with w = 16, row 1 starts at 100 + 13 * 16 = 308, so a row
    // that used another row's positions would be rotated differently.
    for (int i = 0; i < w * rows; ++i) positions[i] = 100 + 13 * i;
    // Weights spread around 1, so skipping them or swapping q's with k's changes the result.
    fill_bf16(qn, kD, rng, 0.5f, 1.5f);
    fill_bf16(kn, kD, rng, 0.5f, 1.5f);
    fill_bf16(q, q_elements, rng, -2.0f, 2.0f);
    fill_bf16(k, k_elements, rng, -2.0f, 2.0f);
    b.tolerate(q, Element::Bf16, 1e-3, 1.0 / 128.0);
    b.tolerate(k, Element::Bf16, 1e-3, 1.0 / 128.0);
    const Tensor pt = tensor(positions, DType::I32, {w, rows});
    const Tensor qnt = tensor(qn, DType::BF16, {kD});
    const Tensor knt = tensor(kn, DType::BF16, {kD});
    const Tensor qt = tensor(q, DType::BF16, {kD, kHq, w, rows});
    const Tensor kt = tensor(k, DType::BF16, {kD, kHk, w, rows});
    const auto plan = ops::detail::plan_rmsnorm_rope(w, rows);
    b.expect_parity([&] { ops::rmsnorm_rope(pt, qnt, knt, qt, kt, b.stream()); },
                    [&] { ops::detail::run_rmsnorm_rope(plan, pt, qnt, knt, qt, kt, b.stream()); });
  }
}

}  // namespace
}  // namespace drelix::emulation
