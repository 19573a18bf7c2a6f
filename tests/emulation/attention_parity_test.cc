// Parity of the packed (vision) softmax attention kernel with its host
// reference, for every tile size the plan can choose: segments shorter than,
// equal to and longer than a tile. Outputs are BF16; the tolerance covers the
// device's fast exponential and the tile-wise online softmax.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emulation/parity.h"
#include "ops/softmax_attention/dense/packed/packed_attention.h"
#include "ops/softmax_attention/dense/packed/packed_attention_plan.h"

namespace drelix::emulation {
namespace {

TEST(AttentionParity, PackedAttentionEveryTile) {
  constexpr int kDim = 72;
  constexpr int kHeads = 16;
  std::mt19937 rng(81);
  for (const auto& [tokens, segment] :
       {std::pair{24, 12}, std::pair{64, 32}, std::pair{128, 64}, std::pair{90, 45}}) {
    SCOPED_TRACE(::testing::Message() << "tokens " << tokens << " segment " << segment);
    DeviceBuffers b;
    const std::size_t n = static_cast<std::size_t>(kDim) * kHeads * tokens;
    auto* q = b.allocate<std::uint16_t>(n, "q");
    auto* k = b.allocate<std::uint16_t>(n, "k");
    auto* v = b.allocate<std::uint16_t>(n, "v");
    auto* out = b.allocate<std::uint16_t>(n, "out");
    fill_bf16(q, n, rng, -2.0f, 2.0f);
    fill_bf16(k, n, rng, -2.0f, 2.0f);
    fill_bf16(v, n, rng, -2.0f, 2.0f);
    b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 64.0);
    const Tensor qt = tensor(q, DType::BF16, {kDim, kHeads, tokens});
    const Tensor kt = tensor(k, DType::BF16, {kDim, kHeads, tokens});
    const Tensor vt = tensor(v, DType::BF16, {kDim, kHeads, tokens});
    const Tensor ot = tensor(out, DType::BF16, {kDim, kHeads, tokens});
    const ops::AttentionHeadGeometry geometry{kDim, kHeads, kHeads};
    const float scale = ops::detail::packed_attention_scale(kDim);
    const auto plan = ops::detail::plan_packed_attention(
        tokens, segment, ops::select_packed_attention_tile(segment), kDim, kHeads, kHeads);
    ops::detail::PackedAttentionArgs args;
    args.q = qt.data;
    args.k = kt.data;
    args.v = vt.data;
    args.out = ot.data;
    for (int i = 0; i < 3; ++i) {
      args.q_stride[i] = qt.nb[i] / 2;
      args.k_stride[i] = kt.nb[i] / 2;
      args.v_stride[i] = vt.nb[i] / 2;
    }
    b.expect_parity(
        [&] { ops::packed_softmax_attention(qt, kt, vt, geometry, scale, segment, ot, b.stream()); },
        [&] { ops::detail::run_packed_attention(plan, args, b.stream()); });
  }
}

}  // namespace
}  // namespace drelix::emulation
