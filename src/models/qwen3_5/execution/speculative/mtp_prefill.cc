// The MTP head over one prompt chunk: every column's keys and values go into
// the MTP KV cache; with `final`, the layer runs for the last column alone
// and proposes the first draft.
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/speculative/mtp_head.h"
#include "models/qwen3_5/execution/text_context.h"
#include "ops/kv_cache/append/kv_cache_append.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5::execution {

namespace {

// Splits the MTP layer in two: a key and value pass over the whole chunk that fills the cache, and
// a query pass over one saved column that attends to it, so the costly attention and FFN steps are
// skipped for columns whose output nobody reads. mtp_prefill checks the tensors, takes the
// sequence's cache view and runs the recipe on the arena; mtp_prefill_workspace replays the same
// recipe on a layout to find its peak. The output pointers act as the switch between the passes: a
// null struct pointer ends the recipe once the cache is filled.
struct MtpFinalOutputs {
  const Tensor* hidden = nullptr;  // [hidden, 1]
  const Tensor* logits = nullptr;  // [vocab, 1]
  const Tensor* draft = nullptr;   // [1]
};

// Column `column` of a [rows, T] plane into a [rows, 1] plane.
void copy_column(const Tensor& from, std::int32_t column, const Tensor& to, cudaStream_t stream) {
  // The destination's size doubles as the column stride, so the source must be contiguous with the
  // same rows and dtype. For 1024 BF16 rows a column is 2048 bytes and column 3 starts at byte
  // 6144.
  const std::uint64_t bytes = to.bytes();
  CUDA_CHECK(
      cudaMemcpyAsync(reinterpret_cast<void*>(to.data),
                      reinterpret_cast<const void*>(from.data + static_cast<std::uint64_t>(column) * bytes),
                      bytes, cudaMemcpyDeviceToDevice, stream));
}

// The view is dereferenced only inside the callbacks that do device work, which lets the sizing
// twin pass null. Chunks have to arrive in prompt order, as the last column attends to keys that
// earlier calls left in the cache.
template <typename S>
void mtp_prefill_forward(S& s, const LayerEnv& env, const ModelWeights& w, const PagedKVCacheView* view,
                         const Tensor& ids, const Tensor& target_hidden, const Tensor& positions,
                         const Tensor& rope_positions, const MtpFinalOutputs* final,
                         const Tensor* input_embeddings = nullptr) {
  const TextConfig& config = *env.config;
  const AttentionExtents e = attention_extents(config);
  const MtpWeights& mtp = *w.mtp;
  const std::int32_t t = ids.ne[0];
  const float eps = config.rms_norm_eps;
  const cudaStream_t stream = env.device.stream;
  const MtpAttentionWeights weights = mtp_attention_weights(mtp);
  const AttentionGeometry geometry{e.query_heads, e.kv_heads, e.head_dim};
  // Carved outside the scope below, so the last column's residual, normed input and RoPE position
  // survive when the chunk-wide planes are released.
  const Tensor x_last = final != nullptr ? s.tensor(DType::BF16, {e.hidden, 1}) : Tensor{};
  const Tensor a_last = final != nullptr ? s.tensor(DType::BF16, {e.hidden, 1}) : Tensor{};
  const Tensor rope_last = final != nullptr ? s.tensor(DType::I32, {1, rope_positions.ne[1]}) : Tensor{};
  {
    // Closing this scope before the query pass lets that pass reuse the memory of the T-column
    // planes, so the peak is nearer the larger of the two passes than their sum.
    const auto chunk = s.scope();
    const Tensor x = s.tensor(DType::BF16, {e.hidden, t});
    const Tensor a = s.tensor(DType::BF16, {e.hidden, t});
    detail::mtp_input(s, env, w, ids, target_hidden, x, a, input_embeddings);
    const Tensor key = s.tensor(DType::BF16, {e.kv_width, t});
    const Tensor value = s.tensor(DType::BF16, {e.kv_width, t});
    // No query or gate is projected for the chunk; the last column gets its own further down.
    s.operation(
        [&](std::int32_t lo, std::int32_t hi) {
          return mtp_key_value_projection_workspace(weights, geometry, lo, hi);
        },
        [&](DeviceArena& arena) { mtp_project_key_value(a, weights, geometry, key, value, arena, stream); });
    const Tensor normed_key = s.tensor(DType::BF16, {e.kv_width, t});
    // Order matters: keys are normed, then rotated, then appended, because the query pass reads
    // them from the cache as stored. Values are appended as projected. The rotation follows
    // rope_positions while the cache slot follows positions, and the two may differ.
    s.run([&] {
      const Tensor k3 = normed_key.view({e.head_dim, e.kv_heads, t});
      ops::rmsnorm(key.view({e.head_dim, e.kv_heads, t}), mtp.key_norm, eps, true, k3, stream);
      apply_text_rope_single(rope_positions, *config.rope, k3, stream);
      ops::kv_cache_append(k3, value.view({e.head_dim, e.kv_heads, t}), positions, *view, stream);
      // Done while x and a are still live; after this scope their memory may be carved again.
      if (final != nullptr) {
        copy_column(x, t - 1, x_last, stream);
        copy_column(a, t - 1, a_last, stream);
        // The last column's RoPE position on each axis ([T] or [T, 3]).
        for (std::int32_t axis = 0; axis < rope_positions.ne[1]; ++axis) {
          // The table is stored axis after axis, T entries of 4 bytes each. With T = 5, axis 0
          // reads byte 16 and axis 2 reads byte 4 * (2 * 5 + 4) = 56, landing at byte 8 of
          // rope_last.
          CUDA_CHECK(cudaMemcpyAsync(
              reinterpret_cast<void*>(rope_last.data + 4ull * static_cast<std::uint64_t>(axis)),
              reinterpret_cast<const void*>(rope_positions.data +
                                            4ull * (static_cast<std::uint64_t>(axis) * t + (t - 1))),
              4, cudaMemcpyDeviceToDevice, stream));
        }
      }
    });
  }
  // A non-final chunk is complete here: its keys and values are queued for the cache and no output
  // tensor is touched.
  if (final == nullptr) return;
  const Tensor query = s.tensor(DType::BF16, {e.query_width, 1});
  const Tensor gate = s.tensor(DType::BF16, {e.query_width, 1});
  // Sized for one column whatever range the scratch offers, since the scratch was built for the
  // chunk's T but this projection sees a_last alone.
  s.operation([&](std::int32_t,
                  std::int32_t) { return mtp_query_gate_projection_workspace(weights, geometry, 1, 1); },
              [&](DeviceArena& arena) {
                mtp_project_query_gate(a_last, weights, geometry, query, gate, arena, stream);
              });
  const Tensor normed_query = s.tensor(DType::BF16, {e.query_width, 1});
  const Tensor out = s.tensor(DType::BF16, {e.query_width, 1});
  const Tensor q3 = normed_query.view({e.head_dim, e.query_heads, 1});
  s.run([&] {
    ops::rmsnorm(query.view({e.head_dim, e.query_heads, 1}), mtp.query_norm, eps, true, q3, stream);
    // The query must be rotated on the same axes as the cached keys, so a three-axis table stays
    // [1, 3] and a one-axis table is passed as [1].
    apply_text_rope_single(rope_last.ne[1] == 1 ? rope_last.view({1}) : rope_last, *config.rope, q3, stream);
  });
  // Usual 1 / sqrt(head_dim) scaling; a head_dim of 64 would give 0.125.
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(e.head_dim)));
  const ops::AttentionHeadGeometry heads{static_cast<std::uint32_t>(e.head_dim),
                                         static_cast<std::uint32_t>(e.query_heads),
                                         static_cast<std::uint32_t>(e.kv_heads)};
  const ops::CausalAttentionExecutionEnvelope envelope = *env.envelope;
  s.operation(
      [&](std::int32_t, std::int32_t) {
        return ops::causal_softmax_attention_workspace(heads, env.kv_dtype, envelope, 1, 1, 1);
      },
      [&](DeviceArena& arena) {
        // Unlike the call in mtp_layer, this one takes no key or value: the last column's own pair
        // was appended above and is read back from the cache with the rest. The slice is that
        // column's cache position, entry 4 when T = 5.
        ops::causal_softmax_attention_cached(q3.view({e.head_dim, e.query_heads, 1, 1}),
                                             positions.slice(0, t - 1, 1), heads, scale, *view, envelope,
                                             arena, out.view({e.head_dim, e.query_heads, 1, 1}), stream);
      });
  // The gate is applied to out in place, ahead of the output projection that reads it.
  s.run([&] {
    ops::sigmoid_mul(gate.view({e.head_dim, e.query_heads, 1}), out.view({e.head_dim, e.query_heads, 1}),
                     stream);
  });
  {
    // Releases the projected column before the FFN carves its scratch. The sum lands in x_last,
    // which carries the residual from here to the final norm.
    const auto projected = s.scope();
    const Tensor attended = s.tensor(DType::BF16, {e.hidden, 1});
    detail::linear(s, out, mtp.output, attended, stream);
    s.run([&] { ops::residual_add(attended, x_last, stream); });
  }
  const Tensor normed = s.tensor(DType::BF16, {e.hidden, 1});
  s.run([&] { ops::rmsnorm(x_last, mtp.post_attention_norm, eps, true, normed, stream); });
  detail::run_ffn(s, normed, mtp.ffn, x_last, ops::PrefetchWindow{}, stream, true);
  // Written before the proposal head, which drafts from it. mtp_prompt_chunk also passes this
  // tensor as the previous hidden state of the first autoregressive step.
  s.run([&] { ops::rmsnorm(x_last, mtp.final_norm, eps, true, *final->hidden, stream); });
  detail::proposal_head(s, env, detail::forward_model(w), *final->hidden, *final->logits, *final->draft);
}

}  // namespace

