#pragma once
// The reference implementation of the sparse MoE on the host backend, for any
// model-shaped geometry (the operation itself admits only 2048 / 256 / 512;
// tests use small widths). It reproduces the rounding points of the kernels:
// the GEMV routes (decode, small-T) compute in FP32 with scale x code weights;
// the grouped prefill path rounds weights, activations and routed outputs to
// BF16 as its tensor-core kernels do. Expert rows come from the reference
// weight decoders. Every expert id read from memory is bounds-checked (abort
// naming the operation). Runs on the calling thread and the reference
// linear algebra's helper threads; no state.

#include <cstdint>

#include "ops/sparse_moe/sparse_moe_weights.h"

namespace ops::reference {

struct MoeShape {
  std::int64_t hidden = 2048;
  std::int64_t experts = 256;       // at least 8
  std::int64_t intermediate = 512;  // routed and shared alike
};

struct MoeOperands {
  MoeShape shape;
  const ops::SparseMoeWeights* weights = nullptr;
  const std::uint16_t* x = nullptr;      // BF16, token t's values at t * hidden
  std::uint16_t* destination = nullptr;  // BF16, addressed like x; updated in place
  std::int64_t tokens = 0;
};

// The experts + 1 router scores of one token: BF16 x BF16 products summed in
// FP32 in K order.
void moe_router_scores(const MoeOperands& p, std::int64_t token, float* scores);
// The same for `count` tokens from `first`: token first + i's scores at
// scores[i * (experts + 1)].
void moe_router_scores(const MoeOperands& p, std::int64_t first, std::int64_t count, float* scores);

// The routing rule for every token: ids[8t + j], alpha[8t + j], shared_scale[t].
// `scores` is scratch of experts + 1 floats.
void moe_route_tokens(const MoeOperands& p, std::int32_t* ids, float* alpha, float* shared_scale,
                      float* scores);

// GEMV routes. Activations a(p, i) of path p of token t at act[(9t + p) * I + i]
// (p = 8: the shared expert), FP32 throughout.
void moe_gemv_activations(const MoeOperands& p, const std::int32_t* ids, float* act);
// destination(h, t) = BF16(dest + c_0 + ... + c_8), left to right.
void moe_gemv_combine(const MoeOperands& p, const std::int32_t* ids, const float* alpha,
                      const float* shared_scale, const float* act);

// The prefill control word of one chunk: tile count (negated when `fallback`
// and 2 x tiles > 7 x tokens) and the number of experts with rows. Tiles of 32
// rows below 768 tokens, else 64.
struct MoePrefillControl {
  std::int32_t tiles = 0;
  std::int32_t active = 0;
};
MoePrefillControl moe_prefill_control(const MoeShape& shape, const std::int32_t* ids, std::int64_t tokens,
                                      bool fallback);

// The grouped prefill path of one chunk (p.tokens tokens), adding into
// destination: BF16 weights for Q8 and every down projection, a per-group
// integer fold for Q4 gate/up, BF16 activations and routed outputs.
void moe_grouped_prefill(const MoeOperands& p, const std::int32_t* ids, const float* alpha,
                         const float* shared_scale);

}  // namespace ops::reference
