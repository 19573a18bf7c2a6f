// Binding of the text backbone, the MTP head and the proposal head.
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/loading/model_weights.h"

namespace drelix::models::qwen3_5 {
namespace {

const MaterializedParameter& parameter(const BindingContext& context, ParameterIndex index) {
  return context.model->parameters.at(index);
}

ProjectionInput input(const BindingContext& context, ParameterIndex index) {
  return context.model->weight_input(index);
}

// The bytes of the first weight the mixer's input projection reads, which the
// previous layer's MoE prefetches into L2.
ops::PrefetchWindow prefetch_window(const BindingContext& context, const ProjectionNativeForm& projection,
                                    ParameterIndex query) {
  const Weight& first =
      projection.index() == 0 ? std::get<0>(projection).weight : std::get<1>(projection).first;
  const WeightRegion& region = parameter(context, query).view.regions.front();
  const WeightEncoding& encoding = region.parent->encoding;
  const std::uint64_t row_bytes = encoding.layout == WeightLayout::Direct
                                      ? 2ull * static_cast<std::uint64_t>(first.k)
                                      : encoding.low_row_bytes;
  return {first.qdata, static_cast<std::uint64_t>(first.rows) * row_bytes};
}

}  // namespace

Tensor bind_direct_tensor(const BindingContext& context, ParameterIndex index) {
  const MaterializedParameter& p = parameter(context, index);
  return with_prefix(p.name, [&] {
    const std::vector<std::uint64_t>& shape = p.view.shape;
    if (shape.size() > 4) throw std::invalid_argument("direct parameter exceeds Tensor rank");
    std::int32_t extents[4] = {1, 1, 1, 1};
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("direct parameter exceeds Tensor extent");
      }
      extents[shape.size() - 1 - i] = static_cast<std::int32_t>(shape[i]);
    }
    return make_direct_tensor(p.view, extents);
  });
}

NativeProjectionWeight bind_projection(const BindingContext& context, ParameterIndex index) {
  return make_native_projection_single(input(context, index));
}

DenseFfnWeights bind_dense_ffn(const BindingContext& context, const DenseMlpDeclarations& mlp) {
  DenseFfnWeights out;
  const ProjectionInput gate = input(context, mlp.gate), up = input(context, mlp.up);
  out.gate_up = with_prefix(parameter(context, mlp.gate).name, [&] { return make_swiglu_input(gate, up); });
  out.down = bind_projection(context, mlp.down);
  return out;
}

std::variant<DenseFfnWeights, ops::SparseMoeWeights> bind_ffn(const BindingContext& context,
                                                              const TextBlockDeclarations& block) {
  if (block.ffn.index() == 0) return bind_dense_ffn(context, std::get<0>(block.ffn));
  const SparseMoeDeclarations& moe = std::get<1>(block.ffn);
  const auto* config = std::get_if<MoeFfn>(&context.model->config.text.ffn);
  if (config == nullptr || config->num_experts_per_tok != 8) {
    throw std::invalid_argument("SparseMoe implements top-8 routing");
  }
  std::vector<ProjectionInput> gate_up, down;
  gate_up.reserve(2 * moe.experts.size());
  down.reserve(moe.experts.size());
  for (const ExpertDeclarations& expert : moe.experts) {
    gate_up.push_back(input(context, expert.gate));
    gate_up.push_back(input(context, expert.up));
  }
  for (const ExpertDeclarations& expert : moe.experts) down.push_back(input(context, expert.down));
  const ProjectionInput router = input(context, moe.router), score = input(context, moe.shared_score),
                        shared_gate = input(context, moe.shared_gate),
                        shared_up = input(context, moe.shared_up),
                        shared_down = input(context, moe.shared_down);
  return with_prefix(parameter(context, moe.router).name, [&] {
    return make_sparse_moe_weights(router, score, gate_up, down, shared_gate, shared_up, shared_down);
  });
}

