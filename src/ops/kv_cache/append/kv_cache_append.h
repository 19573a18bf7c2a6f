#pragma once
// KV-cache append: writes the BF16 keys and values a layer computed for new
// tokens into a KV cache, converting them to the cache's storage format
// (bf16, int8, fp8, nvfp4, k8v4; keys of the quantised formats rotated by the
// 256-point Walsh-Hadamard transform). Called on the scheduler thread by the
// model execution and the attention operations; enqueues on `stream` and
// returns; no locks, no workspace.

#include "backend/runtime_handles.h"
#include "core/cyclic_kv_cache.h"
#include "core/paged_kv_cache_view.h"
#include "core/tensor.h"
#include "ops/kv_cache/execution_envelope.h"

namespace ops {

// Appends T tokens of one sequence, k and v BF16 [256, Hkv, T] (Hkv 2 or 4),
// at the consecutive positions positions[0], positions[0] + 1, ... (positions
// I32 [T]; only element 0 is read) through a view whose block table is one
// execution row. Throws std::invalid_argument before anything is enqueued.
// Device data is trusted: the caller publishes every page the append touches.
void kv_cache_append(const drelix::Tensor& k, const drelix::Tensor& v, const drelix::Tensor& positions,
                     const drelix::PagedKVCacheView& view, cudaStream_t stream);

// For each row b of B (1..8), the first counts[b] of T new tokens, k and v
// BF16 [128, 8, T, B] at positions I32 [T, B] (one per token), into the
// cyclic ring slot selectors[b]; rows whose count lies outside [lo, hi] are
// left untouched. Operation name "kv_cache_append_prefix".
void kv_cache_append_prefix_cyclic(const drelix::Tensor& k, const drelix::Tensor& v,
                                   const drelix::Tensor& positions, const drelix::Tensor& counts,
                                   const drelix::Tensor& selectors, ExecutionEnvelope envelope,
                                   const drelix::CyclicKVLayer& cache, cudaStream_t stream);

// As the cyclic form, into a HeadMajor bf16 paged cache whose view holds the
// whole block table; selectors[b] is row b's table row.
void kv_cache_append_prefix_paged(const drelix::Tensor& k, const drelix::Tensor& v,
                                  const drelix::Tensor& positions, const drelix::Tensor& counts,
                                  const drelix::Tensor& selectors, ExecutionEnvelope envelope,
                                  const drelix::PagedKVCacheView& view, cudaStream_t stream);

namespace detail {

// The batched append used inside the prompt attention operations: the view
// holds the whole block table [pages_per_row, rows]; the table row is read
// from the I32 device scalar `row`, and when `token_count` has non-null data
// the number of tokens appended is its value clamped to [0, T]. H = 4 when
// k.ne[1] is 4, else 2. Checks nothing: the callers have validated the view
// and the operands.
void kv_cache_append_full(const drelix::Tensor& k, const drelix::Tensor& v, const drelix::Tensor& positions,
                          const drelix::Tensor& token_count, const drelix::Tensor& row,
                          const drelix::PagedKVCacheView& view, cudaStream_t stream);

}  // namespace detail

}  // namespace ops
