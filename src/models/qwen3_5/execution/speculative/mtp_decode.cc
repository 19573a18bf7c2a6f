// The MTP forward (input and layer) and its entries: the decode step of a
// batch of lanes, the autoregressive draft step and the window of one
// sequence; the proposal head; and the sizing twins.
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/binding_scope.h"
#include "models/qwen3_5/execution/speculative/mtp_head.h"
#include "models/qwen3_5/execution/text_context.h"
#include "ops/launcher/position.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5::execution {

namespace {

// Runs the MTP layer and its draft head on the context's arena, and sizes the same work without a
// device. The single-token step and the window derive RoPE positions where needed, the lane batch
// binds its per-lane tensors first, and all three end in mtp_forward, which binds positions and
// envelope on the context, then runs mtp_input and mtp_layer. Picking tokens is a separate pass
// through proposal_head, on hidden columns a forward has already written. The workspace functions
// replay the same recipes on a WorkspaceLayout and return its peak, so a change to what the
// forward carves must be made on both sides.
constexpr std::int32_t kMaxMtpWidth = 6;
constexpr std::int32_t kMaxMtpRows = 8;

// Guards both the batch forward and its sizing twin, so a shape that can be sized can also be run.
// The largest batch, width 6 by 8 rows, flattens to 48 columns.
void check_mtp_batch_shape(std::int32_t width, std::int32_t rows) {
  if (width < 1 || width > kMaxMtpWidth || rows < 1 || rows > kMaxMtpRows) {
    throw std::invalid_argument("MTP decode batch shape is outside the supported domain");
  }
}

// x and a [hidden, W x B], then the layer into hidden_out.
template <typename S>
void mtp_batch_forward(S& s, const LayerEnv& env, const ModelWeights& weights, const Tensor& ids,
                       const Tensor& target_hidden, const Tensor& hidden_out, std::int32_t columns) {
  const std::int32_t h = model_extent(env.config->hidden_size);
  // Same two carves, in the same order and shapes, as in TextContext::mtp_forward; if they drift
  // apart, the reported peak no longer describes the real run.
  const Tensor x = s.tensor(DType::BF16, {h, columns});
  const Tensor a = s.tensor(DType::BF16, {h, columns});
  detail::mtp_input(s, env, weights, ids, target_hidden, x, a);
  detail::mtp_layer(s, env, weights, x, a, hidden_out);
}

// The recipes dereference weights.mtp without a test of their own, so this has to run before any
// of them.
void require_mtp_weights(const ModelWeights& weights) {
  if (!weights.mtp) throw std::invalid_argument("MTP state requires selected MTP parameters");
}

// I32 [T] or [T, 3], contiguous with data.
bool is_rope_table(const Tensor& rope, std::int32_t t) {
  // A plain [T] has 1 in its trailing extents, so T = 5 passes as {5, 1, 1, 1} or {5, 3, 1, 1}. A
  // null data pointer is refused because the table is read on the device.
  return rope.dtype == DType::I32 && rope.ne[0] == t && (rope.ne[1] == 1 || rope.ne[1] == 3) &&
         rope.ne[2] == 1 && rope.ne[3] == 1 && rope.is_contiguous() && rope.data != 0;
}

}  // namespace

