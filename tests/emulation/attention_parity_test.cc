// Parity of the packed (vision) softmax attention kernel with its host
// reference, for every tile size the plan can choose. Outputs are BF16; the
// tolerance covers the device's fast exponential and the order of the FP32
// sums (tensor-core products, per-thread partial row sums).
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
  constexpr int kRow = kDim * kHeads;  // elements of one token of one operand
  struct Case {
    int tokens, segment;
    bool interleaved;  // q, k and v as views of one [3 x 16 x 72, T] projection
  };
  // Tiles 16, 32 and 64; segments shorter than, equal to and longer than a
  // tile; several KV tiles with a partial last one (S = 80 and 96 take tile
  // 32); an interleaved projection (token stride 6912 bytes).
  const Case cases[] = {{24, 12, false}, {64, 32, false}, {90, 45, false},
                        {80, 80, false}, {96, 96, true},  {96, 48, true}};
  std::mt19937 rng(81);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tokens " << c.tokens << " segment " << c.segment
                                      << (c.interleaved ? " interleaved" : ""));
    DeviceBuffers b;
    const std::size_t n = static_cast<std::size_t>(kRow) * c.tokens;
    std::uint16_t *q, *k, *v;
    if (c.interleaved) {
      auto* qkv = b.allocate<std::uint16_t>(3 * n, "qkv");
      fill_bf16(qkv, 3 * n, rng, -2.0f, 2.0f);
      q = qkv;
      k = qkv + kRow;
      v = qkv + 2 * kRow;
    } else {
      q = b.allocate<std::uint16_t>(n, "q");
      k = b.allocate<std::uint16_t>(n, "k");
      v = b.allocate<std::uint16_t>(n, "v");
      fill_bf16(q, n, rng, -2.0f, 2.0f);
      fill_bf16(k, n, rng, -2.0f, 2.0f);
      fill_bf16(v, n, rng, -2.0f, 2.0f);
    }
    auto* out = b.allocate<std::uint16_t>(n, "out");
    b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 64.0);
    Tensor qt = tensor(q, DType::BF16, {kDim, kHeads, c.tokens});
    Tensor kt = tensor(k, DType::BF16, {kDim, kHeads, c.tokens});
    Tensor vt = tensor(v, DType::BF16, {kDim, kHeads, c.tokens});
    if (c.interleaved) {
      for (Tensor* t : {&qt, &kt, &vt}) {
        t->nb[2] = 3 * 2 * kRow;
        t->nb[3] = t->nb[2] * c.tokens;
      }
    }
    const Tensor ot = tensor(out, DType::BF16, {kDim, kHeads, c.tokens});
    const ops::AttentionHeadGeometry geometry{kDim, kHeads, kHeads};
    const float scale = ops::detail::packed_attention_scale(kDim);
    const auto plan = ops::detail::plan_packed_attention(
        c.tokens, c.segment, ops::select_packed_attention_tile(c.segment), kDim, kHeads, kHeads);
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
        [&] { ops::packed_softmax_attention(qt, kt, vt, geometry, scale, c.segment, ot, b.stream()); },
        [&] { ops::detail::run_packed_attention(plan, args, b.stream()); });
  }
}

}  // namespace
}  // namespace drelix::emulation