// With final false the three output pointers are ignored and may be null; with final true all
// three are required, and their shapes are checked before any work is queued.
void TextContext::mtp_prefill(const Tensor& ids, const Tensor& target_hidden, const Tensor& positions,
                              const Tensor& rope_positions, ops::CausalAttentionExecutionEnvelope envelope,
                              bool final, const Tensor* final_hidden, const Tensor* final_logits,
                              const Tensor* final_draft, const Tensor* input_embeddings) {
  if (mtp_kv_row_.empty()) throw std::runtime_error("MTP prefill is not enabled");
  const std::int32_t t = ids.ne[0];
  if (t < 1 || t > prefill_chunk_)
    throw std::invalid_argument("MTP prefill chunk T must be in [1,prefill_chunk]");
  const std::int32_t h = model_extent(config_.hidden_size);
  require_tensor(ids, DType::I32, {t}, "MTP prefill ids");
  require_tensor(target_hidden, DType::BF16, {h, t}, "MTP prefill hidden");
  require_tensor(positions, DType::I32, {t}, "MTP prefill positions");
  // Contiguity matters because the last position is picked out by byte offset, axis * T + T - 1
  // entries from the start.
  if (rope_positions.dtype != DType::I32 || rope_positions.ne[0] != t ||
      (rope_positions.ne[1] != 1 && rope_positions.ne[1] != 3) || rope_positions.ne[2] != 1 ||
      rope_positions.ne[3] != 1 || !rope_positions.is_contiguous() || rope_positions.data == 0) {
    throw std::invalid_argument("MTP prefill rope positions must be [T] or [T,3]");
  }
  MtpFinalOutputs outputs;
  if (final) {
    if (final_hidden == nullptr || final_logits == nullptr || final_draft == nullptr) {
      throw std::invalid_argument("MTP final prefill outputs are required");
    }
    require_tensor(*final_hidden, DType::BF16, {h, 1}, "MTP final prefill hidden");
    require_tensor(*final_logits, DType::BF16, {model_extent(config_.vocab_size), 1},
                   "MTP final prefill logits");
    require_tensor(*final_draft, DType::I32, {1}, "MTP final prefill draft token");
    outputs = {final_hidden, final_logits, final_draft};
  }
  if (input_embeddings != nullptr)
    require_tensor(*input_embeddings, DType::BF16, {h, t}, "MTP input embeddings");
  const TraceRange range(TraceMessage::PrefillMtpChunk, TraceCategory::Mtp, static_cast<std::uint64_t>(t));
  // Passed on by address, so it has to live until the recipe returns.
  const PagedKVCacheView view = mtp_kv_row_.layer_view(0);
  LayerEnv env = layer_env();
  // Positions travel as arguments and the KV row as a view, so the envelope is the one field
  // filled in by hand here, with no BindingScope as in mtp_forward.
  env.envelope = &envelope;
  const ArenaMark mark = arena_.mark();
  ArenaScratch s(arena_, t);
  mtp_prefill_forward(s, env, weights_, &view, ids, target_hidden, positions, rope_positions,
                      final ? &outputs : nullptr, input_embeddings);
}

