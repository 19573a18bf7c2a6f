#pragma once
// Launch units of causal attention over a bf16 or int8 paged KV cache: the
// small-T launch (split partial pass, then the merge of the splits) and the
// prompt launch (one pass over 64-row query tiles). Each has a pure launch
// plan and a backend run: the cuda backend launches the kernels, the host
// backend enqueues the reference implementation on the stream. Called by the
// KV-type selectors of the causal attention entries after every check.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/paged_kv_cache_view.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"
#include "ops/softmax_attention/causal_attention.h"
#include "ops/softmax_attention/causal_attention_plan.h"

namespace ops {

// Compile-time head geometry: Hq query heads over Hkv KV heads, head
// dimension 256, X the split multiplier of the default split count.
template <int Hq_, int Hkv_, int X_>
struct CausalAttentionGeometry {
  static constexpr int Hq = Hq_;
  static constexpr int Hkv = Hkv_;
  static constexpr int X = X_;
  static constexpr int G = Hq_ / Hkv_;
};

// The small-T kernels store this call's new rows themselves (append form)
// or attend over rows already cached (cached form).
struct CausalAppendInput {
  std::uint64_t k_new = 0;
  std::uint64_t v_new = 0;
};
struct CausalCachedInput {};

// The rows of one small-T launch.
struct CausalAttentionRowRange {
  const drelix::Tensor* valid_columns = nullptr;  // null when absent
  const drelix::Tensor* table_rows = nullptr;     // null: block-table row 0
  std::int32_t total_rows = 0;
  std::int32_t row_begin = 0;
  std::int32_t row_count = 0;
  std::int32_t batch = 1;
};

namespace detail {

struct CausalSmallTPlan {
  std::int32_t hq = 0;
  std::int32_t hkv = 0;
  std::int32_t rows = 0;
  std::int32_t splits = 0;    // S, the partials' slot capacity
  std::int32_t kv_tile = 32;  // split granularity of the partial kernel
  bool int8_kv = false;
  bool batched = false;
  bool row_limit = false;
  bool row_offset = false;
  KernelLaunch partial;
  KernelLaunch reduce;
};

// The compiled bf16 small-T partial instance of (hq, rows) and the flags:
// 8 x its row of kBf16SmallTTiles (small_t_bf16_tiles.h) + 4 batched + 2 row
// limit + append; std::logic_error when the table has no such row.
std::int32_t bf16_small_t_instance(std::int32_t hq, std::int32_t rows, bool batched, bool row_limit,
                                   bool append);

// Throws as causal_attention_split_capacity for a bad row count or envelope.
CausalSmallTPlan plan_causal_attention_small_t(std::int32_t hq, std::uint8_t kv_dtype,
                                               const CausalAttentionRowRange& rows,
                                               CausalAttentionExecutionEnvelope envelope);

// Device addresses and scalars one small-T launch reads.
struct CausalSmallTArgs {
  const char* op = "causal_softmax_attention";
  std::uint64_t q = 0, positions = 0, out = 0;
  std::uint64_t k_new = 0, v_new = 0;  // both 0 in the cached form
  std::uint64_t k = 0, v = 0, k_scale = 0, v_scale = 0, block_table = 0;
  std::int32_t table_stride = 0;  // block-table width
  std::int32_t table_height = 0;  // block-table rows
  std::int32_t pages = 0;         // physical pages of the planes
  std::uint64_t valid_columns = 0, table_rows = 0;
  std::int32_t total_rows = 0, row_begin = 0, batch = 1;
  std::int32_t max_context = 0;
  float scale = 0.0625f;
  std::uint64_t partial_acc = 0, partial_max = 0, partial_sum = 0;
};

void run_causal_attention_small_t(const CausalSmallTPlan& plan, const CausalSmallTArgs& args,
                                  cudaStream_t stream);

struct CausalPromptPlan {
  std::int32_t hq = 0;
  std::int32_t hkv = 0;
  std::int32_t rows = 0;  // T
  bool int8_kv = false;
  bool batch_form = false;
  bool has_valid_columns = false;
  KernelLaunch launch;
};

CausalPromptPlan plan_causal_attention_prompt(std::int32_t hq, std::uint8_t kv_dtype, std::int32_t t,
                                              bool batch_form, bool has_valid_columns);

struct CausalPromptArgs {
  const char* op = "causal_softmax_attention";
  std::uint64_t q = 0, positions = 0, out = 0;
  std::uint64_t k = 0, v = 0, k_scale = 0, v_scale = 0, block_table = 0;
  std::int32_t table_stride = 0, table_height = 0, pages = 0;
  std::uint64_t valid_columns = 0, table_rows = 0;  // batch form only
  float scale = 0.0625f;
};

void run_causal_attention_prompt(const CausalPromptPlan& plan, const CausalPromptArgs& args,
                                 cudaStream_t stream);

// The fields the small-T and prompt launches share: the operation's name,
// query, positions and output, and the KV cache view.
template <typename Args>
void fill_causal_cache_args(Args& args, const char* op, const drelix::Tensor& q, const drelix::Tensor& positions,
                            const drelix::PagedKVCacheView& view, const drelix::Tensor& out) {
  args.op = op;
  args.q = q.data;
  args.positions = positions.data;
  args.out = out.data;
  args.k = view.k.data;
  args.v = view.v.data;
  args.k_scale = view.k_scale.data;
  args.v_scale = view.v_scale.data;
  args.block_table = view.block_table.data;
  args.table_stride = view.block_table.ne[0];
  args.table_height = view.block_table.ne[1];
  args.pages = view.k.ne[3];
}

// The arguments of a small-T launch in the cached form (k_new and v_new 0)
// over `view`, for every KV element type; faults name `op`.
inline CausalSmallTArgs causal_small_t_args(const char* op, const drelix::Tensor& q,
                                            const drelix::Tensor& positions, float scale,
                                            const drelix::PagedKVCacheView& view,
                                            const CausalAttentionRowRange& rows,
                                            CausalAttentionExecutionEnvelope envelope,
                                            const drelix::Tensor& acc, const drelix::Tensor& max,
                                            const drelix::Tensor& sum, const drelix::Tensor& out) {
  CausalSmallTArgs args;
  fill_causal_cache_args(args, op, q, positions, view, out);
  args.valid_columns = rows.valid_columns ? rows.valid_columns->data : 0;
  args.table_rows = rows.table_rows ? rows.table_rows->data : 0;
  args.total_rows = rows.total_rows;
  args.row_begin = rows.row_begin;
  args.batch = rows.batch;
  args.max_context = static_cast<std::int32_t>(envelope.max_context);
  args.scale = scale;
  args.partial_acc = acc.data;
  args.partial_max = max.data;
  args.partial_sum = sum.data;
  return args;
}

// The arguments of a prompt launch over `view` without the batch form's
// valid columns and table rows, for every KV element type; faults name `op`.
inline CausalPromptArgs causal_prompt_args(const char* op, const drelix::Tensor& q,
                                           const drelix::Tensor& positions, float scale,
                                           const drelix::PagedKVCacheView& view, const drelix::Tensor& out) {
  CausalPromptArgs args;
  fill_causal_cache_args(args, op, q, positions, view, out);
  args.scale = scale;
  return args;
}

// Throws std::logic_error naming `op` when the device backend has no kernels
// for causal attention over this KV-cache element type; called by the entries
// after their checks, before anything is carved or enqueued.
void require_causal_attention_backend(const char* op, std::uint8_t kv_dtype);

}  // namespace detail

// The small-T launch for the bf16 and int8 element types: the partial pass
// over S = causal_attention_split_capacity slots, then the merge into out.
template <class Geometry, class Input>
void causal_attention_small_t_launch(const drelix::Tensor& q, Input input, const drelix::Tensor& positions,
                                     float scale, drelix::PagedKVCacheView view,
                                     const CausalAttentionRowRange& rows,
                                     CausalAttentionExecutionEnvelope envelope, const drelix::Tensor& acc,
                                     const drelix::Tensor& max, const drelix::Tensor& sum,
                                     const drelix::Tensor& out, cudaStream_t stream, const char* op) {
  const detail::CausalSmallTPlan plan =
      detail::plan_causal_attention_small_t(Geometry::Hq, view.kind, rows, envelope);
  detail::CausalSmallTArgs args =
      detail::causal_small_t_args(op, q, positions, scale, view, rows, envelope, acc, max, sum, out);
  if constexpr (sizeof(Input) == sizeof(CausalAppendInput)) {
    args.k_new = input.k_new;
    args.v_new = input.v_new;
  }
  detail::run_causal_attention_small_t(plan, args, stream);
}

}  // namespace ops
