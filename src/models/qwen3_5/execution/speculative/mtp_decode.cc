// The MTP decode step and the proposal of a batch of MTP hidden states, and
// their sizing twins.
#include <stdexcept>

#include "models/qwen3_5/execution/binding_scope.h"
#include "models/qwen3_5/execution/speculative/mtp_head.h"
#include "models/qwen3_5/execution/text_context.h"

namespace drelix::models::qwen3_5::execution {

namespace {

constexpr std::int32_t kMaxMtpWidth = 6;
constexpr std::int32_t kMaxMtpRows = 8;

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
  const Tensor x = s.tensor(DType::BF16, {h, columns});
  const Tensor a = s.tensor(DType::BF16, {h, columns});
  detail::mtp_input(s, env, weights, ids, target_hidden, x, a);
  detail::mtp_layer(s, env, weights, x, a, hidden_out);
}

void require_mtp_weights(const ModelWeights& weights) {
  if (!weights.mtp) throw std::invalid_argument("MTP state requires selected MTP parameters");
}

}  // namespace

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
  if (backend_kv_ == nullptr) throw std::runtime_error("MTP forward is not enabled");
  const BindingScope scope(*this);
  cache_positions_ = &cache_positions;
  rope_positions_ = &rope_positions;
  envelope_ = &envelope;
  kv_rows_ = &kv_rows;
  valid_columns_ = &valid_columns;
  sequence_rows_ = b;
  sequence_width_ = w;
  LayerEnv env = layer_env();
  env.text_kv = backend_kv_;
  const ArenaMark mark = arena_.mark();
  ArenaScratch s(arena_, w * b);
  mtp_batch_forward(s, env, weights_, ids, target_hidden, hidden_out.view({h, w * b}), w * b);
}

void TextContext::mtp_proposal_batch(const Tensor& hidden, const Tensor& logits, const Tensor& tokens) {
  const std::int32_t c = hidden.ne[1];
  const std::int32_t h = model_extent(config_.hidden_size);
  const std::int32_t vocab = model_extent(config_.vocab_size);
  require_tensor(hidden, DType::BF16, {h, c}, "MTP proposal batch hidden");
  require_tensor(logits, DType::BF16, {vocab, c}, "MTP proposal batch logits");
  require_tensor(tokens, DType::I32, {c}, "MTP proposal batch tokens");
  require_mtp_weights(weights_);
  const ArenaMark mark = arena_.mark();
  ArenaScratch s(arena_, c);
  detail::proposal_head(s, layer_env(), detail::forward_model(weights_), hidden, logits, tokens);
}

std::uint64_t mtp_decode_batch_workspace(const ModelWeights& weights, std::uint8_t kv_dtype,
                                         std::int32_t width, std::int32_t rows,
                                         ops::CausalAttentionExecutionEnvelope envelope) {
  check_mtp_batch_shape(width, rows);
  require_mtp_weights(weights);
  LayerEnv env;
  env.config = &weights.model->config.text;
  env.kv_dtype = kv_dtype;
  env.envelope = &envelope;
  env.sequence_rows = rows;
  env.sequence_width = width;
  const std::int32_t columns = width * rows;
  const std::int32_t h = model_extent(env.config->hidden_size);
  WorkspaceLayout layout;
  LayoutScratch s(layout, columns, columns);
  const Tensor ids(0, DType::I32, {columns});
  const Tensor hidden(0, DType::BF16, {h, columns});
  mtp_batch_forward(s, env, weights, ids, hidden, hidden, columns);
  return layout.peak();
}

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
