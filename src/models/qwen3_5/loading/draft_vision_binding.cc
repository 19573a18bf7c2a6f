// Binding of the DFlash / DFlash2 draft head and the vision encoder.
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/loading/model_weights.h"

namespace drelix::models::qwen3_5 {
namespace {

// Returns a reference into the model, not a copy, so an address taken from the result stays
// meaningful after the calling function returns.
const MaterializedParameter& parameter(const BindingContext& context, ParameterIndex index) {
  return context.model->parameters.at(index);
}

ProjectionInput input(const BindingContext& context, ParameterIndex index) {
  return context.model->weight_input(index);
}

// A codebook is read without a Use: A16Only with divisor 1.0.
NativeProjectionWeight bind_codebook(const BindingContext& context, ParameterIndex index) {
  const MaterializedParameter& p = parameter(context, index);
  return with_prefix(p.name, [&] {
    // The input stores the address of the view, which works because p refers to the model's own
    // entry and not to a local copy.
    return make_native_projection_single(ProjectionInput{&p.view, ActivationPolicy::A16Only, 1.0f});
  });
}

// Follows the declarations: base_kernel was declared with a fixed BF16 type and is bound as a
// direct tensor, while kernel_projection was declared without one and is bound as a projection.
// The draft's norms and projections keep the same pairing.
DynamicConvWeights bind_dynamic_conv(const BindingContext& context, const DynamicConvDeclarations& conv) {
  DynamicConvWeights out;
  out.base_kernel = bind_direct_tensor(context, conv.base_kernel);
  out.kernel_projection = bind_projection(context, conv.kernel_projection);
  return out;
}

}  // namespace

NormWeights bind_norm_pair(const BindingContext& context, ParameterIndex weight, ParameterIndex bias) {
  NormWeights out;
  out.weight = bind_direct_tensor(context, weight);
  out.bias = bind_direct_tensor(context, bias);
  return out;
}

// Joins the three biases into one tensor without copying them together, which is possible only if
// their regions lie back to back in the same parent. Query at [0, 1024), key at [1024, 2048) and
// value at [2048, 3072) give one tensor of 3072 elements; if the key began at 1100 the result
// would be nullopt.
std::optional<Tensor> bind_vision_qkv_bias(const BindingContext& context, ParameterIndex query,
                                           ParameterIndex key, ParameterIndex value) {
  WeightView bank;
  std::uint64_t total = 0;
  // The order matters: it must match the query, key, value order of the projection span in
  // bind_vision_layer, or the bias parts would be added to the wrong outputs.
  for (const ParameterIndex index : {query, key, value}) {
    const WeightView& view = parameter(context, index).view;
    total += weight_element_count(view.shape);
    for (const WeightRegion& region : view.regions) {
      // Compares each region with the last one accepted, so gaps inside a single parameter are
      // found as well as gaps between parameters. The very first region has nothing to join and is
      // always taken.
      if (!bank.regions.empty() && (region.parent != bank.regions.back().parent ||
                                    region.begin_element != bank.regions.back().end_element)) {
        return std::nullopt;
      }
      bank.regions.push_back(region);
    }
  }
  // Must come before the narrowing cast below, which would otherwise yield a wrong extent for a
  // total above the 32-bit signed maximum.
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("Vision bias exceeds Tensor extent");
  }
  bank.shape = {total};
  const std::int32_t extents[1] = {static_cast<std::int32_t>(total)};
  return make_direct_tensor(bank, extents);
}

VisionLayerWeights bind_vision_layer(const BindingContext& context, const VisionLayerDeclarations& layer) {
  const std::array<ProjectionInput, 3> qkv{input(context, layer.query), input(context, layer.key),
                                           input(context, layer.value)};
  std::optional<Tensor> bias =
      bind_vision_qkv_bias(context, layer.query_bias, layer.key_bias, layer.value_bias);
  // There is no fallback to three separate biases: nullopt, which means the regions are not
  // adjacent, ends the binding here before the layer's other weights are bound.
  if (!bias) throw std::invalid_argument("Vision QKV bias: this fixed call requires a contiguous bias bank");
  VisionLayerWeights out;
  out.qkv_bias = *bias;
  out.norm1 = bind_norm_pair(context, layer.norm1_weight, layer.norm1_bias);
  out.norm2 = bind_norm_pair(context, layer.norm2_weight, layer.norm2_bias);
  // One projection built from all three inputs, paired with the single joined bias above.
  out.qkv = make_native_projection_span(qkv);
  out.output = bind_projection(context, layer.output);
  out.fc1 = bind_projection(context, layer.fc1);
  out.fc2 = bind_projection(context, layer.fc2);
  out.output_bias = bind_direct_tensor(context, layer.output_bias);
  out.fc1_bias = bind_direct_tensor(context, layer.fc1_bias);
  out.fc2_bias = bind_direct_tensor(context, layer.fc2_bias);
  return out;
}

