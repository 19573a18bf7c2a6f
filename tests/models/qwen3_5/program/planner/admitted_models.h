// The geometry and format combinations the cuda backend admits, as
// configurations with weights built by the loader's native-form builders
// from shaped parent objects (formats, rows and columns at fake device
// addresses, no storage): what the planner's sizing pass and the
// operations' admission read, formed as the weight binding forms them.
// Geometry A is 5120 wide (24 query heads over 4 KV heads of 256, 16 key
// and 48 value GDN heads of 128, a dense FFN of 17408), geometry B 2048 wide
// (16 query heads over 2 KV heads of 256, 16 key and 32 value GDN heads of
// 128, a dense FFN of 6144 or the 256-expert sparse MoE block); both with
// the 248320-row vocabulary, one linear-attention and one full-attention
// layer. Build them under the exact shape admission: the builders refuse
// what the backend does not implement.
// The combinations and the native forms they take: admission_walk_test.cc.
#pragma once

#include <array>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "models/qwen3_5/loading/native_forms.h"
#include "planner_configs.h"

namespace drelix::models::qwen3_5::testing {

constexpr QType kNvfp4 = QType::NVFP4, kFp8 = QType::FP8, kQ4 = QType::Q4_G64_FP16, kQ5 = QType::Q5_G64_FP16,
                kQ6 = QType::Q6_G64_FP16, kQ8 = QType::Q8_G32_FP16, kBf16 = QType::BF16;

// Parent objects with their encodings' geometry at disjoint fake device
// addresses, and views of their rows: the builders only check geometry,
// formats and contiguity, and read no memory.
class ShapedParents {
 public:
  const ResidentWeightObject* parent(QType q, std::uint64_t rows, std::uint64_t k) {
    const std::vector<std::uint64_t> shape{rows, k};
    parents_.push_back({WeightEncoding(q, layout_of(q), shape), next_address_, q == kNvfp4 ? 1.0f : 0.0f});
    next_address_ += 1ull << 38;
    return &parents_.back();
  }
  // Rows [row0, row0 + rows) of a parent as one parameter.
  ProjectionInput rows(const ResidentWeightObject* parent, std::uint64_t row0, std::uint64_t rows) {
    const std::uint64_t k = parent->encoding.shape[1];
    views_.push_back({{rows, k}, {{parent, row0 * k, (row0 + rows) * k}}});
    return {&views_.back(), ActivationPolicy::A16Only, std::nullopt};
  }
  ProjectionInput whole(QType q, std::uint64_t rows, std::uint64_t k) {
    return this->rows(parent(q, rows, k), 0, rows);
  }
  // Parameters of the given row counts, one after another on one parent.
  std::vector<ProjectionInput> stacked(QType q, std::uint64_t k, std::initializer_list<std::uint64_t> rows) {
    std::uint64_t total = 0;
    for (const std::uint64_t r : rows) total += r;
    const ResidentWeightObject* p = parent(q, total, k);
    std::vector<ProjectionInput> inputs;
    std::uint64_t row0 = 0;
    for (const std::uint64_t r : rows) {
      inputs.push_back(this->rows(p, row0, r));
      row0 += r;
    }
    return inputs;
  }
  NativeProjectionWeight single(QType q, std::uint64_t rows, std::uint64_t k) {
    return make_native_projection_single(whole(q, rows, k));
  }

 private:
  static WeightLayout layout_of(QType q) {
    switch (q) {
      case kQ4:
      case kQ5:
      case kQ6:
      case kQ8:
        return WeightLayout::RowSplit;
      case kFp8:
        return WeightLayout::RowScale;
      case kNvfp4:
        return WeightLayout::BlockScale;
      default:
        return WeightLayout::Direct;
    }
  }

