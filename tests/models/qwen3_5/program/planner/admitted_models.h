// The geometry and format combinations the cuda backend admits, as
// configurations with shape-only weights (formats, rows and columns, no
// storage): what the planner's sizing pass and the operations' admission
// read. Geometry A is 5120 wide (24 query heads over 4 KV heads of 256, 16
// key and 48 value GDN heads of 128, a dense FFN of 17408), geometry B 2048
// wide (16 query heads over 2 KV heads of 256, 16 key and 32 value GDN heads
// of 128, a dense FFN of 6144 or the 256-expert sparse MoE block); both
// with the 248320-row vocabulary, one linear-attention and one
// full-attention layer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "planner_configs.h"

namespace drelix::models::qwen3_5::testing {

struct AdmittedModel {
  std::string name;
  std::unique_ptr<LoadedModel> loaded = std::make_unique<LoadedModel>();
  ModelWeights weights;
  std::uint8_t speculative_backend = 0;  // 0 none, 1 MTP, 2 DFlash, 3 DFlash2
  std::uint32_t max_draft_tokens = 0;
  bool vision = false;
};

// Formats of the matrices of one model.
struct Formats {
  QType attention_input, attention_output, gdn_input, gdn_output, gate_up, down, head;
  bool paired_inputs = false;  // Q4 first parent and Q5 second
};

inline NativeProjectionWeight shaped(QType qtype, std::uint64_t rows, std::uint64_t k,
                                     ActivationPolicy policy = ActivationPolicy::A16Only) {
  NativeProjectionWeight w = shape_weight(rows, k, qtype);
  w.policy = policy;
  return w;
}

inline ProjectionNativeForm input_form(const Formats& f, QType single, std::uint64_t first_rows,
                                       std::uint64_t second_rows, std::uint64_t k) {
  if (!f.paired_inputs) return shaped(single, first_rows + second_rows, k);
  return PairedProjectionWeights{shape_weight(first_rows, k, QType::Q4_G64_FP16).weight,
                                 shape_weight(second_rows, k, QType::Q5_G64_FP16).weight};
}

// The text model of geometry A (`wide`) or B: its matrices in `f`, the
// dense FFN or (`moe`) the sparse MoE block in its banks' formats.
inline void add_text(AdmittedModel& m, const Formats& f, bool wide, bool moe) {
  ModelConfig& config = m.loaded->config;
  const std::uint32_t h = wide ? 5120 : 2048, value_heads = wide ? 48 : 32;
  config.text = text_config(h, 248320, wide ? 24 : 16, wide ? 4 : 2, 16, 128, value_heads, 128, 262144);
  set_layer_types(config.text, {kLinearAttention, kFullAttention});
  config.text.ffn = DenseFfn{wide ? 17408u : 6144u};
  if (moe) {
    config.text.variant = ModelVariant::kMoe;
    config.text.ffn = MoeFfn{256, 8, 512, 512};
  }
  m.loaded->frontend.public_token_count = 248077;  // the tokenizer's domain
  const std::uint64_t q = 256ull * (wide ? 24 : 16), kv = 256ull * (wide ? 4 : 2);
  const std::uint64_t key = 16 * 128, value = 128ull * value_heads;
  const std::uint64_t inter = wide ? 17408 : 6144;
  ModelWeights& w = m.weights;
  w.model = m.loaded.get();
  w.output_head = shaped(f.head, 248320, h);
  std::variant<DenseFfnWeights, ops::SparseMoeWeights> ffn =
      DenseFfnWeights{shaped(f.gate_up, 2 * inter, h), shaped(f.down, h, inter)};
  if (moe) {
    ops::SparseMoeWeights banks;
    banks.router_shared_gate = shape_weight(257, h).weight;
    banks.routed_gate_up = shape_weight(262144, h, QType::Q4_G64_FP16).weight;
    banks.routed_down = shape_weight(524288, 512, QType::Q5_G64_FP16).weight;
    banks.shared_gate_up = shape_weight(1024, h, QType::Q8_G32_FP16).weight;
    banks.shared_down = shape_weight(h, 512, QType::Q8_G32_FP16).weight;
    ffn = banks;
  }
  for (const std::int32_t kind : config.text.layer_types) {
    TextLayerWeights layer;
    if (kind == kLinearAttention) {
      GdnMixerWeights mixer;
      mixer.input_projection = input_form(f, f.gdn_input, 2 * key, 2 * value, h);
      mixer.control = shape_weight(2 * value_heads, h);
      mixer.output = shaped(f.gdn_output, h, value);
      layer.mixer = mixer;
    } else {
      AttentionMixerWeights mixer;
      mixer.input_projection = input_form(f, f.attention_input, 2 * q, 2 * kv, h);
      mixer.output = shaped(f.attention_output, h, q);
      layer.mixer = mixer;
    }
    layer.ffn = ffn;
    w.layers.push_back(layer);
  }
}

// The MTP head of geometry B: Q8 projections, its own MoE block.
inline void add_mtp(AdmittedModel& m) {
  m.loaded->config.mtp = true;
  MtpWeights mtp;
  mtp.input_projection = shaped(QType::Q8_G32_FP16, 2048, 4096);
  mtp.attention_projection = shaped(QType::Q8_G32_FP16, 9216, 2048);
  mtp.output = shaped(QType::Q8_G32_FP16, 2048, 4096);
  mtp.ffn = m.weights.layers[0].ffn;
  mtp.output_head = m.weights.output_head;
  m.weights.mtp = mtp;
  m.speculative_backend = 1;
  m.max_draft_tokens = 5;
}

// A block draft head of five layers of 32 query and 8 KV heads of 128 fed
// by both target layers: DFlash at B (sliding and full layers, Q8, a 6144
// MLP), DFlash2 at A (sliding layers, a 17408 MLP, the dynamic
// convolutions and the candidate selector; its matrices in `layers`).
inline void add_draft(AdmittedModel& m, bool dflash2, QType layers, QType selector = QType::BF16) {
  const std::uint64_t h = m.loaded->config.text.hidden_size;
  const std::uint64_t inter = dflash2 ? 17408 : 6144;
  DraftConfig draft;
  draft.num_attention_heads = 32;
  draft.num_key_value_heads = 8;
  draft.head_dim = 128;
  draft.intermediate_size = static_cast<std::uint32_t>(inter);
  draft.num_hidden_layers = 5;
  draft.max_position_embeddings = 262144;
  draft.rms_norm_eps = 1e-6f;
  draft.rope_theta = 1e7f;
  draft.layer_types = dflash2 ? std::vector<std::int32_t>(5, kDraftSlidingAttention)
                              : std::vector<std::int32_t>{1, 0, 1, 0, 1};
  draft.sliding_window = 2048;
  draft.target_layer_ids = {0, 1};
  draft.mask_token_id = 248077;
  if (dflash2) draft.dflash2 = DFlash2Config{2, 16, 256, 16};
  m.loaded->config.draft = draft;
  DraftWeights w;
  w.feature_projection = shaped(QType::Q8_G32_FP16, h, 2 * h);
  for (int i = 0; i < 5; ++i) {
    DraftLayerWeights layer;
    layer.qkv = shaped(layers, 4096 + 2 * 1024, h);
    layer.context_key = shaped(layers, 1024, h);
    layer.context_value = shaped(layers, 1024, h);
    layer.output = shaped(layers, h, 4096);
    layer.mlp = DenseFfnWeights{shaped(layers, 2 * inter, h), shaped(layers, h, inter)};
    if (dflash2) {
      const QType kernel = layers == QType::NVFP4 ? QType::NVFP4 : QType::BF16;
      const DynamicConvWeights conv{Tensor(0, DType::BF16, {5120, 2, 2}), shaped(kernel, 1280, h)};
      layer.attention_conv = conv;
      layer.mlp_conv = conv;
    }
    w.layers.push_back(layer);
  }
  if (dflash2) {
    w.selector = CandidateSelectorWeights{shaped(selector, 256, h), shaped(QType::BF16, 248320, 256),
                                          shaped(QType::BF16, 248320, 256)};
    w.output_head = shaped(QType::FP8, 248320, h);
  } else {
    w.output_head = m.weights.output_head;
  }
  m.weights.draft = w;
  m.speculative_backend = dflash2 ? 3 : 2;
  m.max_draft_tokens = 15;
}

// The 1152-wide vision encoder (16 heads of 72, an MLP of 4304, one layer)
// in the formats whose tables list its shapes.
inline void add_vision(AdmittedModel& m) {
  const std::uint64_t h = m.loaded->config.text.hidden_size;
  VisionConfig config;
  config.depth = 1;
  config.hidden_size = 1152;
  config.intermediate_size = 4304;
  config.num_heads = 16;
  config.patch_size = 16;
  config.temporal_patch_size = 2;
  config.spatial_merge_size = 2;
  config.num_position_embeddings = 64;
  config.position_grid_side = 8;
  m.loaded->config.vision = config;
  VisionWeights w;
  w.patch_embedding = shaped(QType::Q6_G64_FP16, 1152, 1536);
  VisionLayerWeights layer;
  layer.qkv = shaped(QType::Q4_G64_FP16, 3456, 1152);
  layer.output = shaped(QType::Q5_G64_FP16, 1152, 1152);
  layer.fc1 = shaped(QType::Q4_G64_FP16, 4304, 1152);
  layer.fc2 = shaped(QType::Q5_G64_FP16, 1152, 4304);
  w.layers.push_back(layer);
  w.merger_fc1 = shaped(QType::Q8_G32_FP16, 4608, 4608);
  w.merger_fc2 = shaped(QType::Q8_G32_FP16, h, 4608);
  m.weights.vision = w;
  m.vision = true;
}

inline AdmittedModel admitted(const std::string& name, const Formats& f, bool wide, bool moe = false) {
  AdmittedModel m;
  m.name = name;
  add_text(m, f, wide, moe);
  return m;
}

constexpr QType kNvfp4 = QType::NVFP4, kFp8 = QType::FP8, kQ4 = QType::Q4_G64_FP16, kQ5 = QType::Q5_G64_FP16,
                kQ6 = QType::Q6_G64_FP16, kQ8 = QType::Q8_G32_FP16, kBf16 = QType::BF16;

// Every combination the backend admits.
inline std::vector<AdmittedModel> admitted_models() {
  const Formats a_nvfp4{kNvfp4, kNvfp4, kNvfp4, kNvfp4, kNvfp4, kNvfp4, kQ6};
  const Formats a_fp8{kFp8, kFp8, kFp8, kFp8, kFp8, kFp8, kFp8};
  const Formats a_q4q5{kQ4, kQ4, kQ4, kQ5, kQ4, kQ5, kQ6, true};
  const Formats a_bf16{kBf16, kBf16, kFp8, kFp8, kQ8, kQ8, kQ6};
  const Formats b_q8{kQ8, kQ8, kQ8, kQ8, kQ8, kQ8, kQ6};
  std::vector<AdmittedModel> models;
  models.push_back(admitted("A NVFP4", a_nvfp4, true));
  models.push_back(admitted("A FP8", a_fp8, true));
  models.push_back(admitted("A Q4/Q5", a_q4q5, true));
  models.push_back(admitted("A BF16 attention input", a_bf16, true));
  models.push_back(admitted("B Q8", b_q8, false));
  models.push_back(admitted("B sparse MoE", b_q8, false, true));
  add_mtp(models.emplace_back(admitted("B sparse MoE with MTP", b_q8, false, true)));
  add_draft(models.emplace_back(admitted("B Q8 with DFlash", b_q8, false)), false, kQ8);
  add_draft(models.emplace_back(admitted("A NVFP4 with DFlash2", a_nvfp4, true)), true, kNvfp4);
  add_draft(models.emplace_back(admitted("A NVFP4 with Q8 DFlash2 layers", a_nvfp4, true)), true, kQ8);
  add_vision(models.emplace_back(admitted("B Q8 with vision", b_q8, false)));
  add_vision(models.emplace_back(admitted("A NVFP4 with vision", a_nvfp4, true)));
  return models;
}

}  // namespace drelix::models::qwen3_5::testing