// Common path of the three forwards. It checks the optional embeddings but leaves the other shapes
// to its callers, and it picks no token.
void TextContext::mtp_forward(const Tensor& ids, const Tensor& target_hidden, const Tensor& positions,
                              const Tensor& rope_positions, ops::CausalAttentionExecutionEnvelope envelope,
                              const Tensor& out_hidden, const Tensor* input_embeddings) {
  if (backend_kv_ == nullptr) throw std::runtime_error("MTP forward is not enabled");
  require_mtp_weights(weights_);
  // Lanes are flattened into columns: ids of [3, 2] give t = 6, while a plain [T] has ne[1] = 1
  // and gives T.
  const std::int32_t t = ids.ne[0] * ids.ne[1];
  const std::int32_t h = model_extent(config_.hidden_size);
  if (input_embeddings != nullptr)
    require_tensor(*input_embeddings, DType::BF16, {h, t}, "MTP input embeddings");
  const TraceRange range(TraceMessage::MtpForward, TraceCategory::Mtp, static_cast<std::uint64_t>(t));
  // The pointers bound below refer to this call's parameters, the by-value envelope among them, so
  // they must not be read after it returns. Bindings made by mtp_decode_batch have to stay visible
  // here, since sequence_rows_ is tested next.
  const BindingScope scope(*this);
  cache_positions_ = &positions;
  rope_positions_ = &rope_positions;
  envelope_ = &envelope;
  // One sequence attends through its step backend KV table row.
  if (sequence_rows_ == 0) kv_rows_ = &io_.step.backend_kv_row;
  // Taken after the bindings, because mtp_layer reads positions, KV rows and envelope from this
  // environment.
  LayerEnv env = layer_env();
  // mtp_layer appends to and attends over layer 0 of env.text_kv; without this switch it would use
  // the cache layer_env() supplied instead of the MTP one.
  env.text_kv = backend_kv_;
  const ArenaMark mark = arena_.mark();
  ArenaScratch s(arena_, t);
  const Tensor x = s.tensor(DType::BF16, {h, t});
  const Tensor a = s.tensor(DType::BF16, {h, t});
  detail::mtp_input(s, env, weights_, ids, target_hidden, x, a, input_embeddings);
  detail::mtp_layer(s, env, weights_, x, a, out_hidden.view({h, t}));
}

// One link of the draft chain: the caller feeds out_hidden and draft back in as the next
// previous_hidden and token, and advances position by one, as mtp_prompt_chunk does.
void TextContext::mtp_autoregressive_step(const Tensor& token, const Tensor& previous_hidden,
                                          const Tensor& position,
                                          ops::CausalAttentionExecutionEnvelope envelope,
                                          const Tensor& out_hidden, const Tensor& logits,
                                          const Tensor& draft) {
  const std::int32_t h = model_extent(config_.hidden_size);
  require_tensor(token, DType::I32, {1}, "MTP AR token");
  require_tensor(position, DType::I32, {1}, "MTP AR position");
  require_tensor(previous_hidden, DType::BF16, {h, 1}, "MTP AR previous hidden");
  require_tensor(out_hidden, DType::BF16, {h, 1}, "MTP AR output hidden");
  require_tensor(logits, DType::BF16, {model_extent(config_.vocab_size), 1}, "MTP AR logits");
  require_tensor(draft, DType::I32, {1}, "MTP AR draft token");
  const ArenaMark mark = arena_.mark();
  // Allocated before mtp_forward takes its own arena mark, so the table outlives that call's
  // scratch. Only the RoPE position gets the delta; the cache position is passed on unshifted.
  const Tensor rope = arena_.allocate_tensor(DType::I32, {1}, kScratchAlignment);
  ops::offset_i32_positions(position, io_.step.rope_delta, rope, device_.stream());
  mtp_forward(token, previous_hidden, position, rope, envelope, out_hidden);
  proposal_head(out_hidden, logits, draft);
}

