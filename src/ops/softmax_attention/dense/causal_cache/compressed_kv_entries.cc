// Entries of causal attention over the compressed KV caches: build the row
// range and the device arguments, plan, and hand the plan to the backend run.
#include "ops/kv_cache/append/kv_cache_append.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"

namespace ops {

// Cached form: nothing is appended, so k_new and v_new are not set here, and the range covers all
// T rows of a single sequence.
void causal_attention_small_t_kv_entry(const drelix::Tensor& q, const drelix::Tensor& positions, float scale,
                                       const drelix::PagedKVCacheView& cache,
                                       CausalAttentionExecutionEnvelope envelope,
                                       const drelix::Tensor& partial_out, const drelix::Tensor& partial_max,
                                       const drelix::Tensor& partial_sum, const drelix::Tensor& out,
                                       cudaStream_t stream) {
  // The caller's view is const, so a copy gets the narrowed block table. The args below must be
  // built from this copy, or they would carry the full table height.
  drelix::PagedKVCacheView one_row = cache;
  one_row.block_table = cache.block_table.view({cache.block_table.ne[0], 1});
  CausalAttentionRowRange rows;
  rows.total_rows = q.ne[2];
  rows.row_count = q.ne[2];
  rows.batch = 1;
  // Planning comes before the run, so a row count or envelope the plan refuses throws with nothing
  // enqueued by this function.
  const detail::CompressedSmallTPlan plan =
      detail::plan_causal_attention_small_t_compressed(q.ne[1], one_row.kind, rows, envelope);
  detail::run_causal_attention_small_t_compressed(
      plan,
      detail::causal_small_t_args("causal_softmax_attention_cached", q, positions, scale, one_row, rows,
                                  envelope, partial_out, partial_max, partial_sum, out),
      stream);
}

// Append form: one call handles a slice of the query rows. With T = 20, row_begin = 16 and rows =
// 4, total_rows stays 20 while the plan is made for 4 rows.
void causal_attention_small_t_kv_entry(const drelix::Tensor& q, const drelix::Tensor& k,
                                       const drelix::Tensor& v, const drelix::Tensor& positions,
                                       const drelix::Tensor& valid_columns,
                                       const drelix::Tensor* kv_table_rows, float scale,
                                       drelix::PagedKVCacheView cache,
                                       CausalAttentionExecutionEnvelope envelope, std::uint32_t row_begin,
                                       std::uint32_t rows, const drelix::Tensor& partial_out,
                                       const drelix::Tensor& partial_max, const drelix::Tensor& partial_sum,
                                       const drelix::Tensor& out, cudaStream_t stream) {
  CausalAttentionRowRange range;
  // A null pointer here is what the plan reads as no row limit, so a tensor with data address 0
  // must be turned into null. The range keeps pointers to the caller's tensors, which therefore
  // have to outlive it.
  range.valid_columns = valid_columns.data != 0 ? &valid_columns : nullptr;
  // Both a null pointer and a tensor without data mean that no table row was chosen.
  range.table_rows = kv_table_rows != nullptr && kv_table_rows->data != 0 ? kv_table_rows : nullptr;
  // The full T, not the slice: the small-T set-up multiplies it by the sequence index to find a
  // sequence's first row, so using the slice length would misplace every sequence after the first.
  range.total_rows = q.ne[2];
  range.row_begin = static_cast<std::int32_t>(row_begin);
  range.row_count = static_cast<std::int32_t>(rows);
  range.batch = q.ne[3];
  const detail::CompressedSmallTPlan plan =
      detail::plan_causal_attention_small_t_compressed(q.ne[1], cache.kind, range, envelope);
  detail::CausalSmallTArgs args =
      detail::causal_small_t_args("causal_softmax_attention", q, positions, scale, cache, range, envelope,
                                  partial_out, partial_max, partial_sum, out);
  // The args builder takes no k or v, so the addresses of the new rows are filled in afterwards
  // and must be set before the run.
  args.k_new = k.data;
  args.v_new = v.data;
  detail::run_causal_attention_small_t_compressed(plan, args, stream);
}

// Both flags passed to the plan are false: a direct call has no table-row tensor and no valid
// count, so table row 0 and all T rows are used.
void causal_attention_prompt_kv_entry(const drelix::Tensor& q, const drelix::Tensor& positions, float scale,
                                      const drelix::PagedKVCacheView& cache, const drelix::Tensor& out,
                                      cudaStream_t stream) {
  const detail::CompressedPromptPlan plan =
      detail::plan_causal_attention_prompt_compressed(q.ne[1], cache.kind, q.ne[2], false, false);
  detail::CausalPromptArgs args =
      detail::causal_prompt_args("causal_softmax_attention_cached", q, positions, scale, cache, out);
  // The view's block table counts as a single row in this form, so the height is set to 1 whatever
  // the builder derived from the view.
  args.table_height = 1;
  detail::run_causal_attention_prompt_compressed(plan, args, stream);
}

void causal_attention_prompt_kv_entry(const drelix::Tensor& q, const drelix::Tensor& k,
                                      const drelix::Tensor& v, const drelix::Tensor& positions,
                                      const drelix::Tensor& valid_columns,
                                      const drelix::Tensor& kv_table_rows, float scale,
                                      drelix::PagedKVCacheView cache, const drelix::Tensor& out,
                                      cudaStream_t stream) {
  // The append has to be enqueued before the attention and on the same stream, because the prompt
  // pass reads this call's own keys and values back from the cache.
  detail::kv_cache_append_full(k, v, positions, valid_columns, kv_table_rows, cache, stream);
  const bool has_valid = valid_columns.data != 0;
  const detail::CompressedPromptPlan plan =
      detail::plan_causal_attention_prompt_compressed(q.ne[1], cache.kind, q.ne[2], true, has_valid);
  detail::CausalPromptArgs args =
      detail::causal_prompt_args("causal_softmax_attention", q, positions, scale, cache, out);
  // The plan's flag and this address come from the same test, so a plan that expects a valid count
  // always has an address to read it from.
  args.valid_columns = has_valid ? valid_columns.data : 0;
  // Passed on without a null fallback, unlike the small-T form: a batch-form run reads element 0
  // of this tensor, so it must hold data.
  args.table_rows = kv_table_rows.data;
  detail::run_causal_attention_prompt_compressed(plan, args, stream);
}

}  // namespace ops
