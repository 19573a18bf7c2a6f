// The catalogue of the text backbone's, the proposal head's and the vision
// encoder's parameters.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "artifact/artifact_error.h"
#include "models/qwen3_5/loading/parameter_declarations.h"

namespace drelix::models::qwen3_5 {

using artifact::ArtifactError;

namespace {

using Shape = std::vector<std::uint64_t>;

std::uint64_t u64(std::uint32_t v) { return v; }

const AttentionConfig& attention_of(const TextConfig& text) {
  if (!text.attention) throw std::logic_error("attention layer without attention dimensions");
  return *text.attention;
}

const GdnConfig& gdn_of(const TextConfig& text) {
  if (!text.gdn) throw std::logic_error("linear-attention layer without GDN dimensions");
  return *text.gdn;
}

}  // namespace

std::uint64_t bounded_reserve(const ParameterDeclarationSet& set, std::uint64_t count) {
  return std::min<std::uint64_t>(count, set.session().directory().bindings.size());
}

TextDeclarations declare_text_parameters(ParameterDeclarationSet& set, const ModelConfig& config,
                                         LoadOptions options) {
  const TextConfig& text = config.text;
  const std::uint64_t h = text.hidden_size, v = text.vocab_size;
  TextDeclarations out;
  out.token_embedding = set.declare("text/token_embedding", {v, h}, {}, std::nullopt);
  std::vector<std::string> head_inputs{"text/final_hidden"};
  const bool optimized_proposal = options.purpose == 0 && options.proposal_head == 1;
  if (options.speculative_backend != 0 && !optimized_proposal) {
    head_inputs.push_back(draft_component_name(options.speculative_backend) + "/final_hidden");
  }
  out.output_head = set.declare("text/output_head", {v, h}, std::move(head_inputs), std::nullopt);
  out.final_norm = set.declare_fixed("text/final_norm", {h}, QType::BF16);
  out.layers.reserve(text.layer_types.size());
  for (std::size_t i = 0; i < text.layer_types.size(); ++i) {
    out.layers.push_back(
        declare_text_block(set, text, "text/layers/" + std::to_string(i) + "/", text.layer_types[i]));
  }
  return out;
}

TextBlockDeclarations declare_text_block(ParameterDeclarationSet& set, const TextConfig& text,
                                         const std::string& p, std::int32_t kind) {
  const std::uint64_t h = text.hidden_size;
  TextBlockDeclarations block;
  block.input_norm = set.declare_fixed(p + "input_norm", {h}, QType::BF16);
  block.post_attention_norm = set.declare_fixed(p + "post_attention_norm", {h}, QType::BF16);
  if (kind == kFullAttention) {
    block.mixer.emplace<0>(declare_attention_parameters(set, text, p));
  } else {
    block.mixer.emplace<1>(declare_gdn_parameters(set, text, p));
  }
  if (const auto* dense = std::get_if<DenseFfn>(&text.ffn)) {
    block.ffn.emplace<0>(
        declare_dense_mlp_parameters(set, text.hidden_size, dense->intermediate_size, p, false));
  } else {
    block.ffn.emplace<1>(declare_sparse_moe_parameters(set, text, p));
  }
  return block;
}

AttentionDeclarations declare_attention_parameters(ParameterDeclarationSet& set, const TextConfig& text,
                                                   const std::string& p) {
  const AttentionConfig& a = attention_of(text);
  const std::uint64_t h = text.hidden_size, q = u64(a.num_attention_heads) * a.head_dim,
                      kv = u64(a.num_key_value_heads) * a.head_dim, d = a.head_dim;
  const std::string in = p + "mixer_input";
  AttentionDeclarations out;
  out.query = set.declare(p + "attention/query", {q, h}, {in}, std::nullopt);
  out.key = set.declare(p + "attention/key", {kv, h}, {in}, std::nullopt);
  out.gate = set.declare(p + "attention/gate", {q, h}, {in}, std::nullopt);
  out.value = set.declare(p + "attention/value", {kv, h}, {in}, std::nullopt);
  out.query_norm = set.declare_fixed(p + "attention/query_norm", {d}, QType::BF16);
  out.key_norm = set.declare_fixed(p + "attention/key_norm", {d}, QType::BF16);
  out.output = set.declare(p + "attention/output", {h, q}, {p + "attention/gated_output"}, std::nullopt);
  return out;
}

GdnDeclarations declare_gdn_parameters(ParameterDeclarationSet& set, const TextConfig& text,
                                       const std::string& p) {
  const GdnConfig& g = gdn_of(text);
  const std::uint64_t h = text.hidden_size, k = u64(g.linear_num_key_heads) * g.linear_key_head_dim,
                      v = u64(g.linear_num_value_heads) * g.linear_value_head_dim,
                      hv = g.linear_num_value_heads;
  const std::string in = p + "mixer_input";
  GdnDeclarations out;
  out.query = set.declare(p + "gdn/query", {k, h}, {in}, std::nullopt);
  out.key = set.declare(p + "gdn/key", {k, h}, {in}, std::nullopt);
  out.value = set.declare(p + "gdn/value", {v, h}, {in}, std::nullopt);
  out.z = set.declare(p + "gdn/z", {v, h}, {in}, std::nullopt);
  out.a_projection = set.declare(p + "gdn/a_projection", {hv, h}, {in}, std::nullopt);
  out.b_projection = set.declare(p + "gdn/b_projection", {hv, h}, {in}, std::nullopt);
  out.a_log = set.declare_fixed(p + "gdn/a_log", {hv}, QType::FP32);
  out.dt_bias = set.declare_fixed(p + "gdn/dt_bias", {hv}, QType::FP32);
  out.convolution =
      set.declare_fixed(p + "gdn/convolution", {g.linear_conv_kernel_dim, g.conv_channels()}, QType::BF16);
  out.norm = set.declare_fixed(p + "gdn/norm", {g.linear_value_head_dim}, QType::BF16);
  out.output = set.declare(p + "gdn/output", {h, v}, {p + "gdn/gated_output"}, std::nullopt);
  return out;
}

DenseMlpDeclarations declare_dense_mlp_parameters(ParameterDeclarationSet& set, std::uint32_t hidden,
                                                  std::uint32_t intermediate, const std::string& p,
                                                  bool draft_naming) {
  const std::string block_input = p + (draft_naming ? "mlp_input" : "ffn_input");
  const std::string product_input = p + (draft_naming ? "mlp_product" : "mlp/product");
  DenseMlpDeclarations out;
  out.gate = set.declare(p + "mlp/gate", {intermediate, hidden}, {block_input}, std::nullopt);
  out.up = set.declare(p + "mlp/up", {intermediate, hidden}, {block_input}, std::nullopt);
  out.down = set.declare(p + "mlp/down", {hidden, intermediate}, {product_input}, std::nullopt);
  return out;
}

SparseMoeDeclarations declare_sparse_moe_parameters(ParameterDeclarationSet& set, const TextConfig& text,
                                                    const std::string& p) {
  const MoeFfn& moe = std::get<MoeFfn>(text.ffn);
  const std::uint64_t h = text.hidden_size, im = moe.moe_intermediate_size,
                      is = moe.shared_expert_intermediate_size;
  const std::string m = p + "moe/", in = p + "ffn_input";
  SparseMoeDeclarations out;
  out.router = set.declare(m + "router", {moe.num_experts, h}, {in}, std::nullopt);
  out.shared_score = set.declare(m + "shared_score", {1, h}, {in}, std::nullopt);
  for (std::uint32_t e = 0; e < moe.num_experts; ++e) {
    const std::string x = m + "experts/" + std::to_string(e) + "/";
    ExpertDeclarations expert;
    expert.gate = set.declare(x + "gate", {im, h}, {in}, std::nullopt);
    expert.up = set.declare(x + "up", {im, h}, {in}, std::nullopt);
    expert.down = set.declare(x + "down", {h, im}, {x + "product"}, std::nullopt);
    if (e == 0) out.experts.reserve(bounded_reserve(set, moe.num_experts));
    out.experts.push_back(expert);
  }
  out.shared_gate = set.declare(m + "shared/gate", {is, h}, {in}, std::nullopt);
  out.shared_up = set.declare(m + "shared/up", {is, h}, {in}, std::nullopt);
  out.shared_down = set.declare(m + "shared/down", {h, is}, {m + "shared/product"}, std::nullopt);
  return out;
}

ProposalHeadDeclarations declare_proposal_head(ParameterDeclarationSet& set,
                                               const artifact::Proposal& proposal, const ModelConfig& config,
                                               LoadOptions options, std::uint32_t public_tokens) {
  const bool indexed = proposal.domain == artifact::ProposalDomain::kIndexed;
  const std::uint64_t rows = indexed ? proposal.rows : config.text.vocab_size;
  if (rows > 0xFFFFFFFFull || (indexed && rows > public_tokens)) {
    throw ArtifactError("proposal rows exceed the output domain");
  }
  ProposalHeadDeclarations out;
  out.rows = static_cast<std::uint32_t>(rows);
  out.head = set.declare("proposal/head", {rows, config.text.hidden_size},
                         {draft_component_name(options.speculative_backend) + "/final_hidden"}, std::nullopt);
  if (indexed) {
    out.token_ids = set.declare_fixed("proposal/token_ids", {rows}, QType::INT32);
    const artifact::Binding binding{set.declarations().back().binding.whole_object,
                                    set.declarations().back().binding.parts,
                                    set.declarations().back().binding.logical_elements};
    std::vector<std::int32_t> ids = set.session().owning_host_values(binding, QType::INT32).as_int32();
    std::set<std::int32_t> seen;
    for (const std::int32_t id : ids) {
      if (id < 0 || static_cast<std::uint64_t>(id) >= public_tokens || !seen.insert(id).second) {
        throw ArtifactError("proposal token IDs must be unique and in the public domain");
      }
    }
    out.token_id_values = std::move(ids);
  }
  return out;
}

VisionDeclarations declare_vision_parameters(ParameterDeclarationSet& set, const VisionConfig& vision,
                                             const ModelConfig& config) {
  const std::uint64_t hw = vision.hidden_size, iw = vision.intermediate_size, pw = vision.patch_width(),
                      g = vision.num_position_embeddings, m = vision.merger_width(),
                      h = config.text.hidden_size;
  const auto bf16 = [&](const std::string& name, Shape shape) {
    return set.declare_fixed(name, std::move(shape), QType::BF16);
  };
  const auto any = [&](const std::string& name, Shape shape, const std::string& input) {
    return set.declare(name, std::move(shape), {input}, std::nullopt);
  };
  VisionDeclarations out;
  out.patch_embedding = any("vision/patch_embedding", {hw, pw}, "vision/patch_input");
  out.patch_embedding_bias = bf16("vision/patch_embedding_bias", {hw});
  out.position_embedding = bf16("vision/position_embedding", {g, hw});
  for (std::uint32_t i = 0; i < vision.depth; ++i) {
    const std::string q = "vision/layers/" + std::to_string(i) + "/";
    VisionLayerDeclarations l;
    l.norm1_weight = bf16(q + "norm1_weight", {hw});
    l.norm1_bias = bf16(q + "norm1_bias", {hw});
    l.norm2_weight = bf16(q + "norm2_weight", {hw});
    l.norm2_bias = bf16(q + "norm2_bias", {hw});
    l.query = any(q + "attention/query", {hw, hw}, q + "attention_input");
    l.key = any(q + "attention/key", {hw, hw}, q + "attention_input");
    l.value = any(q + "attention/value", {hw, hw}, q + "attention_input");
    l.query_bias = bf16(q + "attention/query_bias", {hw});
    l.key_bias = bf16(q + "attention/key_bias", {hw});
    l.value_bias = bf16(q + "attention/value_bias", {hw});
    l.output = any(q + "attention/output", {hw, hw}, q + "attention_output");
    l.output_bias = bf16(q + "attention/output_bias", {hw});
    l.fc1 = any(q + "mlp/fc1", {iw, hw}, q + "mlp_input");
    l.fc1_bias = bf16(q + "mlp/fc1_bias", {iw});
    l.fc2 = any(q + "mlp/fc2", {hw, iw}, q + "mlp_activation");
    l.fc2_bias = bf16(q + "mlp/fc2_bias", {hw});
    if (i == 0) out.layers.reserve(bounded_reserve(set, vision.depth));
    out.layers.push_back(l);
  }
  out.merger_norm_weight = bf16("vision/merger/norm_weight", {hw});
  out.merger_norm_bias = bf16("vision/merger/norm_bias", {hw});
  out.merger_fc1 = any("vision/merger/fc1", {m, m}, "vision/merger/input");
  out.merger_fc1_bias = bf16("vision/merger/fc1_bias", {m});
  out.merger_fc2 = any("vision/merger/fc2", {h, m}, "vision/merger/activation");
  out.merger_fc2_bias = bf16("vision/merger/fc2_bias", {h});
  return out;
}

}  // namespace drelix::models::qwen3_5