// A negative column runs the forward without a proposal, and logits and draft may then be null.
// With T = 4, column 3 drafts from the last position and column 4 throws.
void TextContext::mtp_window_forward(const Tensor& ids, const Tensor& hidden, const Tensor& positions,
                                     ops::CausalAttentionExecutionEnvelope envelope, const Tensor& out_hidden,
                                     std::int32_t column, const Tensor* logits, const Tensor* draft,
                                     const Tensor* rope_positions, const Tensor* input_embeddings) {
  const std::int32_t t = ids.ne[0];
  if (t < 1 || t > prefill_chunk_) throw std::invalid_argument("MTP batch T must be in [1,prefill_chunk]");
  const std::int32_t h = model_extent(config_.hidden_size);
  require_tensor(ids, DType::I32, {t}, "MTP ids");
  require_tensor(positions, DType::I32, {t}, "MTP positions");
  require_tensor(hidden, DType::BF16, {h, t}, "MTP hidden");
  require_tensor(out_hidden, DType::BF16, {h, t}, "MTP output hidden");
  if (column >= t) throw std::invalid_argument("MTP logits column out of range");
  if (column >= 0) {
    if (logits == nullptr || draft == nullptr) {
      throw std::invalid_argument("MTP logits and draft_token outputs are required");
    }
    require_tensor(*logits, DType::BF16, {model_extent(config_.vocab_size), 1}, "MTP logits");
    require_tensor(*draft, DType::I32, {1}, "MTP draft token");
  }
  // Explicit positions are used as given, with no delta added. Without them the table is derived
  // from the cache positions and the step's delta.
  if (rope_positions != nullptr && !is_rope_table(*rope_positions, t)) {
    throw std::invalid_argument("MTP explicit rope positions must be [T] or [T,3]");
  }
  const ArenaMark mark = arena_.mark();
  Tensor rope;
  if (rope_positions != nullptr) {
    rope = rope_positions->ne[1] == 1 ? rope_positions->view({t}) : *rope_positions;
  } else {
    rope = arena_.allocate_tensor(DType::I32, {t}, kScratchAlignment);
    ops::offset_i32_positions(positions, io_.step.rope_delta, rope, device_.stream());
  }
  mtp_forward(ids, hidden, positions, rope, envelope, out_hidden, input_embeddings);
  // The slice keeps the [hidden, 1] shape, so the head sees one column, matching the one-column
  // logits and the single draft token checked above.
  if (column >= 0) proposal_head(out_hidden.slice(1, column, 1), *logits, *draft);
}

// Logits may be wider than the hidden columns: with 3 columns, an 8-column buffer passes and the
// full head writes its first 3. The buffer is checked even when the optimized head runs and leaves
// it unwritten.
void TextContext::proposal_head(const Tensor& hidden, const Tensor& logits, const Tensor& tokens) {
  const std::int32_t c = hidden.ne[1];
  require_tensor(hidden, DType::BF16, {model_extent(config_.hidden_size), c}, "proposal hidden");
  require_tensor(tokens, DType::I32, {c}, "proposal tokens");
  if (logits.dtype != DType::BF16) throw std::invalid_argument("proposal logits dtype mismatch");
  if (logits.ne[0] != model_extent(config_.vocab_size) || logits.ne[1] < c) {
    throw std::invalid_argument("proposal logits shape mismatch");
  }
  require_mtp_weights(weights_);
  const ArenaMark mark = arena_.mark();
  ArenaScratch s(arena_, c);
  detail::proposal_head(s, layer_env(), detail::forward_model(weights_), hidden, logits, tokens);
}