// The axis count matters to the result because the recipe carves a [1, axes] table for the last
// column; chunk sets the width of the key and value pass.
std::uint64_t mtp_prefill_workspace(const ModelWeights& weights, std::uint8_t kv_dtype, std::int32_t chunk,
                                    std::int32_t rope_axes, ops::CausalAttentionExecutionEnvelope envelope) {
  if (chunk < 1 || (rope_axes != 1 && rope_axes != 3)) {
    throw std::invalid_argument("MTP prefill workspace: invalid chunk or RoPE axes");
  }
  if (!weights.mtp) throw std::invalid_argument("MTP state requires selected MTP parameters");
  LayerEnv env;
  env.config = &weights.model->config.text;
  env.kv_dtype = kv_dtype;
  env.envelope = &envelope;
  const std::int32_t h = model_extent(env.config->hidden_size);
  WorkspaceLayout layout;
  LayoutScratch s(layout, chunk, chunk);
  const Tensor ids(0, DType::I32, {chunk});
  const Tensor hidden(0, DType::BF16, {h, chunk});
  const Tensor rope(0, DType::I32, {chunk, rope_axes});
  const Tensor final_hidden(0, DType::BF16, {h, 1});
  const Tensor logits(0, DType::BF16, {model_extent(env.config->vocab_size), 1});
  const Tensor draft(0, DType::I32, {1});
  // The final chunk carves what a non-final one does and more.
  const MtpFinalOutputs outputs{&final_hidden, &logits, &draft};
  // ids also serves as positions, having the same dtype and shape. Leaving out input embeddings
  // does not lower the peak, as mtp_input carves its embedding plane whether it copies rows or
  // looks them up.
  mtp_prefill_forward(s, env, weights, nullptr, ids, hidden, ids, rope, &outputs);
  return layout.peak();
}

}  // namespace drelix::models::qwen3_5::execution
