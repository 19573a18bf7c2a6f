#pragma once
// ops::sparse_moe: the mixture-of-experts feed-forward block of the MoE text
// model and its MTP layer. For every token column of x it scores 256 routed
// experts and the shared expert with one BF16 router, keeps the 8 best routed
// experts, runs their SwiGLU feed-forward and the shared expert's, and adds
// the weighted sum into destination (the residual stream). Three routes by
// token count and codec profile: decode (one token at a time), small-T (2 to
// 46 tokens) and prefill (token slots grouped by expert).
//
// Called on the scheduler thread by the model execution's FFN runner, once per
// MoE layer and forward pass; enqueues on `stream` and returns. No locks, no
// state; the caller serialises users of the workspace arena.

#include <cstddef>
#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_encoding.h"
#include "ops/sparse_moe/sparse_moe_weights.h"

namespace ops {

using SparseMoeWeights = ops::SparseMoeWeights;
using PrefetchWindow = ops::PrefetchWindow;

// destination += MoE(x) for x, destination BF16 [2048, T]. epilogue must be 0.
// Throws std::invalid_argument / std::overflow_error before anything is
// enqueued; the arena's offset is unchanged when the call returns or throws.
void sparse_moe(const drelix::Tensor& x, const SparseMoeWeights& weights, std::uint8_t epilogue,
                const drelix::Tensor& destination, const PrefetchWindow& prefetch,
                drelix::DeviceArena& workspace, cudaStream_t stream);

// Bytes of workspace ops::sparse_moe needs for any T in [lo, hi] with this
// codec profile. Throws std::invalid_argument "sparse_moe workspace: invalid
// token interval" unless 1 <= lo <= hi, and "sparse_moe: unsupported routed
// codec profile" for a profile no route takes.
std::size_t sparse_moe_workspace(drelix::QType gate_up, drelix::QType down, int lo, int hi);

}  // namespace ops
