#pragma once
// Sliding-window attention of the DFlash draft layers: T = 1..16 query rows
// of B = 1..8 batch rows (32 query heads, 8 KV heads, head dimension 128)
// attend over the last W - 1 context positions before their block, held in a
// ring K/V store of capacity W (one lane per batch row), and over the block's
// own valid K/V rows. Called on the thread that drives the model's GPU work;
// no locks, no state; split partials come from the caller's arena.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/cyclic_kv_cache.h"
#include "core/tensor.h"
#include "ops/softmax_attention/causal_attention.h"
#include "ops/softmax_attention/common/context_query.h"

namespace ops {

struct SlidingWindowAttentionPlan {
  std::uint32_t split = 0;  // 1: split pass and reduce; 0: single pass
  std::uint32_t rows = 0;
  std::uint32_t warps = 0;
  std::uint32_t kv_tile = 32;
  std::uint32_t reduce_heads = 1;
  std::uint32_t splits = 1;
  std::uint32_t max_context = 0;
  std::uint32_t window = 0;
};

// Throws std::invalid_argument "<op>: unsupported head geometry" or "<op>:
// supported windows are 2048 and 4096".
void check_sliding_window_geometry(const AttentionHeadGeometry& geometry, int window, const char* op);
// The ring store's checks (std::overflow_error for a padded capacity beyond
// int32).
void check_cyclic_context(const drelix::CyclicKVLayer& context, int window, const char* op);

SlidingWindowAttentionPlan plan_sliding_window_attention(int window, int t, int b,
                                                         CausalAttentionExecutionEnvelope envelope);

// q BF16 [128, 32, T, B]; k, v BF16 [128, 8, T, B]; positions I32 [T, B];
// valid_columns and lanes I32 [B]; out BF16 [128, 32, T, B]; scale 1/sqrt(128).
void sliding_window_attention(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                              const drelix::Tensor& positions, const drelix::Tensor& valid_columns,
                              const drelix::Tensor& lanes, const AttentionHeadGeometry& geometry, int window,
                              float scale, const drelix::CyclicKVLayer& context,
                              CausalAttentionExecutionEnvelope envelope, drelix::DeviceArena& workspace,
                              const drelix::Tensor& out, cudaStream_t stream);

// Arena bytes any call with T in [t_lo, t_hi], this B and window and an
// envelope within `envelope` needs.
std::size_t sliding_window_attention_workspace(const AttentionHeadGeometry& geometry, int window,
                                               CausalAttentionExecutionEnvelope envelope, int t_lo, int t_hi,
                                               int b);

// The run record of one launch (what `launch_sliding_window_attention` enqueues).
detail::ContextQueryRun sliding_window_attention_run(
    const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
    const drelix::Tensor& positions, const drelix::Tensor& valid_columns, const drelix::Tensor& lanes,
    float scale, const drelix::CyclicKVLayer& context, const SlidingWindowAttentionPlan& plan,
    const drelix::Tensor& partial_acc, const drelix::Tensor& partial_max, const drelix::Tensor& partial_sum,
    const drelix::Tensor& out);

void launch_sliding_window_attention(const drelix::Tensor& q, const drelix::Tensor& k,
                                     const drelix::Tensor& v, const drelix::Tensor& positions,
                                     const drelix::Tensor& valid_columns, const drelix::Tensor& lanes,
                                     float scale, const drelix::CyclicKVLayer& context,
                                     const SlidingWindowAttentionPlan& plan,
                                     const drelix::Tensor& partial_acc, const drelix::Tensor& partial_max,
                                     const drelix::Tensor& partial_sum, const drelix::Tensor& out,
                                     cudaStream_t stream);

}  // namespace ops