// Lane b's column w becomes flat column b * W + w, so with W = 3 column 2 of lane 1 is column 5.
// RoPE positions come ready from the caller; no delta is applied here.
void TextContext::mtp_decode_batch(const Tensor& ids, const Tensor& target_hidden,
                                   const Tensor& cache_positions, const Tensor& rope_positions,
                                   const Tensor& valid_columns, const Tensor& kv_rows,
                                   ops::CausalAttentionExecutionEnvelope envelope, const Tensor& hidden_out) {
  const std::int32_t w = ids.ne[0];
  const std::int32_t b = ids.ne[1];
  check_mtp_batch_shape(w, b);
  const std::int32_t h = model_extent(config_.hidden_size);
  require_tensor(ids, DType::I32, {w, b}, "MTP decode batch ids");
  require_tensor(target_hidden, DType::BF16, {h, w, b}, "MTP decode batch target hidden");
  require_tensor(cache_positions, DType::I32, {w, b}, "MTP decode batch cache positions");
  require_tensor(rope_positions, DType::I32, {w, b}, "MTP decode batch RoPE positions");
  require_tensor(valid_columns, DType::I32, {b}, "MTP decode batch valid columns");
  require_tensor(kv_rows, DType::I32, {b}, "MTP decode batch KV rows");
  require_tensor(hidden_out, DType::BF16, {h, w, b}, "MTP decode batch hidden");
  const BindingScope scope(*this);
  kv_rows_ = &kv_rows;
  valid_columns_ = &valid_columns;
  // A nonzero row count keeps mtp_forward from replacing kv_rows_ with the single-sequence row and
  // switches mtp_layer to batch mode, which throws unless rows times width equals the column
  // count.
  sequence_rows_ = b;
  sequence_width_ = w;
  mtp_forward(ids, target_hidden, cache_positions, rope_positions, envelope, hidden_out.view({h, w * b}));
}

// Stricter than proposal_head: logits must have exactly as many columns as hidden.
void TextContext::mtp_proposal_batch(const Tensor& hidden, const Tensor& logits, const Tensor& tokens) {
  const std::int32_t c = hidden.ne[1];
  const std::int32_t h = model_extent(config_.hidden_size);
  const std::int32_t vocab = model_extent(config_.vocab_size);
  require_tensor(hidden, DType::BF16, {h, c}, "MTP proposal batch hidden");
  require_tensor(logits, DType::BF16, {vocab, c}, "MTP proposal batch logits");
  require_tensor(tokens, DType::I32, {c}, "MTP proposal batch tokens");
  proposal_head(hidden, logits, tokens);
}

std::uint64_t mtp_decode_batch_workspace(const ModelWeights& weights, std::uint8_t kv_dtype,
                                         std::int32_t width, std::int32_t rows,
                                         ops::CausalAttentionExecutionEnvelope envelope) {
  check_mtp_batch_shape(width, rows);
  require_mtp_weights(weights);
  LayerEnv env;
  env.config = &weights.model->config.text;
  env.kv_dtype = kv_dtype;
  // mtp_layer throws on a null envelope and takes its batch shape from the two fields below, so
  // all three are set even though nothing is executed.
  env.envelope = &envelope;
  env.sequence_rows = rows;
  env.sequence_width = width;
  const std::int32_t columns = width * rows;
  const std::int32_t h = model_extent(env.config->hidden_size);
  WorkspaceLayout layout;
  LayoutScratch s(layout, columns, columns);
  const Tensor ids(0, DType::I32, {columns});
  const Tensor hidden(0, DType::BF16, {h, columns});
  // The tensors have null data and carry only dtype and shape, which is why one hidden tensor can
  // serve as both input and output.
  mtp_batch_forward(s, env, weights, ids, hidden, hidden, columns);
  return layout.peak();
}

// Counts what the proposal recipe carves, not the logits and tokens, which belong to the caller.
// KV dtype and envelope stay unset because that recipe does not read them.
std::uint64_t mtp_proposal_workspace(const ModelWeights& weights, std::int32_t columns) {
  if (columns < 1) throw std::invalid_argument("MTP proposal batch columns must be positive");
  require_mtp_weights(weights);
  LayerEnv env;
  env.config = &weights.model->config.text;
  const std::int32_t h = model_extent(env.config->hidden_size);
  WorkspaceLayout layout;
  LayoutScratch s(layout, columns, columns);
  const Tensor hidden(0, DType::BF16, {h, columns});
  const Tensor logits(0, DType::BF16, {model_extent(env.config->vocab_size), columns});
  const Tensor tokens(0, DType::I32, {columns});
  detail::proposal_head(s, env, detail::forward_model(weights), hidden, logits, tokens);
  return layout.peak();
}

}  // namespace drelix::models::qwen3_5::execution
