// The MTP draft head as recipes (scratch.h): the input that joins a token's
// embedding with the target's final hidden state, the one decoder layer over
// the MTP KV cache, and the proposal head that picks a draft per column. The
// TextContext runs them on its arena; the sizing twins replay them on a
// layout. Scheduler thread; enqueues on the environment's stream.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/attention_layer.h"
#include "models/qwen3_5/execution/ffn.h"
#include "models/qwen3_5/execution/mtp_projections.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/execution/text_forward_recipes.h"
#include "ops/launcher/argmax.h"
#include "ops/launcher/embed_gather/embedding.h"
#include "ops/launcher/mtp_pack.h"
#include "ops/launcher/residual_add.h"
#include "ops/sampling/speculative_round.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5::execution::detail {

// x [hidden, T] = input_projection . [rmsnorm(embedding(ids)),
// rmsnorm(target_hidden)]; a = rmsnorm(x, input_norm).
template <typename S>
void mtp_input(S& s, const LayerEnv& env, const ModelWeights& w, const Tensor& ids,
               const Tensor& target_hidden, const Tensor& x, const Tensor& a,
               const Tensor* input_embeddings = nullptr) {
  const MtpWeights& mtp = *w.mtp;
  const std::int32_t h = x.ne[0], t = x.ne[1];
  const float eps = env.config->rms_norm_eps;
  const cudaStream_t stream = env.device.stream;
  const auto scope = s.scope();
  const Tensor embedding = s.tensor(DType::BF16, {h, t});
  const Tensor normed_embedding = s.tensor(DType::BF16, {h, t});
  const Tensor normed_hidden = s.tensor(DType::BF16, {h, t});
  const Tensor packed = s.tensor(DType::BF16, {model_extent(2ull * static_cast<std::uint64_t>(h)), t});
  s.run([&] {
    if (input_embeddings != nullptr) {
      // Embeddings given for the ids (a Vision item's encoder rows).
      CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(embedding.data),
                                 reinterpret_cast<const void*>(input_embeddings->data), embedding.bytes(),
                                 cudaMemcpyDeviceToDevice, stream));
    } else {
      ops::embedding(ids.view({t}), w.token_embedding, embedding, stream);
    }
    ops::rmsnorm(embedding, mtp.embedding_norm, eps, true, normed_embedding, stream);
    ops::rmsnorm(target_hidden.view({h, t}), mtp.hidden_norm, eps, true, normed_hidden, stream);
    ops::mtp_pack_fc_input(normed_embedding, normed_hidden, packed, stream);
  });
  linear(s, packed, mtp.input_projection, x, stream);
  s.run([&] { ops::rmsnorm(x, mtp.input_norm, eps, true, a, stream); });
}