VisionWeights bind_vision(const BindingContext& context, const VisionDeclarations& vision) {
  VisionWeights out;
  out.patch_embedding = bind_projection(context, vision.patch_embedding);
  out.patch_embedding_bias = bind_direct_tensor(context, vision.patch_embedding_bias);
  out.position_embedding = bind_direct_tensor(context, vision.position_embedding);
  out.layers.reserve(vision.layers.size());
  for (std::size_t i = 0; i < vision.layers.size(); ++i) {
    // The layer number goes into the prefix, for example "vision/layers/3", and the push order
    // keeps out.layers[i] matched to vision.layers[i].
    out.layers.push_back(with_prefix("vision/layers/" + std::to_string(i),
                                     [&] { return bind_vision_layer(context, vision.layers[i]); }));
  }
  out.merger_norm_weight = bind_direct_tensor(context, vision.merger_norm_weight);
  out.merger_norm_bias = bind_direct_tensor(context, vision.merger_norm_bias);
  out.merger_fc1 = bind_projection(context, vision.merger_fc1);
  out.merger_fc2 = bind_projection(context, vision.merger_fc2);
  out.merger_fc1_bias = bind_direct_tensor(context, vision.merger_fc1_bias);
  out.merger_fc2_bias = bind_direct_tensor(context, vision.merger_fc2_bias);
  return out;
}

DraftLayerWeights bind_draft_layer(const BindingContext& context, const DFlashLayerDeclarations& layer) {
  DraftLayerWeights out;
  out.input_norm = bind_direct_tensor(context, layer.input_norm);
  out.post_attention_norm = bind_direct_tensor(context, layer.post_attention_norm);
  // Query, key and value are combined because they were declared on the same input. The context
  // key and value read a different input, so each stays a projection of its own.
  out.qkv = make_qkv_input_projection(input(context, layer.query), input(context, layer.key),
                                      input(context, layer.value));
  out.context_key = bind_projection(context, layer.context_key);
  out.context_value = bind_projection(context, layer.context_value);
  out.query_norm = bind_direct_tensor(context, layer.query_norm);
  out.key_norm = bind_direct_tensor(context, layer.key_norm);
  out.output = bind_projection(context, layer.output);
  out.mlp = bind_dense_ffn(context, layer.mlp);
  // The convolutions are present only when declare_dflash2_parameters filled them in; for a plain
  // DFlash draft both members stay empty.
  if (layer.attention_conv) out.attention_conv = bind_dynamic_conv(context, *layer.attention_conv);
  if (layer.mlp_conv) out.mlp_conv = bind_dynamic_conv(context, *layer.mlp_conv);
  return out;
}

DraftWeights bind_draft(const BindingContext& context, const DFlashDeclarations& draft) {
  // Depends on the configured speculative backend and serves here only to build the layer
  // prefixes.
  const std::string component = draft_component_name(context.model->options.speculative_backend);
  DraftWeights out;
  out.feature_projection = bind_projection(context, draft.feature_projection);
  out.context_norm = bind_direct_tensor(context, draft.context_norm);
  out.final_norm = bind_direct_tensor(context, draft.final_norm);
  // Bound through final_hidden_use and not through the draft.output_head index, so that record
  // must have been filled before binding starts. Its parameter index also supplies the name used
  // as the prefix.
  out.output_head = with_prefix(parameter(context, draft.final_hidden_use.parameter).name, [&] {
    return make_native_projection_single(context.model->weight_input(draft.final_hidden_use));
  });
  out.layers.reserve(draft.layers.size());
  for (std::size_t i = 0; i < draft.layers.size(); ++i) {
    out.layers.push_back(with_prefix(component + "/layers/" + std::to_string(i),
                                     [&] { return bind_draft_layer(context, draft.layers[i]); }));
  }
  // The selector exists only for DFlash2 declarations. Its hidden projection has a declared input
  // and binds like the others, whereas the codebooks need bind_codebook.
  if (draft.selector) {
    CandidateSelectorWeights selector;
    selector.hidden_projection = bind_projection(context, draft.selector->hidden_projection);
    selector.predecessor_codebook = bind_codebook(context, draft.selector->predecessor_codebook);
    selector.successor_codebook = bind_codebook(context, draft.selector->successor_codebook);
    out.selector = std::move(selector);
  }
  return out;
}

}  // namespace drelix::models::qwen3_5
