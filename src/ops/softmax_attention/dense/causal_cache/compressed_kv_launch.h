#pragma once
// Causal attention over the compressed paged KV caches: fp8 (E4M3 K and V
// rows with one FP16 scale each, K rotated), nvfp4 (E2M1 K and V in groups of
// 16 with E4M3 group scales, both rotated) and k8v4 (fp8 K, nvfp4 V). The
// rotation is the normalised 256-point Walsh-Hadamard transform of the KV
// append; the launches rotate the queries the same way and, where V is
// rotated, rotate the merged output back.
//
// The entries are called by the KV-type selectors of the causal attention
// entries after every check (shapes, element types, scale, envelope) and
// after the partials are carved; they validate nothing of their own beyond
// the launch plan's row switch. Each launch has a pure plan (testable without
// a device) and a backend run: the host backend enqueues the reference on the
// stream; the cuda backend is refused by the entries before this point.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/paged_kv_cache_view.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"
#include "ops/softmax_attention/causal_attention.h"
#include "ops/softmax_attention/causal_split_rules.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"

namespace ops {

// Small-T, cached form: q BF16 [256, Hq, T], every key already cached; the
// view's block table is re-viewed as one row (row 0).
void causal_attention_small_t_kv_entry(const drelix::Tensor& q, const drelix::Tensor& positions, float scale,
                                       const drelix::PagedKVCacheView& cache,
                                       CausalAttentionExecutionEnvelope envelope,
                                       const drelix::Tensor& partial_out, const drelix::Tensor& partial_max,
                                       const drelix::Tensor& partial_sum, const drelix::Tensor& out,
                                       cudaStream_t stream);

// Small-T, append form: the launch stores this call's new BF16 rows k, v
// [256, Hkv, T, B] in the cache codec and attends rows [row_begin,
// row_begin + rows) of every sequence. valid_columns is absent when its data
// address is 0; kv_table_rows may be null (block-table row 0).
void causal_attention_small_t_kv_entry(const drelix::Tensor& q, const drelix::Tensor& k,
                                       const drelix::Tensor& v, const drelix::Tensor& positions,
                                       const drelix::Tensor& valid_columns,
                                       const drelix::Tensor* kv_table_rows, float scale,
                                       drelix::PagedKVCacheView cache,
                                       CausalAttentionExecutionEnvelope envelope, std::uint32_t row_begin,
                                       std::uint32_t rows, const drelix::Tensor& partial_out,
                                       const drelix::Tensor& partial_max, const drelix::Tensor& partial_sum,
                                       const drelix::Tensor& out, cudaStream_t stream);

// Prompt, direct form: one sequence whose keys are all cached; the view's
// block table is the sequence's row.
void causal_attention_prompt_kv_entry(const drelix::Tensor& q, const drelix::Tensor& positions, float scale,
                                      const drelix::PagedKVCacheView& cache, const drelix::Tensor& out,
                                      cudaStream_t stream);

// Prompt, batch form: appends k and v through the KV-cache append first, then
// attends through block-table row kv_table_rows[0], with valid_columns[0]
// valid query rows when that tensor's data address is not 0.
void causal_attention_prompt_kv_entry(const drelix::Tensor& q, const drelix::Tensor& k,
                                      const drelix::Tensor& v, const drelix::Tensor& positions,
                                      const drelix::Tensor& valid_columns,
                                      const drelix::Tensor& kv_table_rows, float scale,
                                      drelix::PagedKVCacheView cache, const drelix::Tensor& out,
                                      cudaStream_t stream);

namespace detail {

// The launch unit's name in messages and kernel names: "fp8", "nvfp4", "k8v4".
const char* compressed_kv_unit(std::uint8_t kv_dtype);

struct CompressedSmallTPlan {
  std::uint8_t kind = 2;
  std::int32_t hq = 0;
  std::int32_t hkv = 0;
  std::int32_t rows = 0;
  std::int32_t splits = 0;  // S, the partials' slot capacity
  std::int32_t warps = 8;
  std::int32_t min_blocks_per_sm = 2;
  std::int32_t kv_tile = 32;
  std::int32_t instance = 0;  // the tile table's row, the partial instance's index
  bool batched = false;
  bool row_limit = false;
  bool row_offset = false;   // the reduce's row offset (fp8 only selects on it)
  bool rotated_out = false;  // the reduce rotates the merged row back
  KernelLaunch partial;
  KernelLaunch reduce;
};

// S from causal_attention_split_capacity (which refuses bad row counts and
// envelopes first), then the unit's row switch: std::invalid_argument
// "unsupported query-row tile" for 7 or 8 rows with 16 query heads and
// "causal_attention_small_t_<unit>_launch: unsupported T" for other counts.
CompressedSmallTPlan plan_causal_attention_small_t_compressed(std::int32_t hq, std::uint8_t kv_dtype,
                                                              const CausalAttentionRowRange& rows,
                                                              CausalAttentionExecutionEnvelope envelope);

// The row of (kind, hq, rows) in the tile table kCompressedSmallTTiles
// (small_t_compressed_tiles.h), which is also its compiled partial
// instance's index; std::logic_error when the table has none.
std::int32_t compressed_small_t_tile(std::uint8_t kind, std::int32_t hq, std::int32_t rows);

// The splits a compressed small-T launch uses for context extent L (last
// row's position + 1): the device default count, 85 for 24 query heads and
// one row past 8198 keys, at most S; no guard for L <= 0 (the floor applies).
std::int32_t causal_small_t_quantized_active_splits(std::int32_t hq, std::int64_t l, std::int32_t rows,
                                                    std::int32_t s);

// The KV range of split slot `slot` among `active` splits of a compressed
// small-T launch of `rows` rows with `tile`-token KV tiles: one row spreads
// the tiles proportionally (floor(n s / A) .. floor(n (s + 1) / A)), more rows
// take the uniform rule of causal_small_t_split_range.
CausalSplitRange causal_small_t_quantized_split_range(std::int64_t l, std::int32_t active, std::int32_t tile,
                                                      std::int32_t rows, std::int32_t slot);

void run_causal_attention_small_t_compressed(const CompressedSmallTPlan& plan, const CausalSmallTArgs& args,
                                             cudaStream_t stream);

struct CompressedPromptPlan {
  std::uint8_t kind = 2;
  std::int32_t hq = 0;
  std::int32_t hkv = 0;
  std::int32_t rows = 0;  // T
  bool batch_form = false;
  bool has_valid_columns = false;
  bool rotated_out = false;
  KernelLaunch launch;
};

CompressedPromptPlan plan_causal_attention_prompt_compressed(std::int32_t hq, std::uint8_t kv_dtype,
                                                             std::int32_t t, bool batch_form,
                                                             bool has_valid_columns);

void run_causal_attention_prompt_compressed(const CompressedPromptPlan& plan, const CausalPromptArgs& args,
                                            cudaStream_t stream);

}  // namespace detail

}  // namespace ops
