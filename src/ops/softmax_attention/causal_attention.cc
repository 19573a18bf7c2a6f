/*
 * Validates an attention call on the host, picks one of three routes and hands the tensors to that
 * route's launcher. Both entries follow the same order: argument checks, backend check, arena
 * mark, route selection, launch. The append entry also takes new K/V rows and a batch, while the
 * cached entry works on one sequence and passes a batch of 1 throughout. The route depends on the
 * query heads, T, B, cache kind and envelope, so a change to any of these can alter which launcher
 * runs and how much arena it needs.
 */
#include "ops/softmax_attention/causal_attention.h"

#include <stdexcept>

#include "ops/softmax_attention/attention_checks.h"
#include "ops/softmax_attention/causal_attention_checks.h"
#include "ops/softmax_attention/causal_attention_plan.h"
#include "ops/softmax_attention/causal_attention_selectors.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"

namespace ops {

void causal_softmax_attention(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                              const drelix::Tensor& positions, const drelix::Tensor& valid_columns,
                              const drelix::Tensor& table_rows, const AttentionHeadGeometry& heads,
                              float scale, const drelix::PagedKVCacheView& cache,
                              CausalAttentionExecutionEnvelope envelope, drelix::DeviceArena& workspace,
                              const drelix::Tensor& out, cudaStream_t stream) {
  const char* op = "causal_softmax_attention";
  // This has to come first: the head casts and the reads of T and B below rely on heads, q and the
  // batch limits having been accepted.
  check_causal_attention_arguments(q, positions, valid_columns, table_rows, heads, scale, cache, envelope,
                                   out);
  const std::int32_t hq = static_cast<std::int32_t>(heads.q_heads);
  const std::int32_t hkv = static_cast<std::int32_t>(heads.kv_heads);
  const std::int32_t t = q.ne[2];
  const std::int32_t b = q.ne[3];
  if (k.dtype != drelix::DType::BF16 || v.dtype != drelix::DType::BF16) {
    throw std::invalid_argument("causal_softmax_attention: k/v must be BF16");
  }
  // K and V carry KV heads instead of query heads, so with 24 query heads over 4 a call with T =
  // 8, B = 2 needs q as [256, 24, 8, 2] but k and v as [256, 4, 8, 2].
  check_attention_tensor_shape(k, 256, hkv, t, b, op, "k");
  check_attention_tensor_shape(v, 256, hkv, t, b, op, "v");
  check_attention_tensor_storage(k, op, "k");
  check_attention_tensor_storage(v, op, "v");
  detail::require_causal_attention_backend(op, cache.kind);

  // Opened after the last check, so a rejected call leaves the arena untouched. The mark must
  // outlive the switch because the partials carved inside it are used by the launch.
  drelix::ArenaMark scope(&workspace);
  switch (select_causal_attention_route(hq, t, b, cache.kind, envelope)) {
    case CausalAttentionRoute::SmallT: {
      // The split count must come from the same heads, T, kind, envelope and B as the route, since
      // it sizes the partials that the launch then receives.
      const std::int32_t s = causal_attention_split_capacity(hq, t, cache.kind, envelope, b);
      const CausalAttentionPartials p = allocate_causal_attention_partials(workspace, hq, t, s, b);
      causal_attention_small_t_append(q, k, v, positions, valid_columns, table_rows, scale, cache, envelope,
                                      0, t, p.acc, p.max, p.sum, out, stream);
      break;
    }
    case CausalAttentionRoute::SplitRows:
      // Unlike the small-T route, this one is given the arena itself in place of ready-made
      // partials.
      causal_attention_split_rows(q, k, v, positions, valid_columns, table_rows, scale, cache, envelope,
                                  workspace, out, stream);
      break;
    case CausalAttentionRoute::Prompt:
      // Neither the envelope nor the arena is passed on here, so this route takes no scratch
      // memory from the caller.
      causal_attention_prompt_batch(q, k, v, positions, valid_columns, table_rows, scale, cache, out, stream);
      break;
  }
}

// Mirrors the append form without k, v, valid columns or table rows. The checks pin q.ne[3] to 1,
// which is why B appears as a literal 1 in the route, split and partial calls; these three must
// agree.
void causal_softmax_attention_cached(const drelix::Tensor& q, const drelix::Tensor& positions,
                                     const AttentionHeadGeometry& heads, float scale,
                                     const drelix::PagedKVCacheView& cache,
                                     CausalAttentionExecutionEnvelope envelope,
                                     drelix::DeviceArena& workspace, const drelix::Tensor& out,
                                     cudaStream_t stream) {
  check_causal_attention_cached_arguments(q, positions, heads, scale, cache, envelope, out);
  detail::require_causal_attention_backend("causal_softmax_attention_cached", cache.kind);
  const std::int32_t hq = static_cast<std::int32_t>(heads.q_heads);
  const std::int32_t t = q.ne[2];
  drelix::ArenaMark scope(&workspace);
  switch (select_causal_attention_route(hq, t, 1, cache.kind, envelope)) {
    case CausalAttentionRoute::SmallT: {
      const std::int32_t s = causal_attention_split_capacity(hq, t, cache.kind, envelope, 1);
      const CausalAttentionPartials p = allocate_causal_attention_partials(workspace, hq, t, s, 1);
      causal_attention_small_t_cached(q, positions, scale, cache, envelope, p.acc, p.max, p.sum, out, stream);
      break;
    }
    case CausalAttentionRoute::SplitRows:
      // The parameter order differs from the append call: arena, kind, envelope and out come
      // before scale and cache.
      causal_attention_split_rows_cached(q, positions, workspace, cache.kind, envelope, out, scale, cache,
                                         stream);
      break;
    case CausalAttentionRoute::Prompt:
      causal_attention_prompt_direct(q, positions, scale, cache, out, stream);
      break;
  }
}

}  // namespace ops
