#pragma once
// Causal softmax attention over the paged KV cache: the two entries through
// which the text model's full-attention layers (append form) and the MTP
// layer over a prompt chunk (cached form) attend, and the workspace sizing
// the model program calls while planning its arenas. Head dimension 256 with
// 16 query heads over 2 KV heads or 24 over 4, score scale 1/16.
//
// Called on the thread that drives the model's GPU work (also while a decode
// round is captured); no locks, no state between calls. Every argument is
// checked before anything is carved or enqueued; the split partials are
// carved from the caller's arena inside a scope that rewinds on return.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/paged_kv_cache_view.h"
#include "core/tensor.h"

namespace ops {

struct AttentionHeadGeometry {
  std::uint32_t head_dim = 0;
  std::uint32_t q_heads = 0;
  std::uint32_t kv_heads = 0;
};

// The range of context extents (a row's position + 1) one execution, or one
// captured graph, covers. Routes, slices and split counts come from it alone,
// never from device data.
struct CausalAttentionExecutionEnvelope {
  std::uint32_t min_context = 0;
  std::uint32_t max_context = 0;
};

inline constexpr std::uint32_t kCausalAttentionMaxContext = 262144;

// q BF16 [256, Hq, T, B]; k, v BF16 [256, Hkv, T, B] (this call's new rows,
// stored into the cache whichever route runs); positions I32 [T, B];
// valid_columns I32 [B] or absent (data 0); table_rows I32 [B]; out BF16
// [256, Hq, T, B]. B is 1..8, and T is at most 16 when B > 1.
void causal_softmax_attention(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                              const drelix::Tensor& positions, const drelix::Tensor& valid_columns,
                              const drelix::Tensor& table_rows, const AttentionHeadGeometry& heads,
                              float scale, const drelix::PagedKVCacheView& cache,
                              CausalAttentionExecutionEnvelope envelope, drelix::DeviceArena& workspace,
                              const drelix::Tensor& out, cudaStream_t stream);

// One sequence whose K/V are already in the cache (block table of one row):
// q BF16 [256, Hq, T, 1], positions I32 [T], out BF16 [256, Hq, T, 1].
// Stores nothing into the cache.
void causal_softmax_attention_cached(const drelix::Tensor& q, const drelix::Tensor& positions,
                                     const AttentionHeadGeometry& heads, float scale,
                                     const drelix::PagedKVCacheView& cache,
                                     CausalAttentionExecutionEnvelope envelope,
                                     drelix::DeviceArena& workspace, const drelix::Tensor& out,
                                     cudaStream_t stream);

// Arena bytes (counted from a 256-byte-aligned address) that every call with
// this envelope, batch B and a row count in [t_lo, t_hi] needs. Throws
// std::invalid_argument "causal_softmax_attention workspace: ..." for bad
// heads, profile or interval and "unsupported paged KV-cache storage
// geometry" for a kv_dtype above 4.
std::uint64_t causal_softmax_attention_workspace(const AttentionHeadGeometry& heads, std::uint8_t kv_dtype,
                                                 CausalAttentionExecutionEnvelope profile, std::int32_t b,
                                                 std::int32_t t_lo, std::int32_t t_hi);

}  // namespace ops