TextLayerWeights bind_text_layer(const BindingContext& context, const TextBlockDeclarations& block) {
  TextLayerWeights out;
  out.input_norm = bind_direct_tensor(context, block.input_norm);
  out.post_attention_norm = bind_direct_tensor(context, block.post_attention_norm);
  out.ffn = bind_ffn(context, block);
  if (block.mixer.index() == 0) {
    const AttentionDeclarations& a = std::get<0>(block.mixer);
    AttentionMixerWeights mixer;
    mixer.input_projection = make_attention_input_projection(input(context, a.query), input(context, a.key),
                                                             input(context, a.gate), input(context, a.value));
    mixer.query_norm = bind_direct_tensor(context, a.query_norm);
    mixer.key_norm = bind_direct_tensor(context, a.key_norm);
    mixer.output = bind_projection(context, a.output);
    out.prefetch = prefetch_window(context, mixer.input_projection, a.query);
    out.mixer = std::move(mixer);
  } else {
    const GdnDeclarations& g = std::get<1>(block.mixer);
    GdnMixerWeights mixer;
    mixer.input_projection = make_gdn_input_projection(input(context, g.query), input(context, g.key),
                                                       input(context, g.value), input(context, g.z));
    mixer.control = make_gdn_control(input(context, g.a_projection), input(context, g.b_projection));
    mixer.a_log = bind_direct_tensor(context, g.a_log);
    mixer.dt_bias = bind_direct_tensor(context, g.dt_bias);
    mixer.convolution = bind_direct_tensor(context, g.convolution);
    mixer.norm = bind_direct_tensor(context, g.norm);
    mixer.output = bind_projection(context, g.output);
    out.prefetch = prefetch_window(context, mixer.input_projection, g.query);
    out.mixer = std::move(mixer);
  }
  return out;
}

MtpWeights bind_mtp(const BindingContext& context, const MtpDeclarations& mtp) {
  const TextBlockDeclarations& block = mtp.layer;
  const AttentionDeclarations& a = std::get<0>(block.mixer);
  const std::array<ProjectionInput, 4> qkgv{input(context, a.query), input(context, a.key),
                                            input(context, a.gate), input(context, a.value)};
  MtpWeights out;
  out.input_projection = bind_projection(context, mtp.input_projection);
  out.embedding_norm = bind_direct_tensor(context, mtp.embedding_norm);
  out.hidden_norm = bind_direct_tensor(context, mtp.hidden_norm);
  out.input_norm = bind_direct_tensor(context, block.input_norm);
  out.post_attention_norm = bind_direct_tensor(context, block.post_attention_norm);
  out.final_norm = bind_direct_tensor(context, mtp.final_norm);
  out.attention_projection = make_native_projection_span(qkgv);
  if (context.model->config.text.variant == ModelVariant::kDense) {
    out.separate_projections = std::array<NativeProjectionWeight, 4>{
        make_native_projection_single(qkgv[0]), make_native_projection_single(qkgv[1]),
        make_native_projection_single(qkgv[2]), make_native_projection_single(qkgv[3])};
  }
  out.query_norm = bind_direct_tensor(context, a.query_norm);
  out.key_norm = bind_direct_tensor(context, a.key_norm);
  out.output = bind_projection(context, a.output);
  out.ffn = bind_ffn(context, block);
  out.output_head = with_prefix(parameter(context, mtp.final_hidden_use.parameter).name, [&] {
    return make_native_projection_single(context.model->weight_input(mtp.final_hidden_use));
  });
  return out;
}

ModelWeights bind_model_weights(const LoadedModel& model) {
  const BindingContext context{&model};
  const TextDeclarations& text = model.text;
  ModelWeights out;
  out.model = &model;
  out.token_embedding = make_native_weight(parameter(context, text.token_embedding).view, 0.0f);
  out.output_head = with_prefix(parameter(context, text.final_hidden_use.parameter).name, [&] {
    return make_native_projection_single(model.weight_input(text.final_hidden_use));
  });
  out.final_norm = bind_direct_tensor(context, text.final_norm);
  out.layers.reserve(text.layers.size());
  for (std::size_t i = 0; i < text.layers.size(); ++i) {
    out.layers.push_back(with_prefix("text/layers/" + std::to_string(i),
                                     [&] { return bind_text_layer(context, text.layers[i]); }));
  }
  if (model.mtp) out.mtp = with_prefix("mtp", [&] { return bind_mtp(context, *model.mtp); });
  if (model.vision) out.vision = with_prefix("vision", [&] { return bind_vision(context, *model.vision); });
  if (model.draft) out.draft = bind_draft(context, *model.draft);
  if (model.proposal) {
    ProposalWeights proposal;
    proposal.head = bind_projection(context, model.proposal->head);
    if (model.proposal->token_ids)
      proposal.token_ids = bind_direct_tensor(context, *model.proposal->token_ids);
    out.proposal = std::move(proposal);
  }
  return out;
}

}  // namespace drelix::models::qwen3_5
