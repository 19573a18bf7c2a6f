#pragma once
// Context attention of the DFlash draft layers that see the whole context:
// T = 1..16 query rows of B = 1..8 batch rows (32 query heads, 8 KV heads,
// head dimension 128) attend over all L context tokens of their batch row,
// held in a bf16 paged draft context (head-major planes), and over the
// block's own valid K/V rows. Called on the thread that drives the model's
// GPU work; no locks, no state; split partials come from the caller's arena.

#include <cstddef>
#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/paged_kv_cache_view.h"
#include "core/tensor.h"
#include "ops/softmax_attention/causal_attention.h"
#include "ops/softmax_attention/common/context_query.h"

namespace ops {

struct ContextAttentionPlan {
  std::uint32_t split = 1;  // 1: split pass and reduce; 0: single pass
  std::uint32_t rows = 0;
  std::uint32_t warps = 0;
  std::uint32_t kv_tile = 32;
  std::uint32_t splits = 1;
};

// "<op>: unsupported head geometry" unless {128, 32, 8}.
void check_context_head_geometry(const AttentionHeadGeometry& geometry, const char* op);
// The draft context's checks; returns the logical capacity 64 x width
// (std::overflow_error beyond int32).
std::int64_t check_paged_context(const drelix::PagedKVCacheView& context, const char* op);

ContextAttentionPlan plan_context_attention(int t, CausalAttentionExecutionEnvelope envelope);

// q BF16 [128, 32, T, B]; k, v BF16 [128, 8, T, B]; context_lengths,
// valid_columns and table_rows I32 [B]; out BF16 [128, 32, T, B]; scale
// 1/sqrt(128).
void context_softmax_attention(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                               const drelix::Tensor& context_lengths, const drelix::Tensor& valid_columns,
                               const drelix::Tensor& table_rows, const AttentionHeadGeometry& geometry,
                               float scale, const drelix::PagedKVCacheView& context,
                               CausalAttentionExecutionEnvelope envelope, drelix::DeviceArena& workspace,
                               const drelix::Tensor& out, cudaStream_t stream);

std::size_t context_attention_workspace_for_t(CausalAttentionExecutionEnvelope envelope, int b, int t);
std::size_t context_softmax_attention_workspace(const AttentionHeadGeometry& geometry,
                                                CausalAttentionExecutionEnvelope envelope, int t_lo, int t_hi,
                                                int b);

// The run record of one launch (what `launch_context_attention` enqueues).
detail::ContextQueryRun context_attention_run(
    const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
    const drelix::Tensor& context_lengths, const drelix::Tensor& valid_columns,
    const drelix::Tensor& table_rows, float scale, const drelix::PagedKVCacheView& context,
    const ContextAttentionPlan& plan, const drelix::Tensor& partial_acc, const drelix::Tensor& partial_max,
    const drelix::Tensor& partial_sum, const drelix::Tensor& out);

void launch_context_attention(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                              const drelix::Tensor& context_lengths, const drelix::Tensor& valid_columns,
                              const drelix::Tensor& table_rows, float scale,
                              const drelix::PagedKVCacheView& context, const ContextAttentionPlan& plan,
                              const drelix::Tensor& partial_acc, const drelix::Tensor& partial_max,
                              const drelix::Tensor& partial_sum, const drelix::Tensor& out,
                              cudaStream_t stream);

}  // namespace ops