  std::deque<ResidentWeightObject> parents_;
  std::deque<WeightView> views_;
  std::uint64_t next_address_ = 1ull << 44;
};

struct AdmittedModel {
  std::string name;
  std::unique_ptr<LoadedModel> loaded = std::make_unique<LoadedModel>();
  std::unique_ptr<ShapedParents> parents = std::make_unique<ShapedParents>();
  ModelWeights weights;
  std::uint8_t speculative_backend = 0;  // 0 none, 1 MTP, 2 DFlash, 3 DFlash2
  std::uint32_t max_draft_tokens = 0;
  bool vision = false;
  std::uint8_t kv_dtype = 0;   // 0 BF16, 1 INT8, 2 FP8, 3 NVFP4, 4 K8V4
  bool proposal_head = false;  // --lm-head-draft
  bool scoring = false;        // the causal-scoring plan
};

// Formats of the matrices of one model.
struct Formats {
  QType attention_input, attention_output, gdn_input, gdn_output, gate_up, down, head;
  bool paired_inputs = false;  // Q4 first parent and Q5 second
};

// The routed experts' banks of the sparse MoE block.
struct RoutedBanks {
  QType gate_up = kQ4, down = kQ5;
};

// A shape-only weight, for the operations whose weights no builder forms
// (the draft and vision heads) and for the refusal cases.
inline NativeProjectionWeight shaped(QType qtype, std::uint64_t rows, std::uint64_t k,
                                     ActivationPolicy policy = ActivationPolicy::A16Only) {
  NativeProjectionWeight w = shape_weight(rows, k, qtype);
  w.policy = policy;
  return w;
}

// The attention (query, key, gate, value) or GDN (query, key, value, z)
// input projection of rows first, first, second, second.
inline ProjectionNativeForm input_form(ShapedParents& p, const Formats& f, QType single, std::uint64_t first,
                                       std::uint64_t second, std::uint64_t k, bool attention) {
  if (!f.paired_inputs) {
    const std::vector<ProjectionInput> in = attention ? p.stacked(single, k, {first, second, first, second})
                                                      : p.stacked(single, k, {first, first, second, second});
    return make_input_projection_form(in[0], in[1], in[2], in[3], attention);
  }
  // Attention pairs (query, key) and (gate, value); GDN (query, key) and
  // (value, z).
  const std::vector<ProjectionInput> a =
      attention ? p.stacked(kQ4, k, {first, second}) : p.stacked(kQ4, k, {first, first});
  const std::vector<ProjectionInput> b =
      attention ? p.stacked(kQ5, k, {first, second}) : p.stacked(kQ5, k, {second, second});
  return make_input_projection_form(a[0], a[1], b[0], b[1], attention);
}

inline DenseFfnWeights dense_ffn(ShapedParents& p, QType gate_up, QType down, std::uint64_t h,
                                 std::uint64_t inter) {
  const std::vector<ProjectionInput> gu = p.stacked(gate_up, h, {inter, inter});
  return DenseFfnWeights{make_swiglu_input(gu[0], gu[1]), p.single(down, h, inter)};
}

// The sparse MoE block of geometry B: BF16 router and shared score, the
// routed experts in `banks`, a Q8 shared expert.
inline ops::SparseMoeWeights moe_block(ShapedParents& p, const RoutedBanks& banks) {
  const std::vector<ProjectionInput> router = p.stacked(kBf16, 2048, {256, 1});
  const ResidentWeightObject* gate_up = p.parent(banks.gate_up, 262144, 2048);
  const ResidentWeightObject* down = p.parent(banks.down, 524288, 512);
  std::vector<ProjectionInput> gate_up_inputs, down_inputs;
  for (std::uint64_t e = 0; e < 256; ++e) {
    gate_up_inputs.push_back(p.rows(gate_up, 1024 * e, 512));
    gate_up_inputs.push_back(p.rows(gate_up, 1024 * e + 512, 512));
    down_inputs.push_back(p.rows(down, 2048 * e, 2048));
  }
  const std::vector<ProjectionInput> shared = p.stacked(kQ8, 2048, {512, 512});
  return make_sparse_moe_weights(router[0], router[1], gate_up_inputs, down_inputs, shared[0], shared[1],
                                 p.whole(kQ8, 2048, 512));
}

// The text model of geometry A (`wide`) or B: its matrices in `f`, the
// dense FFN or (`moe`) the sparse MoE block with `banks`; the GDN gating in
// one BF16 parent or (`split_gating`) one per projection.
inline void add_text(AdmittedModel& m, const Formats& f, bool wide, bool moe, RoutedBanks banks = {},
                     bool split_gating = false) {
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
  ShapedParents& p = *m.parents;
  ModelWeights& w = m.weights;
  w.model = m.loaded.get();
  w.output_head = p.single(f.head, 248320, h);
  for (const std::int32_t kind : config.text.layer_types) {
    TextLayerWeights layer;
    if (kind == kLinearAttention) {
      GdnMixerWeights mixer;
      mixer.input_projection = input_form(p, f, f.gdn_input, key, value, h, false);
      if (split_gating) {
        mixer.control = make_gdn_control(p.whole(kBf16, value_heads, h), p.whole(kBf16, value_heads, h));
      } else {
        const std::vector<ProjectionInput> ab = p.stacked(kBf16, h, {value_heads, value_heads});
        mixer.control = make_gdn_control(ab[0], ab[1]);
      }
      mixer.output = p.single(f.gdn_output, h, value);
      layer.mixer = mixer;
    } else {
      AttentionMixerWeights mixer;
      mixer.input_projection = input_form(p, f, f.attention_input, q, kv, h, true);
      mixer.output = p.single(f.attention_output, h, q);
      layer.mixer = mixer;
    }
    if (moe) {
      layer.ffn = moe_block(p, banks);
    } else {
      layer.ffn = dense_ffn(p, f.gate_up, f.down, h, inter);
    }
    w.layers.push_back(layer);
  }
}

// A Q8 MTP head: its input projection, its attention projection in one
// parent (a dense model's also bound as four separate projections), its
// output projection and its FFN (a dense Q8 one, or its own experts in the
// model's first layer's banks), the model's output head as its proposal.
inline void add_mtp(AdmittedModel& m, RoutedBanks banks = {}) {
  const TextConfig& text = m.loaded->config.text;
  const std::uint64_t h = text.hidden_size;
  const std::uint64_t q = 256ull * text.attention->num_attention_heads;
  const std::uint64_t kv = 256ull * text.attention->num_key_value_heads;
  m.loaded->config.mtp = true;
  ShapedParents& p = *m.parents;
  MtpWeights mtp;
  mtp.input_projection = p.single(kQ8, h, 2 * h);
  const std::vector<ProjectionInput> attention = p.stacked(kQ8, h, {q, kv, q, kv});
  mtp.attention_projection = make_native_projection_span(attention);
  const bool dense = text.variant == ModelVariant::kDense;
  if (dense) {
    mtp.separate_projections = std::array<NativeProjectionWeight, 4>{
        make_native_projection_single(attention[0]), make_native_projection_single(attention[1]),
        make_native_projection_single(attention[2]), make_native_projection_single(attention[3])};
  }
  mtp.output = p.single(kQ8, h, q);
  if (dense) {
    mtp.ffn = dense_ffn(p, kQ8, kQ8, h, std::get<DenseFfn>(text.ffn).intermediate_size);
  } else {
    mtp.ffn = moe_block(p, banks);
  }
  mtp.output_head = m.weights.output_head;
  m.weights.mtp = mtp;
  m.speculative_backend = 1;
  m.max_draft_tokens = 5;
}

// The reduced proposal head (--lm-head-draft): Q4 of 131072 rows with its
// row-to-token map.
inline void add_proposal_head(AdmittedModel& m) {
  const std::uint64_t h = m.loaded->config.text.hidden_size;
  ProposalWeights proposal;
  proposal.head = m.parents->single(kQ4, 131072, h);
  proposal.token_ids = Tensor(0, DType::I32, {131072});
  m.weights.proposal = proposal;
  m.weights.mtp->output_head = proposal.head;
  m.proposal_head = true;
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
  ShapedParents& p = *m.parents;
  DraftWeights w;
  w.feature_projection = p.single(kQ8, h, 2 * h);
  for (int i = 0; i < 5; ++i) {
    DraftLayerWeights layer;
    // The context keys and values are the key and value rows of the
    // layer's query/key/value parent.
    const std::vector<ProjectionInput> qkv = p.stacked(layers, h, {4096, 1024, 1024});
    layer.qkv = make_qkv_input_projection(qkv[0], qkv[1], qkv[2]);
    layer.context_key = make_native_projection_single(qkv[1]);
    layer.context_value = make_native_projection_single(qkv[2]);
    layer.output = p.single(layers, h, 4096);
    layer.mlp = dense_ffn(p, layers, layers, h, inter);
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

inline AdmittedModel admitted(const std::string& name, const Formats& f, bool wide, bool moe = false,
                              RoutedBanks banks = {}, bool split_gating = false) {
  AdmittedModel m;
  m.name = name;
  add_text(m, f, wide, moe, banks, split_gating);
  return m;
}

inline const Formats kANvfp4{kNvfp4, kNvfp4, kNvfp4, kNvfp4, kNvfp4, kNvfp4, kQ6};
inline const Formats kAFp8{kFp8, kFp8, kFp8, kFp8, kFp8, kFp8, kFp8};
inline const Formats kAQ4Q5{kQ4, kQ4, kQ4, kQ5, kQ4, kQ5, kQ6, true};
inline const Formats kABf16{kBf16, kBf16, kFp8, kFp8, kQ8, kQ8, kQ6};
inline const Formats kBQ8{kQ8, kQ8, kQ8, kQ8, kQ8, kQ8, kQ6};

inline constexpr const char* kKvNames[] = {"BF16", "INT8", "FP8", "NVFP4", "K8V4"};

// Every combination the backend admits (listed in admission_walk_test.cc).
inline std::vector<AdmittedModel> admitted_models() {
  struct Text {
    const char* name;
    const Formats* formats;
    bool wide;
  };
  const Text a_formats[] = {{"A NVFP4", &kANvfp4, true},
                            {"A FP8", &kAFp8, true},
                            {"A Q4/Q5", &kAQ4Q5, true},
                            {"A BF16 attention input", &kABf16, true}};
  const RoutedBanks q4q5{kQ4, kQ5}, q4q6{kQ4, kQ6}, q8q8{kQ8, kQ8};
  std::vector<AdmittedModel> models;
  for (const Text& t : a_formats) models.push_back(admitted(t.name, *t.formats, true));
  models.push_back(admitted("A NVFP4 with two-parent gating", kANvfp4, true, false, {}, true));
  models.push_back(admitted("B Q8", kBQ8, false));
  models.push_back(admitted("B sparse MoE Q4/Q5", kBQ8, false, true, q4q5));
  models.push_back(admitted("B sparse MoE Q4/Q6", kBQ8, false, true, q4q6));
  models.push_back(admitted("B sparse MoE Q8/Q8", kBQ8, false, true, q8q8));
  // Each KV element type besides BF16, at both geometries and their MTP
  // heads.
  for (std::uint8_t kv = 1; kv <= 4; ++kv) {
    const std::string type = std::string(" KV ") + kKvNames[kv];
    models.emplace_back(admitted("A NVFP4" + type, kANvfp4, true)).kv_dtype = kv;
    models.emplace_back(admitted("B Q8" + type, kBQ8, false)).kv_dtype = kv;
    AdmittedModel& a = models.emplace_back(admitted("A NVFP4 with MTP" + type, kANvfp4, true));
    add_mtp(a);
    a.kv_dtype = kv;
    AdmittedModel& b = models.emplace_back(admitted("B sparse MoE with MTP" + type, kBQ8, false, true));
    add_mtp(b);
    b.kv_dtype = kv;
  }
  for (const Text& t : a_formats)
    add_mtp(models.emplace_back(admitted(t.name + std::string(" with MTP"), *t.formats, true)));
  add_mtp(models.emplace_back(admitted("B sparse MoE with MTP", kBQ8, false, true)));
  {
    AdmittedModel& a = models.emplace_back(admitted("A NVFP4 with MTP and the reduced head", kANvfp4, true));
    add_mtp(a);
    add_proposal_head(a);
    AdmittedModel& b =
        models.emplace_back(admitted("B sparse MoE with MTP and the reduced head", kBQ8, false, true));
    add_mtp(b);
    add_proposal_head(b);
  }
  add_draft(models.emplace_back(admitted("B Q8 with DFlash", kBQ8, false)), false, kQ8);
  add_draft(models.emplace_back(admitted("A NVFP4 with DFlash2", kANvfp4, true)), true, kNvfp4);
  add_draft(models.emplace_back(admitted("A NVFP4 with Q8 DFlash2 layers", kANvfp4, true)), true, kQ8);
  add_vision(models.emplace_back(admitted("B Q8 with vision", kBQ8, false)));
  add_vision(models.emplace_back(admitted("A NVFP4 with vision", kANvfp4, true)));
  models.emplace_back(admitted("A NVFP4 scoring", kANvfp4, true)).scoring = true;
  models.emplace_back(admitted("A Q4/Q5 scoring", kAQ4Q5, true)).scoring = true;
  models.emplace_back(admitted("B sparse MoE scoring", kBQ8, false, true)).scoring = true;
  return models;
}

}  // namespace drelix::models::qwen3_5::testing
