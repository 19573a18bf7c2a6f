// The token mixer of a full-attention text layer: grouped-query softmax
// attention with a sigmoid output gate, per-head query and key RMS norms and
// rotary embedding, over the paged Text KV cache, added into the residual
// stream x [hidden, T]. One recipe (scratch.h) serves the run and its sizing.
//
// Filler columns of a batch row must carry valid, increasing positions
// inside the row's mapped pages: a route of the attention operation may read
// through a row's last column, valid or not (the small-T route takes the
// context length from the last valid one).
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <variant>

#include "models/qwen3_5/execution/layer_env.h"
#include "models/qwen3_5/execution/projection_recipes.h"
#include "models/qwen3_5/execution/tensor_checks.h"
#include "models/qwen3_5/execution/text_rope.h"
#include "ops/launcher/rmsnorm.h"
#include "ops/launcher/sigmoid_gate_mul.h"

namespace drelix::models::qwen3_5::execution {

struct GqaLayerPlanes {
  Tensor normed, query, gate, key, value;
};

struct AttentionExtents {
  std::int32_t hidden = 0, head_dim = 0, query_heads = 0, kv_heads = 0, query_width = 0, kv_width = 0;
};

// The configuration's attention extents, each narrowed to int32.
AttentionExtents attention_extents(const TextConfig& config);

// normed [hidden, T], query, gate [D x Hq, T], key, value [D x Hkv, T].
template <typename S>
GqaLayerPlanes plan_gqa_layer_planes(S& s, const TextConfig& config, std::int32_t t) {
  const AttentionExtents e = attention_extents(config);
  GqaLayerPlanes p;
  p.normed = s.tensor(DType::BF16, {e.hidden, t});
  p.query = s.tensor(DType::BF16, {e.query_width, t});
  p.gate = s.tensor(DType::BF16, {e.query_width, t});
  p.key = s.tensor(DType::BF16, {e.kv_width, t});
  p.value = s.tensor(DType::BF16, {e.kv_width, t});
  return p;
}

namespace detail {

template <typename S>
void gqa_layer(S& s, const LayerEnv& env, const TextLayerWeights& layer, const Tensor& x,
               std::uint32_t kv_layer) {
  const AttentionMixerWeights& weights = std::get<AttentionMixerWeights>(layer.mixer);
  if (env.envelope == nullptr) throw std::logic_error("Text GQA execution envelope is not set");
  const TextConfig& config = *env.config;
  const AttentionExtents e = attention_extents(config);
  const std::int32_t t = x.ne[1];
  const float eps = config.rms_norm_eps;
  const cudaStream_t stream = env.device.stream;
  const GqaLayerPlanes p = plan_gqa_layer_planes(s, config, t);
  s.run([&] { ops::rmsnorm(x, layer.input_norm, eps, true, p.normed, stream); });
  attention_input_projection(s, p.normed, weights.input_projection, p.query, p.gate, p.key, p.value, stream);
  const Tensor normed_query = s.tensor(DType::BF16, {e.query_width, t});
  const Tensor normed_key = s.tensor(DType::BF16, {e.kv_width, t});
  const Tensor out = s.tensor(DType::BF16, {e.query_width, t});
  const Tensor q3 = normed_query.view({e.head_dim, e.query_heads, t});
  const Tensor k3 = normed_key.view({e.head_dim, e.kv_heads, t});
  s.run([&] {
    ops::rmsnorm(p.query.view({e.head_dim, e.query_heads, t}), weights.query_norm, eps, true, q3, stream);
    ops::rmsnorm(p.key.view({e.head_dim, e.kv_heads, t}), weights.key_norm, eps, true, k3, stream);
    const Tensor positions = env.sequence_rows != 0 ? env.rope_positions.view({t}) : env.rope_positions;
    apply_text_rope(positions, *config.rope, q3, k3, stream);
  });
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(e.head_dim)));
  const ops::AttentionHeadGeometry heads{static_cast<std::uint32_t>(e.head_dim),
                                         static_cast<std::uint32_t>(e.query_heads),
                                         static_cast<std::uint32_t>(e.kv_heads)};
  const ops::CausalAttentionExecutionEnvelope envelope = *env.envelope;
  std::int32_t rows = 1, width = t;
  if (env.sequence_rows != 0) {
    rows = env.sequence_rows;
    width = env.sequence_width;
    if (width < 1 || static_cast<std::int64_t>(rows) * width != t) {
      throw std::logic_error("Text sequence batch binding does not match aggregate columns");
    }
  }
  s.operation(
      [&](std::int32_t lo, std::int32_t hi) {
        return env.sequence_rows != 0
                   ? ops::causal_softmax_attention_workspace(heads, env.kv_dtype, envelope, rows, width,
                                                             width)
                   : ops::causal_softmax_attention_workspace(heads, env.kv_dtype, envelope, 1, lo, hi);
      },
      [&](DeviceArena& arena) {
        const PagedKVCacheView kv = make_paged_kv_layer_view(*env.text_kv, kv_layer);
        if (env.sequence_rows != 0) {
          ops::causal_softmax_attention(normed_query.view({e.head_dim, e.query_heads, width, rows}),
                                        normed_key.view({e.head_dim, e.kv_heads, width, rows}),
                                        p.value.view({e.head_dim, e.kv_heads, width, rows}),
                                        env.cache_positions.view({width, rows}), env.valid_columns,
                                        env.kv_rows, heads, scale, kv, envelope, arena,
                                        out.view({e.head_dim, e.query_heads, width, rows}), stream);
        } else {
          ops::causal_softmax_attention(q3, k3, p.value.view({e.head_dim, e.kv_heads, t}),
                                        env.cache_positions, Tensor{}, env.kv_rows, heads, scale, kv,
                                        envelope, arena, out.view({e.head_dim, e.query_heads, t}), stream);
        }
      });
  s.run([&] {
    ops::sigmoid_mul(p.gate.view({e.head_dim, e.query_heads, t}), out.view({e.head_dim, e.query_heads, t}),
                     stream);
  });
  linear_add(s, out, weights.output, x, stream);
}

}  // namespace detail
}  // namespace drelix::models::qwen3_5::execution
