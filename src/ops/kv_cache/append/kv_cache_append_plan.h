#pragma once
// Launch plans of the KV-cache appends and their backend runs. Plans are pure
// host code; the `run_*` functions are provided by the device backend (the
// CUDA launchers, or the host reference enqueued on the stream).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/cyclic_kv_cache.h"
#include "core/paged_kv_cache_view.h"
#include "ops/kv_cache/execution_envelope.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

// Paged append of T tokens of H heads (2 or 4) in one storage format.
struct KVCacheAppendPlan {
  drelix::KVCacheDType kind = drelix::KVCacheDType::bf16;
  std::int32_t heads = 2;
  std::int32_t tokens = 0;
  bool page_window = false;  // the 8-position window kernels (H = 2, T >= 128, quantised)
  KernelLaunch launch;
};

// Requires heads 2 or 4, tokens >= 1 and a kind in 0..4.
KVCacheAppendPlan plan_kv_cache_append(drelix::KVCacheDType kind, std::int32_t heads, std::int32_t tokens);

// Where the rows of the block table come from. `row` null: `block_table` is
// one execution row. Otherwise the whole table (pages_per_row entries per
// row), the row read from `row` and, when `token_count` is not null, the token
// count read from there and clamped to [0, T].
struct KVCacheAppendTable {
  const std::int32_t* block_table = nullptr;
  const std::int32_t* row = nullptr;
  const std::int32_t* token_count = nullptr;
  std::int32_t pages_per_row = 0;
};

// New BF16 keys and values [256, H, T] and the I32 positions (element 0 is
// the first position; the tokens take consecutive positions).
struct KVCacheAppendSource {
  const std::uint16_t* k = nullptr;
  const std::uint16_t* v = nullptr;
  const std::int32_t* positions = nullptr;
};

// Launchers per format family: bf16, int8 and fp8; nvfp4; k8v4. Each
// requires the plan's kind to be one of its own.
void run_kv_cache_append(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                         const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                         cudaStream_t stream);
void run_kv_cache_append_nvfp4(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                               const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                               cudaStream_t stream);
void run_kv_cache_append_k8v4(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                              const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                              cudaStream_t stream);

// Dispatch on the plan's kind to the launcher of its family.
void launch_kv_cache_append(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                            const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                            cudaStream_t stream);

// ---- prefix appends (DFlash draft context) ------------------------------

struct KVCacheAppendPrefixPlan {
  std::int32_t tokens = 0;
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
};

// Throws std::invalid_argument "kv_cache_append_prefix plan: T must be
// positive" or "kv_cache_append_prefix plan: invalid execution envelope"
// (unless lo <= hi <= T).
KVCacheAppendPrefixPlan plan_kv_cache_append_prefix(std::int32_t tokens, ExecutionEnvelope envelope);

// Launches of the two prefix kernels for `rows` rows (B). hi must be >= 1.
KernelLaunch prefix_paged_launch(const KVCacheAppendPrefixPlan& plan, std::int32_t rows);
KernelLaunch prefix_cyclic_launch(const KVCacheAppendPrefixPlan& plan, std::int32_t rows,
                                  std::uint32_t capacity);

// Per-row operands of a prefix append: k, v BF16 [128, 8, T, B], positions
// I32 [T, B], counts and selectors I32 [B].
struct KVCacheAppendPrefixSource {
  const std::uint16_t* k = nullptr;
  const std::uint16_t* v = nullptr;
  const std::int32_t* positions = nullptr;
  const std::int32_t* counts = nullptr;
  const std::int32_t* selectors = nullptr;
  std::int32_t rows = 0;  // B
};

// Re-check the plan against k (tokens = T, lo <= hi <= T: std::logic_error
// "kv_cache_append_prefix: inconsistent plan"); hi = 0 enqueues nothing.
void run_kv_cache_append_prefix_cyclic(const KVCacheAppendPrefixPlan& plan,
                                       const KVCacheAppendPrefixSource& source, std::int32_t k_tokens,
                                       const drelix::CyclicKVLayer& cache, cudaStream_t stream);
void run_kv_cache_append_prefix_paged(const KVCacheAppendPrefixPlan& plan,
                                      const KVCacheAppendPrefixSource& source, std::int32_t k_tokens,
                                      const drelix::PagedKVCacheView& view, cudaStream_t stream);

// The launcher-side re-check shared by both backends.
void check_prefix_plan(const KVCacheAppendPrefixPlan& plan, std::int32_t k_tokens);

}  // namespace ops::detail
