#pragma once
// The split-rows routes and the KV-type selectors of causal attention: the
// layer between the entries and the launch units. They check nothing of
// their own; the entries have validated every argument.

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/paged_kv_cache_view.h"
#include "core/tensor.h"
#include "ops/softmax_attention/causal_attention.h"

namespace ops {

void causal_attention_split_rows(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                                 const drelix::Tensor& positions, const drelix::Tensor& valid_columns,
                                 const drelix::Tensor& table_rows, float scale,
                                 const drelix::PagedKVCacheView& cache,
                                 CausalAttentionExecutionEnvelope envelope, drelix::DeviceArena& workspace,
                                 const drelix::Tensor& out, cudaStream_t stream);

void causal_attention_split_rows_cached(const drelix::Tensor& q, const drelix::Tensor& positions,
                                        drelix::DeviceArena& workspace, std::uint8_t kv_dtype,
                                        CausalAttentionExecutionEnvelope envelope, const drelix::Tensor& out,
                                        float scale, const drelix::PagedKVCacheView& cache,
                                        cudaStream_t stream);

void causal_attention_small_t_append(const drelix::Tensor& q, const drelix::Tensor& k,
                                     const drelix::Tensor& v, const drelix::Tensor& positions,
                                     const drelix::Tensor& valid_columns, const drelix::Tensor& table_rows,
                                     float scale, drelix::PagedKVCacheView cache,
                                     CausalAttentionExecutionEnvelope envelope, std::int32_t row_begin,
                                     std::int32_t row_count, const drelix::Tensor& acc,
                                     const drelix::Tensor& max, const drelix::Tensor& sum,
                                     const drelix::Tensor& out, cudaStream_t stream);

void causal_attention_small_t_cached(const drelix::Tensor& q, const drelix::Tensor& positions, float scale,
                                     const drelix::PagedKVCacheView& cache,
                                     CausalAttentionExecutionEnvelope envelope, const drelix::Tensor& acc,
                                     const drelix::Tensor& max, const drelix::Tensor& sum,
                                     const drelix::Tensor& out, cudaStream_t stream);

void causal_attention_prompt_batch(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                                   const drelix::Tensor& positions, const drelix::Tensor& valid_columns,
                                   const drelix::Tensor& table_rows, float scale,
                                   drelix::PagedKVCacheView cache, const drelix::Tensor& out,
                                   cudaStream_t stream);

void causal_attention_prompt_direct(const drelix::Tensor& q, const drelix::Tensor& positions, float scale,
                                    const drelix::PagedKVCacheView& cache, const drelix::Tensor& out,
                                    cudaStream_t stream);

}  // namespace ops
