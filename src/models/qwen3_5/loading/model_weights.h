// Bound model weights: the single record through which the model execution,
// the program and the vision encoder reach the weights, with every parameter
// turned into the operand form its GPU operation takes (native projection
// operands, plain Weights, direct Tensors, sparse-MoE banks). Built once by
// bind_model_weights on the start-up thread after the upload; read-only
// afterwards. Owns no device memory: it points into the LoadedModel, which
// must outlive it.
//
// Failures are std::invalid_argument, prefixed with the layer and parameter
// names of the step that failed ("text/layers/3: text/layers/3/input_norm:
// direct parameter exceeds Tensor rank").
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/tensor.h"
#include "core/weight_view.h"
#include "models/qwen3_5/loading/model_load_plan.h"
#include "models/qwen3_5/loading/native_forms.h"
#include "ops/sparse_moe/sparse_moe_weights.h"

namespace drelix::models::qwen3_5 {

struct AttentionMixerWeights {
  ProjectionNativeForm input_projection;
  Tensor query_norm;
  Tensor key_norm;
  NativeProjectionWeight output;
};

struct GdnMixerWeights {
  ProjectionNativeForm input_projection;
  ProjectionNativeForm control;
  Tensor a_log;
  Tensor dt_bias;
  Tensor convolution;
  Tensor norm;
  NativeProjectionWeight output;
};

struct DenseFfnWeights {
  NativeProjectionWeight gate_up;  // [2N, K], gate rows first
  NativeProjectionWeight down;
};

struct TextLayerWeights {
  Tensor input_norm;
  Tensor post_attention_norm;
  std::variant<AttentionMixerWeights, GdnMixerWeights> mixer;
  std::variant<DenseFfnWeights, ops::SparseMoeWeights> ffn;
  ops::PrefetchWindow prefetch;
};

struct MtpWeights {
  NativeProjectionWeight input_projection;
  Tensor embedding_norm;
  Tensor hidden_norm;
  Tensor input_norm;
  Tensor post_attention_norm;
  Tensor final_norm;
  NativeProjectionWeight attention_projection;
  std::optional<std::array<NativeProjectionWeight, 4>> separate_projections;  // dense variant only
  Tensor query_norm;
  Tensor key_norm;
  NativeProjectionWeight output;
  std::variant<DenseFfnWeights, ops::SparseMoeWeights> ffn;
  NativeProjectionWeight output_head;
};

struct ProposalWeights {
  NativeProjectionWeight head;
  std::optional<Tensor> token_ids;
};

struct NormWeights {
  Tensor weight;
  Tensor bias;
};

struct VisionLayerWeights {
  NormWeights norm1;
  NormWeights norm2;
  NativeProjectionWeight qkv;
  Tensor qkv_bias;
  NativeProjectionWeight output;
  NativeProjectionWeight fc1;
  NativeProjectionWeight fc2;
  Tensor output_bias;
  Tensor fc1_bias;
  Tensor fc2_bias;
};

struct VisionWeights {
  NativeProjectionWeight patch_embedding;
  Tensor patch_embedding_bias;
  Tensor position_embedding;
  std::vector<VisionLayerWeights> layers;
  Tensor merger_norm_weight;
  Tensor merger_norm_bias;
  NativeProjectionWeight merger_fc1;
  NativeProjectionWeight merger_fc2;
  Tensor merger_fc1_bias;
  Tensor merger_fc2_bias;
};

struct DynamicConvWeights {
  Tensor base_kernel;
  NativeProjectionWeight kernel_projection;
};

struct CandidateSelectorWeights {
  NativeProjectionWeight hidden_projection;
  NativeProjectionWeight predecessor_codebook;
  NativeProjectionWeight successor_codebook;
};

struct DraftLayerWeights {
  Tensor input_norm;
  Tensor post_attention_norm;
  NativeProjectionWeight qkv;
  NativeProjectionWeight context_key;
  NativeProjectionWeight context_value;
  Tensor query_norm;
  Tensor key_norm;
  NativeProjectionWeight output;
  DenseFfnWeights mlp;
  std::optional<DynamicConvWeights> attention_conv;
  std::optional<DynamicConvWeights> mlp_conv;
};

struct DraftWeights {
  NativeProjectionWeight feature_projection;
  Tensor context_norm;
  Tensor final_norm;
  std::vector<DraftLayerWeights> layers;
  std::optional<CandidateSelectorWeights> selector;
  NativeProjectionWeight output_head;
};

struct ModelWeights {
  const LoadedModel* model = nullptr;
  Weight token_embedding;
  NativeProjectionWeight output_head;
  Tensor final_norm;
  std::vector<TextLayerWeights> layers;
  std::optional<MtpWeights> mtp;
  std::optional<VisionWeights> vision;
  std::optional<DraftWeights> draft;
  std::optional<ProposalWeights> proposal;
};

// The binding context the component binders share.
struct BindingContext {
  const LoadedModel* model = nullptr;
};

ModelWeights bind_model_weights(const LoadedModel& model);

Tensor bind_direct_tensor(const BindingContext& context, ParameterIndex parameter);
NativeProjectionWeight bind_projection(const BindingContext& context, ParameterIndex parameter);
TextLayerWeights bind_text_layer(const BindingContext& context, const TextBlockDeclarations& block);
std::variant<DenseFfnWeights, ops::SparseMoeWeights> bind_ffn(const BindingContext& context,
                                                              const TextBlockDeclarations& block);
DenseFfnWeights bind_dense_ffn(const BindingContext& context, const DenseMlpDeclarations& mlp);
MtpWeights bind_mtp(const BindingContext& context, const MtpDeclarations& mtp);
VisionWeights bind_vision(const BindingContext& context, const VisionDeclarations& vision);
VisionLayerWeights bind_vision_layer(const BindingContext& context, const VisionLayerDeclarations& layer);
NormWeights bind_norm_pair(const BindingContext& context, ParameterIndex weight, ParameterIndex bias);
// std::nullopt when the three biases are not one contiguous bank.
std::optional<Tensor> bind_vision_qkv_bias(const BindingContext& context, ParameterIndex query,
                                           ParameterIndex key, ParameterIndex value);
DraftWeights bind_draft(const BindingContext& context, const DFlashDeclarations& draft);
DraftLayerWeights bind_draft_layer(const BindingContext& context, const DFlashLayerDeclarations& layer);

// Runs `step`, rethrowing its std::invalid_argument as "<prefix>: <message>".
template <typename Step>
auto with_prefix(const std::string& prefix, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(prefix + ": " + e.what());
  }
}

}  // namespace drelix::models::qwen3_5
