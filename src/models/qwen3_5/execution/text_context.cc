/*
 * Builds the per-call state of a text pass and turns it into the environment its layers run with.
 * The constructor and setters check and store bindings; layer_env() snapshots them, and each layer
 * runner takes a fresh snapshot when it starts. Bindings must therefore be set before a runner is
 * called, and a change made during a run does not reach it. The extent helpers narrow 64-bit model
 * sizes to tensor extents.
 */
#include "models/qwen3_5/execution/text_context.h"

#include <stdexcept>

#include "models/qwen3_5/execution/text_forward_recipes.h"

namespace drelix::models::qwen3_5::execution {

// Widths are heads times head_dim: 16 query heads of 128 give a query_width of 2048, and 4 KV
// heads give a kv_width of 512. A config without attention is refused before it is dereferenced.
AttentionExtents attention_extents(const TextConfig& config) {
  if (!config.attention) throw std::logic_error("text model has no attention geometry");
  const AttentionConfig& a = *config.attention;
  AttentionExtents e;
  e.hidden = model_extent(config.hidden_size);
  e.head_dim = model_extent(a.head_dim);
  e.query_heads = model_extent(a.num_attention_heads);
  e.kv_heads = model_extent(a.num_key_value_heads);
  e.query_width = model_extent(a.head_dim, a.num_attention_heads);
  e.kv_width = model_extent(a.head_dim, a.num_key_value_heads);
  return e;
}

// Key and value widths are computed separately, since each has its own head count and head size.
// The channel count comes from the config's own conv_channels().
GdnExtents gdn_extents(const TextConfig& config) {
  if (!config.gdn) throw std::logic_error("text model has no gated-delta-net geometry");
  const GdnConfig& g = *config.gdn;
  GdnExtents e;
  e.hidden = model_extent(config.hidden_size);
  e.key_heads = model_extent(g.linear_num_key_heads);
  e.key_dim = model_extent(g.linear_key_head_dim);
  e.value_heads = model_extent(g.linear_num_value_heads);
  e.value_dim = model_extent(g.linear_value_head_dim);
  e.key_width = model_extent(g.linear_num_key_heads, g.linear_key_head_dim);
  e.value_width = model_extent(g.linear_num_value_heads, g.linear_value_head_dim);
  e.channels = model_extent(g.conv_channels());
  return e;
}

namespace detail {

std::int32_t layer_kind_index(const TextConfig& config, std::size_t layer) {
  // at() throws std::out_of_range for a layer beyond the table. A negative entry is refused below,
  // before it can serve as an index.
  const std::int32_t index = config.layer_kind_index.at(layer);
  if (index < 0) throw std::overflow_error("model dimension exceeds the Tensor integer domain");
  return index;
}

ForwardModel forward_model(const ModelWeights& weights) {
  ForwardModel m;
  // Keeps a pointer, so the weights must outlive the returned model.
  m.weights = &weights;
  m.hidden = model_extent(weights.model->config.text.hidden_size);
  m.token_domain = model_extent(weights.model->frontend.public_token_count);
  return m;
}

}  // namespace detail

TextContext::TextContext(const CudaDevice& device, const ModelWeights& weights, DeviceArena& arena,
                         PagedKVExecutionView mtp_kv_row, const PagedKVLayerCache& text_kv,
                         const PagedKVLayerCache* backend_kv, const LinearAttentionStatePool& state_pool,
                         RoundState& io, const Tensor& final_hidden_output, std::int32_t prefill_chunk,
                         std::uint32_t start_position)
    : device_(device),
      weights_(weights),
      config_(weights.model->config.text),
      arena_(arena),
      mtp_kv_row_(mtp_kv_row),
      text_kv_(text_kv),
      backend_kv_(backend_kv),
      state_pool_(state_pool),
      io_(io),
      final_hidden_output_(final_hidden_output),
      prefill_chunk_(prefill_chunk),
      start_position_(start_position) {
  // Either a KV row view or a backend cache counts as an MTP binding, and then both MTP round
  // state and MTP weights are required.
  const bool mtp_binding = !mtp_kv_row_.empty() || backend_kv_ != nullptr;
  if (prefill_chunk_ < 1) {
    throw std::invalid_argument("TextContext effective prefill chunk must fit positive int32");
  }
  // One of the two round states is enough here, but mtp_active() looks at io_.mtp alone, so a
  // context with only mtp_decode is valid and still reports inactive.
  if (mtp_binding && !io_.mtp && !io_.mtp_decode) {
    throw std::invalid_argument("MTP TextContext requires MTP round state");
  }
  if (state_pool_.slot_count() < 1)
    throw std::invalid_argument("TextContext Linear Attention slots are invalid");
  if (mtp_binding && !weights_.mtp) throw std::invalid_argument("MTP state requires selected MTP parameters");
}

void TextContext::set_linear_attention_slots(std::uint32_t source, std::uint32_t destination) {
  const auto slots = static_cast<std::uint32_t>(state_pool_.slot_count());
  // Both slots are checked before either is stored, so a refused call keeps the previous pair.
  // Source and destination may be the same slot.
  if (source >= slots || destination >= slots) {
    throw std::invalid_argument("TextContext Linear Attention slots are invalid");
  }
  state_source_slot_ = source;
  state_destination_slot_ = destination;
}

void TextContext::set_gdn_state_action(GdnStateAction action, const GdnReplayRecords* records) {
  // Compares two booleans: replay_record without records fails, and so do records given with
  // another action.
  if ((action == GdnStateAction::replay_record) != (records != nullptr)) {
    throw std::invalid_argument("TextContext GDN state action has inconsistent records");
  }
  gdn_state_action_ = action;
  replay_records_ = records;
}

bool TextContext::mtp_active() const { return (!mtp_kv_row_.empty() || backend_kv_ != nullptr) && io_.mtp; }

// The result holds pointers to the config, the KV cache and the state pool, so it must not outlive
// the objects this context is bound to.
LayerEnv TextContext::layer_env() const {
  LayerEnv env;
  env.config = &config_;
  env.device = device_.execution_device();
  env.kv_dtype = text_kv_.geometry().planes.kind;
  env.text_kv = &text_kv_;
  env.envelope = envelope_;
  // Without a per-call binding, positions and the KV row fall back to the step buffers of the
  // round state. A batched entry has to bind all three, or its layers would mix batch and step
  // tensors.
  env.cache_positions = cache_positions_ != nullptr ? *cache_positions_ : io_.step.pos;
  env.rope_positions = rope_positions_ != nullptr ? *rope_positions_ : io_.step.rope_position;
  env.kv_rows = kv_rows_ != nullptr ? *kv_rows_ : io_.step.text_kv_row;
  // There is no step buffer to fall back on here: unbound, the field keeps its LayerEnv default.
  // The slot tensors below work the same way, with the scalar slots passed alongside them.
  if (valid_columns_ != nullptr) env.valid_columns = *valid_columns_;
  env.sequence_rows = sequence_rows_;
  env.sequence_width = sequence_width_;
  env.state_pool = &state_pool_;
  env.state_source_slot = static_cast<std::int32_t>(state_source_slot_);
  env.state_destination_slot = static_cast<std::int32_t>(state_destination_slot_);
  if (state_source_slots_ != nullptr) env.state_source_slots = *state_source_slots_;
  if (state_destination_slots_ != nullptr) env.state_destination_slots = *state_destination_slots_;
  env.gdn_state_action = gdn_state_action_;
  env.replay_records = replay_records_;
  return env;
}

// Scratch is sized by x.ne[1], the column count. The empty callback discards the per-layer states
// that run_layers_capturing forwards.
void TextContext::run_layers(const Tensor& x, LayerForm form) {
  ArenaScratch s(arena_, x.ne[1]);
  detail::run_layers(s, layer_env(), weights_.layers, x, form, [](std::size_t, const Tensor&) {});
}

void TextContext::run_layers_capturing(const Tensor& x, LayerForm form, DFlashFeatureSink& sink) {
  ArenaScratch s(arena_, x.ne[1]);
  // Held in a local because the callback needs the environment's stream: the sink publishes each
  // layer's state on the stream the layers use.
  const LayerEnv env = layer_env();
  detail::run_layers(s, env, weights_.layers, x, form,
                     [&](std::size_t i, const Tensor& state) { sink.publish(i, state, env.device.stream); });
}

void TextContext::ffn_block(const TextLayerWeights& layer, const Tensor& x,
                            const ops::PrefetchWindow& next_window) {
  ArenaScratch s(arena_, x.ne[1]);
  // The mark stays in scope until the call returns, so it spans all scratch the block carves. The
  // two layer runners below do the same.
  const ArenaMark mark = s.scope();
  detail::ffn_block(s, layer_env(), layer, x, next_window);
}

// kv_layer is the index within the KV cache, passed separately because the layer weights do not
// supply it here.
void TextContext::gqa_layer(const TextLayerWeights& layer, const Tensor& x, std::uint32_t kv_layer) {
  ArenaScratch s(arena_, x.ne[1]);
  const ArenaMark mark = s.scope();
  detail::gqa_layer(s, layer_env(), layer, x, kv_layer);
}

// state_layer plays the same part for the linear-attention state pool. The slots and the state
// action come from layer_env(), so the setters must have run first.
void TextContext::gdn_layer(const TextLayerWeights& layer, const Tensor& x, std::uint32_t state_layer,
                            LayerForm form) {
  ArenaScratch s(arena_, x.ne[1]);
  const ArenaMark mark = s.scope();
  detail::gdn_layer(s, layer_env(), layer, x, state_layer, form);
}

}  // namespace drelix::models::qwen3_5::execution
