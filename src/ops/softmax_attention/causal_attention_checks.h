#pragma once
// Argument checks of the causal attention entries, in their fixed order, with
// the messages callers match on. Each throws std::invalid_argument whose
// message starts with the calling operation's name (op). Pure host code.

#include <cstdint>

#include "core/paged_kv_cache_view.h"
#include "core/tensor.h"
#include "ops/softmax_attention/causal_attention.h"

namespace ops {

// Contiguous ("<op>: <name> must be contiguous"), then a non-null address
// ("<op>: <name> data must be non-null").
void check_attention_tensor_storage(const drelix::Tensor& t, const char* op, const char* name);

// (256, 16, 2) or (256, 24, 4), else "<op>: unsupported head geometry".
void check_causal_attention_head_geometry(const AttentionHeadGeometry& heads, const char* op);

// One scale plane against its geometry (count 0: must be absent).
void check_kv_scale_plane(const drelix::Tensor& plane, drelix::DType dtype, std::int32_t width,
                          std::int32_t kv_heads, std::int32_t pages, const char* op, const char* name);

// The cache checks; return the capacity of one block-table row (64 x width).
// The append form accepts a table of any number of rows, the cached form one.
std::int64_t check_causal_attention_kv_view(const drelix::PagedKVCacheView& view, std::int32_t kv_heads,
                                            const char* op);
std::int64_t check_causal_attention_cached_kv_view(const drelix::PagedKVCacheView& view,
                                                   std::int32_t kv_heads, const char* op);

// Every check of the append entry up to (not including) k and v.
void check_causal_attention_arguments(const drelix::Tensor& q, const drelix::Tensor& positions,
                                      const drelix::Tensor& valid_columns, const drelix::Tensor& table_rows,
                                      const AttentionHeadGeometry& heads, float scale,
                                      const drelix::PagedKVCacheView& cache,
                                      CausalAttentionExecutionEnvelope envelope, const drelix::Tensor& out);

// Every check of the cached entry.
void check_causal_attention_cached_arguments(const drelix::Tensor& q, const drelix::Tensor& positions,
                                             const AttentionHeadGeometry& heads, float scale,
                                             const drelix::PagedKVCacheView& cache,
                                             CausalAttentionExecutionEnvelope envelope,
                                             const drelix::Tensor& out);

}  // namespace ops
