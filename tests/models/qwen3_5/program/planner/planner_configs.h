// Model configurations for the planning tests: the tiny test model's and the
// real geometry's text configurations, built in code, and valid options.
#pragma once

#include <vector>

#include "models/qwen3_5/loading/model_config.h"
#include "models/qwen3_5/loading/model_load_plan.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "runtime/engine/engine_options.h"

namespace drelix::models::qwen3_5::testing {

// Sets the layer kinds with their per-kind indices and counts, as the
// configuration parser does.
inline void set_layer_types(TextConfig& text, std::vector<std::int32_t> kinds) {
  text.layer_types = std::move(kinds);
  // Indices and counts are rebuilt from nothing, so calling this again on the same config doesn't
  // add to the earlier layers.
  text.layer_kind_index.clear();
  text.full_attention_layers = 0;
  text.linear_attention_layers = 0;
  for (const std::int32_t kind : text.layer_types) {
    // The post-increment stores the count before this layer, which is the layer's index within its
    // own kind. Three linear layers followed by a full one get indices 0, 1, 2, 0 and counts of 3
    // and 1.
    text.layer_kind_index.push_back(kind == kLinearAttention ? text.linear_attention_layers++
                                                             : text.full_attention_layers++);
  }
  text.num_hidden_layers = static_cast<std::uint32_t>(text.layer_types.size());
}

// Both models share the layer pattern, head dimension of 256 and FFN width set here, so they
// differ only in the parameters. The attention width is heads x 256 and need not equal hidden: the
// tiny model has 16 x 256 = 4096 against a hidden size of 256.
inline TextConfig text_config(std::uint32_t hidden, std::uint32_t vocab, std::uint32_t heads,
                              std::uint32_t kv_heads, std::uint32_t gdn_key_heads, std::uint32_t gdn_key_dim,
                              std::uint32_t gdn_value_heads, std::uint32_t gdn_value_dim,
                              std::uint32_t max_positions) {
  TextConfig text;
  text.hidden_size = hidden;
  text.vocab_size = vocab;
  text.num_hidden_layers = 4;
  text.max_position_embeddings = max_positions;
  set_layer_types(text, {kLinearAttention, kLinearAttention, kLinearAttention, kFullAttention});
  text.attention = AttentionConfig{heads, kv_heads, 256};
  text.gdn = GdnConfig{gdn_key_heads, gdn_key_dim, gdn_value_heads, gdn_value_dim, 4};
  text.ffn = DenseFfn{512};
  return text;
}

// Small enough to check by hand: the GDN key width is 2 x 64 = 128 and the value width 4 x 64 =
// 256. Tests rely on these exact numbers.
inline ModelConfig tiny_model() {
  ModelConfig model;
  model.text = text_config(256, 512, 16, 2, 2, 64, 4, 64, 32768);
  return model;
}

// Has wide dimensions but still only the four layers of text_config, so totals planned from it are
// not those of a deeper model.
inline ModelConfig real_geometry_model() {
  ModelConfig model;
  model.text = text_config(2048, 248320, 16, 2, 16, 128, 32, 128, 262144);
  return model;
}

// The position limit of 8192 lies below the tiny model's 32768, so a context of 8193 breaks the
// draft's limit alone.
inline DraftConfig masked_draft(bool dflash2) {
  DraftConfig draft;
  draft.num_attention_heads = 16;
  draft.num_key_value_heads = 2;
  draft.head_dim = 128;
  draft.intermediate_size = 512;
  draft.num_hidden_layers = 2;
  draft.max_position_embeddings = 8192;
  // One layer of each kind, so that both the ring and the full KV paths are planned by default.
  draft.layer_types = {0, 1};
  // Two target layers make the draft's input features 2 x hidden wide, which is 512 for the tiny
  // model.
  draft.target_layer_ids = {1, 3};
  draft.rms_norm_eps = 1e-6f;  // the fused DFlash2 norm and RoPE's
  draft.rope_theta = 1e7f;
  // The presence of this block is what tells the two masked drafts apart: backend 3 is accepted
  // with it and backend 2 without it.
  if (dflash2) draft.dflash2 = DFlash2Config{4, 64, 16, 8};
  return draft;
}

// With one lane, 4096 tokens of context and of capacity are both 64 pages, so the capacity sits
// exactly on its upper limit and one more token is refused.
inline EngineOptions valid_options() {
  EngineOptions options;
  options.max_context = 4096;
  options.max_concurrency = 1;
  options.kv_capacity = {KvCapacityMode::Explicit, 4096, 0};
  options.prefill_chunk = 1024;
  options.context_cache.device_state_slots = 2;
  options.context_cache.max_private_continuations = 4;
  options.context_cache.max_shared_prefixes = 4;
  options.context_cache.max_long_anchors_per_continuation = 2;
  return options;
}

// Mirrors the execution options into the load options, so validation sees matching components
// unless a test passes its own.
inline LoadOptions loaded_for(const EngineOptions& options) {
  return {static_cast<std::uint8_t>(options.purpose), static_cast<std::uint8_t>(options.vision),
          options.speculative_backend, static_cast<std::uint8_t>(options.lm_head_draft)};
}

// Weights with the shapes and format of a (never loaded) model's
// configuration and no storage: what the workspace sizing reads (formats,
// rows, inputs). Dense FFN blocks; an MTP head and a draft head when the
// config has one; the GDN and draft QKV input projections Q8 when the format
// is BF16, as in the generated models.
inline NativeProjectionWeight shape_weight(std::uint64_t rows, std::uint64_t k, QType qtype = QType::BF16) {
  // Both sizes must fit int32, as they are narrowed here. The shape lists the inputs (k) first and
  // the rows second.
  NativeProjectionWeight w;
  w.weight.qtype = qtype;
  w.weight.rows = static_cast<std::int32_t>(rows);
  w.weight.k = static_cast<std::int32_t>(k);
  w.weight.rank = 2;
  w.weight.shape = {static_cast<std::int32_t>(k), static_cast<std::int32_t>(rows), 1, 1};
  w.weight.padded_shape = w.weight.shape;
  w.weight.layout = WeightLayout::Direct;
  return w;
}

inline ModelWeights shape_weights(const LoadedModel& model, QType qtype = QType::BF16) {
  const ModelConfig& config = model.config;
  const TextConfig& text = config.text;
  const std::uint64_t h = text.hidden_size;
  const AttentionConfig attention = text.attention.value_or(AttentionConfig{});
  const GdnConfig gdn = text.gdn.value_or(GdnConfig{});
  // One factor is widened first so that the product is formed in 64 bits. For the tiny model q is
  // 4096 and kv is 512.
  const std::uint64_t q = std::uint64_t{attention.head_dim} * attention.num_attention_heads;
  const std::uint64_t kv = std::uint64_t{attention.head_dim} * attention.num_key_value_heads;
  const std::uint64_t key = std::uint64_t{gdn.linear_key_head_dim} * gdn.linear_num_key_heads;
  const std::uint64_t value = std::uint64_t{gdn.linear_value_head_dim} * gdn.linear_num_value_heads;
  // Throws std::bad_variant_access if the FFN isn't dense.
  const std::uint64_t intermediate = std::get<DenseFfn>(text.ffn).intermediate_size;
  const DenseFfnWeights ffn{shape_weight(2 * intermediate, h, qtype), shape_weight(h, intermediate, qtype)};
  ModelWeights weights;
  // Only the address is kept, so the LoadedModel must outlive the returned weights.
  weights.model = &model;
  weights.output_head = shape_weight(text.vocab_size, h, qtype);
  for (const std::int32_t kind : text.layer_types) {
    TextLayerWeights layer;
    if (kind == kLinearAttention) {
      GdnMixerWeights mixer;
      // The generated models keep it Q8 below FP8 and NVFP4: no fused
      // projection reads a BF16 parent.
      const QType input = qtype == QType::BF16 ? QType::Q8_G32_FP16 : qtype;
      mixer.input_projection = shape_weight(2 * key + 2 * value, h, input);
      // Keeps the default BF16 whatever qtype is asked for.
      mixer.control = shape_weight(2 * gdn.linear_num_value_heads, h);
      mixer.output = shape_weight(h, value, qtype);
      layer.mixer = mixer;
    } else {
      AttentionMixerWeights mixer;
      mixer.input_projection = shape_weight(2 * q + 2 * kv, h, qtype);
      mixer.output = shape_weight(h, q, qtype);
      layer.mixer = mixer;
    }
    layer.ffn = ffn;
    // Appended in layer_types order, so a layer has the same position in both lists.
    weights.layers.push_back(layer);
  }
  if (config.mtp) {
    MtpWeights mtp;
    mtp.input_projection = shape_weight(h, 2 * h, qtype);
    mtp.attention_projection = shape_weight(2 * q + 2 * kv, h, qtype);
    mtp.output = shape_weight(h, q, qtype);
    mtp.ffn = ffn;
    mtp.output_head = weights.output_head;
    weights.mtp = mtp;
  }
  if (config.draft) {
    const DraftConfig& d = *config.draft;
    const std::uint64_t dq = std::uint64_t{d.head_dim} * d.num_attention_heads;
    const std::uint64_t dkv = std::uint64_t{d.head_dim} * d.num_key_value_heads;
    DraftWeights draft;
    draft.feature_projection = shape_weight(h, h * d.target_layer_ids.size(), qtype);
    for (std::uint32_t i = 0; i < d.num_hidden_layers; ++i) {
      DraftLayerWeights layer;
      // Stays Q8 for every qtype, unlike the GDN input projection above, which follows the others
      // except for BF16. With the default draft it has 2048 + 2 x 256 = 2560 rows.
      layer.qkv = shape_weight(dq + 2 * dkv, h, QType::Q8_G32_FP16);
      layer.context_key = shape_weight(dkv, h, qtype);
      layer.context_value = shape_weight(dkv, h, qtype);
      layer.output = shape_weight(h, dq, qtype);
      layer.mlp = DenseFfnWeights{shape_weight(2 * std::uint64_t{d.intermediate_size}, h, qtype),
                                  shape_weight(h, d.intermediate_size, qtype)};
      if (d.dflash2) {
        const DynamicConvWeights conv{Tensor(0, DType::BF16, {static_cast<std::int32_t>(h), 2, 2}),
                                      shape_weight(h / 4, h)};
        layer.attention_conv = conv;
        layer.mlp_conv = conv;
      }
      draft.layers.push_back(layer);
    }
    // The selector goes through a low rank: hidden to rank, then two separate tables from rank to
    // vocabulary, all in the default BF16.
    if (d.dflash2) {
      const std::uint64_t rank = d.dflash2->selector_rank;
      draft.selector = CandidateSelectorWeights{shape_weight(rank, h), shape_weight(text.vocab_size, rank),
                                                shape_weight(text.vocab_size, rank)};
    }
    draft.output_head = weights.output_head;
    weights.draft = draft;
  }
  return weights;
}

}  // namespace drelix::models::qwen3_5::testing
