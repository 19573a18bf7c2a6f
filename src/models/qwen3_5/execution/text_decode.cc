// The batch entry operations: one ordinary decode step and one target
// verification, and their sizing twins.
#include <stdexcept>

#include "models/qwen3_5/execution/binding_scope.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/execution/text_forward_recipes.h"

namespace drelix::models::qwen3_5::execution {

namespace {

// Runs one forward pass over a batch of rows, either one token per row or a grid of w columns by b
// rows, and works out the peak workspace such a pass needs without running it. The live operations
// check the tensor shapes, point the context's per-call bindings at the caller's tensors and run
// detail::batch_forward on the arena. The sizing functions replay the same recipe on a layout, so
// a change to the recipe reaches execution and sizing together. The bindings name arguments of the
// current call and must not be read after it ends.
constexpr std::int32_t kMaxRows = 8;
// With kMaxRows this caps a batch at 16 x 8 = 128 columns, so the int32 products of width and rows
// below cannot overflow once both have been checked.
constexpr std::int32_t kMaxVerifyWidth = 16;

// The environment of a batch of `rows` rows of `width` columns while planning.
LayerEnv planning_env(const ModelWeights& weights, std::uint8_t kv_dtype,
                      const ops::CausalAttentionExecutionEnvelope& envelope, std::int32_t width,
                      std::int32_t rows, GdnStateAction action) {
  LayerEnv env;
  env.config = &weights.model->config.text;
  env.kv_dtype = kv_dtype;
  // Kept by address: the caller's envelope must outlive the returned environment.
  env.envelope = &envelope;
  env.sequence_rows = rows;
  env.sequence_width = width;
  env.gdn_state_action = action;
  // Static because the environment keeps its address after this function returns; a local would
  // leave replay_records dangling.
  static const GdnReplayRecords kNoRecords{};
  if (action == GdnStateAction::replay_record) env.replay_records = &kNoRecords;
  return env;
}

std::uint64_t planned_batch(const ModelWeights& weights, const LayerEnv& env, std::int32_t columns) {
  const detail::ForwardModel m = detail::forward_model(weights);
  WorkspaceLayout layout;
  LayoutScratch s(layout, columns, columns);
  // Address 0 marks tensors that carry only a type and a shape. The ids are already flat here, as
  // batch_forward views them as {columns} anyway: 4 rows of width 3 plan as 12 columns.
  const Tensor ids(0, DType::I32, {columns});
  const Tensor hidden(0, DType::BF16, {m.hidden, columns});
  const Tensor logits(0, DType::BF16, {model_extent(weights.model->config.text.vocab_size), columns});
  // Tokens and sink are null even when a verification is planned. In the recipe their steps go
  // through s.run, which is handed no arena, so leaving them out does not change the peak of the
  // planes and operator workspaces.
  detail::batch_forward(s, env, m, ids, columns, hidden, logits, nullptr, nullptr);
  return layout.peak();
}

}  // namespace

void TextContext::decode_ordinary(const Tensor& ids, const Tensor& cache_positions,
                                  const Tensor& rope_positions, const Tensor& kv_rows,
                                  const Tensor& source_slots, const Tensor& destination_slots,
                                  ops::CausalAttentionExecutionEnvelope envelope, const Tensor& hidden,
                                  const Tensor& logits) {
  // The batch size comes from ids itself and is bounded first; the check of ids against {b} then
  // rejects a tensor with further dimensions, and the other tensors must agree with it.
  const std::int32_t b = ids.ne[0];
  if (b < 1 || b > kMaxRows) throw std::invalid_argument("ordinary decode batch size must be in [1,8]");
  const std::int32_t h = model_extent(config_.hidden_size);
  const std::int32_t vocab = model_extent(config_.vocab_size);
  require_tensor(ids, DType::I32, {b}, "ordinary decode ids");
  require_tensor(cache_positions, DType::I32, {b}, "ordinary decode cache positions");
  require_tensor(rope_positions, DType::I32, {b}, "ordinary decode RoPE positions");
  require_tensor(kv_rows, DType::I32, {b}, "ordinary decode KV rows");
  require_tensor(source_slots, DType::I32, {b}, "ordinary decode Linear Attention source slots");
  require_tensor(destination_slots, DType::I32, {b}, "ordinary decode Linear Attention destination slots");
  require_tensor(hidden, DType::BF16, {h, b}, "ordinary decode hidden");
  require_tensor(logits, DType::BF16, {vocab, b}, "ordinary decode logits");
  // Each row advances its own state by its one token; replay records would
  // leave the lanes' states behind their KV.
  if (gdn_state_action_ != GdnStateAction::in_place) {
    throw std::logic_error("ordinary decode requires the in-place GDN state action");
  }
  arena_.reset();
  // Lives until the function returns or throws, so it spans the whole time the pointers below are
  // set.
  const BindingScope scope(*this);
  cache_positions_ = &cache_positions;
  rope_positions_ = &rope_positions;
  // Points at this function's own by-value parameter, so the binding is meaningful only until the
  // call ends.
  envelope_ = &envelope;
  kv_rows_ = &kv_rows;
  state_source_slots_ = &source_slots;
  state_destination_slots_ = &destination_slots;
  sequence_rows_ = b;
  // One column per row, so the batch has exactly b columns and column i of hidden and logits
  // belongs to row i.
  sequence_width_ = 1;
  ArenaScratch s(arena_, b);
  // With tokens null the recipe stops at the logits: no argmax runs, and choosing the next token
  // is left to the caller.
  detail::batch_forward(s, layer_env(), detail::forward_model(weights_), ids, b, hidden, logits, nullptr,
                        nullptr);
  // Reached only on success. After a throw, the reset at the start of the next call does this job.
  arena_.reset();
}

void TextContext::target_verify(const Tensor& ids, const Tensor& cache_positions,
                                const Tensor& rope_positions, const Tensor& valid_columns,
                                const Tensor& kv_rows, const Tensor& slots,
                                ops::CausalAttentionExecutionEnvelope envelope, const Tensor& hidden,
                                const Tensor& logits, const Tensor& tokens) {
  // A null sink makes the recipe skip every capture step; the layers, logits and tokens are
  // computed the same way.
  target_verify_impl(ids, cache_positions, rope_positions, valid_columns, kv_rows, slots, envelope, hidden,
                     logits, tokens, nullptr);
}

void TextContext::target_verify(const Tensor& ids, const Tensor& cache_positions,
                                const Tensor& rope_positions, const Tensor& valid_columns,
                                const Tensor& kv_rows, const Tensor& slots,
                                ops::CausalAttentionExecutionEnvelope envelope, const Tensor& hidden,
                                const Tensor& logits, const Tensor& tokens, DFlashFeatureSink& sink) {
  // With a sink, the recipe hands it the embeddings first, then the state after each layer, and
  // finishes it with the bound cache positions just before the final norm.
  target_verify_impl(ids, cache_positions, rope_positions, valid_columns, kv_rows, slots, envelope, hidden,
                     logits, tokens, &sink);
}

void TextContext::target_verify_impl(const Tensor& ids, const Tensor& cache_positions,
                                     const Tensor& rope_positions, const Tensor& valid_columns,
                                     const Tensor& kv_rows, const Tensor& slots,
                                     ops::CausalAttentionExecutionEnvelope envelope, const Tensor& hidden,
                                     const Tensor& logits, const Tensor& tokens, DFlashFeatureSink* sink) {
  // Ids are [w, b] with the columns of a row adjacent, and the recipe flattens them to w x b
  // columns. For w = 4 and b = 2, column 2 of row 1 is flat column 1 x 4 + 2 = 6 in hidden, logits
  // and tokens alike.
  const std::int32_t w = ids.ne[0];
  const std::int32_t b = ids.ne[1];
  if (w < 1 || w > kMaxVerifyWidth || b < 1 || b > kMaxRows) {
    throw std::invalid_argument("target verify batch shape is outside the supported domain");
  }
  const std::int32_t h = model_extent(config_.hidden_size);
  const std::int32_t vocab = model_extent(config_.vocab_size);
  require_tensor(ids, DType::I32, {w, b}, "target verify batch ids");
  require_tensor(cache_positions, DType::I32, {w, b}, "target verify batch cache positions");
  require_tensor(rope_positions, DType::I32, {w, b}, "target verify batch RoPE positions");
  // One entry per row, like the KV rows and slots, whereas ids, both position tensors and tokens
  // have one entry per column.
  require_tensor(valid_columns, DType::I32, {b}, "target verify batch valid columns");
  require_tensor(kv_rows, DType::I32, {b}, "target verify batch KV rows");
  require_tensor(slots, DType::I32, {b}, "target verify batch Linear Attention slots");
  require_tensor(hidden, DType::BF16, {h, w, b}, "target verify batch hidden");
  require_tensor(logits, DType::BF16, {vocab, w, b}, "target verify batch logits");
  require_tensor(tokens, DType::I32, {w, b}, "target verify batch tokens");
  arena_.reset();
  const BindingScope scope(*this);
  cache_positions_ = &cache_positions;
  rope_positions_ = &rope_positions;
  envelope_ = &envelope;
  kv_rows_ = &kv_rows;
  // Only the source slots are bound here; ordinary decode binds a separate destination slot for
  // each row as well.
  state_source_slots_ = &slots;
  valid_columns_ = &valid_columns;
  sequence_rows_ = b;
  sequence_width_ = w;
  const std::int32_t columns = w * b;
  ArenaScratch s(arena_, columns);
  // Passing tokens adds an argmax over the public token domain for every column, so the caller
  // gets a greedy choice at each of the w positions of each row.
  detail::batch_forward(s, layer_env(), detail::forward_model(weights_), ids, columns, hidden, logits,
                        &tokens, sink);
  arena_.reset();
}

std::uint64_t ordinary_decode_workspace(const ModelWeights& weights, std::uint8_t kv_dtype, std::int32_t rows,
                                        ops::CausalAttentionExecutionEnvelope envelope) {
  if (rows < 1 || rows > kMaxRows) throw std::invalid_argument("ordinary decode batch size must be in [1,8]");
  // Same bounds as decode_ordinary, so every batch size that can run can also be sized. The
  // envelope parameter outlives the planning environment that points to it.
  return planned_batch(weights, planning_env(weights, kv_dtype, envelope, 1, rows, GdnStateAction::in_place),
                       rows);
}

std::uint64_t target_verify_workspace(const ModelWeights& weights, std::uint8_t kv_dtype, std::int32_t width,
                                      std::int32_t rows, ops::CausalAttentionExecutionEnvelope envelope) {
  if (width < 1 || width > kMaxVerifyWidth || rows < 1 || rows > kMaxRows) {
    throw std::invalid_argument("target verify batch shape is outside the supported domain");
  }
  // Planned with replay_record, unlike the ordinary twin, so the layers are laid out with a record
  // set attached to the environment.
  return planned_batch(weights,
                       planning_env(weights, kv_dtype, envelope, width, rows, GdnStateAction::replay_record),
                       width * rows);
}

}  // namespace drelix::models::qwen3_5::execution