// The MTP layer over a bound batch of B rows of W columns (R = W x B
// columns of x and a), or without one over one sequence of R columns (its
// KV row in env.kv_rows, every column valid), attending over layer 0 of
// env.text_kv (the MTP KV cache) with this call's keys and values appended
// at the cache positions; writes out_hidden [hidden, R].
template <typename S>
void mtp_layer(S& s, const LayerEnv& env, const ModelWeights& w, const Tensor& x, const Tensor& a,
               const Tensor& out_hidden) {
  const MtpWeights& mtp = *w.mtp;
  const TextConfig& config = *env.config;
  const AttentionExtents e = attention_extents(config);
  const std::int32_t t = x.ne[1];
  const bool batch = env.sequence_rows > 0;
  const std::int32_t rows = batch ? env.sequence_rows : 1, width = batch ? env.sequence_width : t;
  if (width < 1 || static_cast<std::int64_t>(rows) * width != t || env.envelope == nullptr) {
    throw std::logic_error("MTP sequence batch binding is incomplete");
  }
  const float eps = config.rms_norm_eps;
  const cudaStream_t stream = env.device.stream;
  const auto scope = s.scope();
  const MtpAttentionWeights weights = mtp_attention_weights(mtp);
  const AttentionGeometry geometry{e.query_heads, e.kv_heads, e.head_dim};
  const Tensor query = s.tensor(DType::BF16, {e.query_width, t});
  const Tensor gate = s.tensor(DType::BF16, {e.query_width, t});
  const Tensor key = s.tensor(DType::BF16, {e.kv_width, t});
  const Tensor value = s.tensor(DType::BF16, {e.kv_width, t});
  s.operation(
      [&](std::int32_t lo, std::int32_t hi) { return mtp_attention_input_workspace(weights, lo, hi); },
      [&](DeviceArena& arena) {
        mtp_project_attention_input(a, weights, geometry, query, gate, key, value, arena, stream);
      });
  const Tensor normed_query = s.tensor(DType::BF16, {e.query_width, t});
  const Tensor normed_key = s.tensor(DType::BF16, {e.kv_width, t});
  const Tensor out = s.tensor(DType::BF16, {e.query_width, t});
  s.run([&] {
    const Tensor q3 = normed_query.view({e.head_dim, e.query_heads, t});
    const Tensor k3 = normed_key.view({e.head_dim, e.kv_heads, t});
    ops::rmsnorm(query.view({e.head_dim, e.query_heads, t}), mtp.query_norm, eps, true, q3, stream);
    ops::rmsnorm(key.view({e.head_dim, e.kv_heads, t}), mtp.key_norm, eps, true, k3, stream);
    // A batch rotates at its lane-flattened [R] positions; one sequence at
    // its [T] or [T, 3] ones.
    apply_text_rope(batch ? env.rope_positions.view({t}) : env.rope_positions, *config.rope, q3, k3, stream);
  });
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(e.head_dim)));
  const ops::AttentionHeadGeometry heads{static_cast<std::uint32_t>(e.head_dim),
                                         static_cast<std::uint32_t>(e.query_heads),
                                         static_cast<std::uint32_t>(e.kv_heads)};
  const ops::CausalAttentionExecutionEnvelope envelope = *env.envelope;
  s.operation(
      [&](std::int32_t, std::int32_t) {
        return ops::causal_softmax_attention_workspace(heads, env.kv_dtype, envelope, rows, width, width);
      },
      [&](DeviceArena& arena) {
        ops::causal_softmax_attention(normed_query.view({e.head_dim, e.query_heads, width, rows}),
                                      normed_key.view({e.head_dim, e.kv_heads, width, rows}),
                                      value.view({e.head_dim, e.kv_heads, width, rows}),
                                      env.cache_positions.view({width, rows}), env.valid_columns, env.kv_rows,
                                      heads, scale, make_paged_kv_layer_view(*env.text_kv, 0), envelope,
                                      arena, out.view({e.head_dim, e.query_heads, width, rows}), stream);
      });
  s.run([&] {
    ops::sigmoid_mul(gate.view({e.head_dim, e.query_heads, t}), out.view({e.head_dim, e.query_heads, t}),
                     stream);
  });
  {
    const auto projected = s.scope();
    const Tensor attended = s.tensor(DType::BF16, {e.hidden, t});
    linear(s, out, mtp.output, attended, stream);
    s.run([&] { ops::residual_add(attended, x, stream); });
  }
  const Tensor normed = s.tensor(DType::BF16, {e.hidden, t});
  s.run([&] { ops::rmsnorm(x, mtp.post_attention_norm, eps, true, normed, stream); });
  run_ffn(s, normed, mtp.ffn, x, ops::PrefetchWindow{}, stream, true);
  s.run([&] { ops::rmsnorm(x, mtp.final_norm, eps, true, out_hidden.view({e.hidden, t}), stream); });
}

// Drafts tokens [C] from hidden [hidden, C]. With the optimized head the
// argmax runs over its R rows (mapped to token ids through its id map) or,
// without a map, over the public tokens, and the caller's logits are not
// written; otherwise the first C columns of logits get the full head's
// logits and the argmax runs over the public tokens.
template <typename S>
void proposal_head(S& s, const LayerEnv& env, const ForwardModel& m, const Tensor& hidden,
                   const Tensor& logits, const Tensor& tokens) {
  const ModelWeights& w = *m.weights;
  const std::int32_t c = hidden.ne[1];
  const cudaStream_t stream = env.device.stream;
  const TraceRange range(TraceMessage::MtpProposal, TraceCategory::Mtp, static_cast<std::uint64_t>(c));
  if (w.proposal) {
    const auto scope = s.scope();
    const NativeProjectionWeight& head = w.proposal->head;
    const std::int32_t r = head.weight.rows;
    const Tensor reduced = s.tensor(DType::BF16, {r, c});
    linear(s, hidden, head, reduced, stream);
    const bool mapped = w.proposal->token_ids.has_value();
    s.run([&] {
      ops::argmax(reduced, mapped ? r : m.token_domain, tokens.view({c}), stream);
      if (mapped) {
        ops::proposal_remap_token_ids(
            tokens.view({c}), reinterpret_cast<const std::int32_t*>(w.proposal->token_ids->data), r, stream);
      }
    });
    return;
  }
  const Tensor window = matrix_window(logits, c);
  linear(s, hidden, w.mtp->output_head, window, stream);
  s.run([&] { ops::argmax(window, m.token_domain, tokens.view({c}), stream); });
}

}  // namespace drelix::models::qwen3_5::execution::detail
