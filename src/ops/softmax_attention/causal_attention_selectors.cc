#include "ops/softmax_attention/causal_attention_selectors.h"

#include <stdexcept>
#include <string>

#include "ops/kv_cache/append/kv_cache_append.h"
#include "ops/softmax_attention/causal_attention_plan.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"

namespace ops {

namespace {

using Geometry16 = CausalAttentionGeometry<16, 2, 2>;
using Geometry24 = CausalAttentionGeometry<24, 4, 1>;

// The fp8, nvfp4 and k8v4 element types go to their own launch units (and are
// refused by the entries before anything is carved when those are not part of
// the build), so the dense launches never meet one.
void require_dense_kind(std::uint8_t kind, const char* selector) {
  if (kind <= 1) return;
  throw std::logic_error(std::string(selector) + ": KV-cache element type " +
                         std::to_string(static_cast<int>(kind)) + " has no launch unit");
}

template <class Input>
void small_t_for_heads(const drelix::Tensor& q, Input input, const drelix::Tensor& positions, float scale,
                       const drelix::PagedKVCacheView& view, const CausalAttentionRowRange& rows,
                       CausalAttentionExecutionEnvelope envelope, const drelix::Tensor& acc,
                       const drelix::Tensor& max, const drelix::Tensor& sum, const drelix::Tensor& out,
                       cudaStream_t stream, const char* op) {
  if (q.ne[1] == 24) {
    causal_attention_small_t_launch<Geometry24>(q, input, positions, scale, view, rows, envelope, acc, max,
                                                sum, out, stream, op);
  } else {
    causal_attention_small_t_launch<Geometry16>(q, input, positions, scale, view, rows, envelope, acc, max,
                                                sum, out, stream, op);
  }
}

}  // namespace

void causal_attention_split_rows(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                                 const drelix::Tensor& positions, const drelix::Tensor& valid_columns,
                                 const drelix::Tensor& table_rows, float scale,
                                 const drelix::PagedKVCacheView& cache,
                                 CausalAttentionExecutionEnvelope envelope, drelix::DeviceArena& workspace,
                                 const drelix::Tensor& out, cudaStream_t stream) {
  const std::int32_t hq = q.ne[1];
  const std::int32_t b = q.ne[3];
  const CausalAttentionRowSlices slices =
      causal_attention_row_slices(hq, q.ne[2], b, cache.kind, envelope.max_context);
  for (std::int32_t i = 0; i < slices.count; ++i) {
    drelix::ArenaMark scope(&workspace);
    const std::int32_t rows = slices.rows[i];
    const std::int32_t s = causal_attention_split_capacity(hq, rows, cache.kind, envelope, b);
    const CausalAttentionPartials p = allocate_causal_attention_partials(workspace, hq, rows, s, b);
    causal_attention_small_t_append(q, k, v, positions, valid_columns, table_rows, scale, cache, envelope,
                                    slices.begin[i], rows, p.acc, p.max, p.sum, out, stream);
  }
}

void causal_attention_split_rows_cached(const drelix::Tensor& q, const drelix::Tensor& positions,
                                        drelix::DeviceArena& workspace, std::uint8_t kv_dtype,
                                        CausalAttentionExecutionEnvelope envelope, const drelix::Tensor& out,
                                        float scale, const drelix::PagedKVCacheView& cache,
                                        cudaStream_t stream) {
  const std::int32_t hq = q.ne[1];
  const CausalAttentionRowSlices slices =
      causal_attention_row_slices(hq, q.ne[2], 1, kv_dtype, envelope.max_context);
  for (std::int32_t i = 0; i < slices.count; ++i) {
    drelix::ArenaMark scope(&workspace);
    const std::int32_t begin = slices.begin[i];
    const std::int32_t rows = slices.rows[i];
    const std::int32_t s = causal_attention_split_capacity(hq, rows, kv_dtype, envelope, 1);
    const CausalAttentionPartials p = allocate_causal_attention_partials(workspace, hq, rows, s, 1);
    causal_attention_small_t_cached(q.slice(2, begin, rows), positions.slice(0, begin, rows), scale, cache,
                                    envelope, p.acc, p.max, p.sum, out.slice(2, begin, rows), stream);
  }
}

void causal_attention_small_t_append(const drelix::Tensor& q, const drelix::Tensor& k,
                                     const drelix::Tensor& v, const drelix::Tensor& positions,
                                     const drelix::Tensor& valid_columns, const drelix::Tensor& table_rows,
                                     float scale, drelix::PagedKVCacheView cache,
                                     CausalAttentionExecutionEnvelope envelope, std::int32_t row_begin,
                                     std::int32_t row_count, const drelix::Tensor& acc,
                                     const drelix::Tensor& max, const drelix::Tensor& sum,
                                     const drelix::Tensor& out, cudaStream_t stream) {
  if (cache.kind >= 2) {
    causal_attention_small_t_kv_entry(q, k, v, positions, valid_columns, &table_rows, scale, cache, envelope,
                                      static_cast<std::uint32_t>(row_begin),
                                      static_cast<std::uint32_t>(row_count), acc, max, sum, out, stream);
    return;
  }
  require_dense_kind(cache.kind, "causal_attention_small_t_append");
  CausalAttentionRowRange rows;
  rows.valid_columns = valid_columns.data != 0 ? &valid_columns : nullptr;
  rows.table_rows = &table_rows;
  rows.total_rows = q.ne[2];
  rows.row_begin = row_begin;
  rows.row_count = row_count;
  rows.batch = q.ne[3];
  small_t_for_heads(q, CausalAppendInput{k.data, v.data}, positions, scale, cache, rows, envelope, acc, max,
                    sum, out, stream, "causal_softmax_attention");
}

void causal_attention_small_t_cached(const drelix::Tensor& q, const drelix::Tensor& positions, float scale,
                                     const drelix::PagedKVCacheView& cache,
                                     CausalAttentionExecutionEnvelope envelope, const drelix::Tensor& acc,
                                     const drelix::Tensor& max, const drelix::Tensor& sum,
                                     const drelix::Tensor& out, cudaStream_t stream) {
  if (cache.kind >= 2) {
    causal_attention_small_t_kv_entry(q, positions, scale, cache, envelope, acc, max, sum, out, stream);
    return;
  }
  require_dense_kind(cache.kind, "causal_attention_small_t_cached");
  CausalAttentionRowRange rows;
  rows.total_rows = q.ne[2];
  rows.row_count = q.ne[2];
  rows.batch = 1;
  drelix::PagedKVCacheView one_row = cache;
  one_row.block_table = cache.block_table.view({cache.block_table.ne[0], 1});
  small_t_for_heads(q, CausalCachedInput{}, positions, scale, one_row, rows, envelope, acc, max, sum, out,
                    stream, "causal_softmax_attention_cached");
}

void causal_attention_prompt_batch(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                                   const drelix::Tensor& positions, const drelix::Tensor& valid_columns,
                                   const drelix::Tensor& table_rows, float scale,
                                   drelix::PagedKVCacheView cache, const drelix::Tensor& out,
                                   cudaStream_t stream) {
  if (cache.kind >= 2) {
    causal_attention_prompt_kv_entry(q, k, v, positions, valid_columns, table_rows, scale, cache, out,
                                     stream);
    return;
  }
  require_dense_kind(cache.kind, "causal_attention_prompt_batch");
  detail::kv_cache_append_full(k, v, positions, valid_columns, table_rows, cache, stream);
  const bool has_valid = valid_columns.data != 0;
  const detail::CausalPromptPlan plan =
      detail::plan_causal_attention_prompt(q.ne[1], cache.kind, q.ne[2], true, has_valid);
  detail::CausalPromptArgs args =
      detail::causal_prompt_args("causal_softmax_attention", q, positions, scale, cache, out);
  args.valid_columns = has_valid ? valid_columns.data : 0;
  args.table_rows = table_rows.data;
  detail::run_causal_attention_prompt(plan, args, stream);
}

void causal_attention_prompt_direct(const drelix::Tensor& q, const drelix::Tensor& positions, float scale,
                                    const drelix::PagedKVCacheView& cache, const drelix::Tensor& out,
                                    cudaStream_t stream) {
  if (cache.kind >= 2) {
    causal_attention_prompt_kv_entry(q, positions, scale, cache, out, stream);
    return;
  }
  require_dense_kind(cache.kind, "causal_attention_prompt_direct");
  const detail::CausalPromptPlan plan =
      detail::plan_causal_attention_prompt(q.ne[1], cache.kind, q.ne[2], false, false);
  detail::CausalPromptArgs args =
      detail::causal_prompt_args("causal_softmax_attention_cached", q, positions, scale, cache, out);
  args.table_height = 1;
  detail::run_causal_attention_prompt(plan, args, stream);
}

}  // namespace ops
