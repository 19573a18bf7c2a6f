/*
 * Parses the text part of the model configuration into typed settings and refuses inconsistent
 * ones. parse_text_config checks the member set first, then picks the dense or MoE variant, counts
 * the layer kinds, and uses those counts to decide which attention and GDN groups must be read.
 * The attention head width feeds parse_text_rope, which derives the rotary width and the axis
 * table. Sizes are checked before tables are built from them.
 */
#include <algorithm>
#include <stdexcept>

#include "artifact/artifact_error.h"
#include "artifact/json_checks.h"
#include "models/qwen3_5/loading/config_parts.h"
#include "models/qwen3_5/loading/config_values.h"

namespace drelix::models::qwen3_5 {

using artifact::ArtifactError;

std::string read_single_architecture(const nlohmann::json& config) {
  const nlohmann::json& architectures = config.at("architectures");
  if (!architectures.is_array() || architectures.size() != 1) {
    throw ArtifactError("architectures must name one implementation");
  }
  return artifact::json_string(architectures[0], "architecture");
}

// Derives the rotary width from the head width and checks the three sections against it. With a
// factor of 0.25 and a head_dim of 256 the width is 64, which makes 32 pairs, so sections of 11,
// 11 and 10 are accepted.
RopeConfig parse_text_rope(const nlohmann::json& rope_parameters, std::uint32_t head_dim) {
  artifact::require_members(rope_parameters, {"rope_theta", "partial_rotary_factor", "mrope_section"}, {},
                            "text RoPE");
  RopeConfig rope;
  rope.rope_theta = read_positive_f32(rope_parameters, "rope_theta");
  rope.partial_rotary_factor = read_positive_f32(rope_parameters, "partial_rotary_factor");
  if (rope.partial_rotary_factor > 1.0f) throw ArtifactError("partial_rotary_factor exceeds one");
  const double product = static_cast<double>(rope.partial_rotary_factor) * static_cast<double>(head_dim);
  rope.rotary_dim = static_cast<std::uint32_t>(product);  // truncation toward zero; product <= head_dim
  // Truncation can give zero for a small factor, and an odd width could not be split into pairs.
  if (rope.rotary_dim == 0 || rope.rotary_dim % 2 != 0) {
    throw ArtifactError("rotary dimension must be positive and even");
  }
  const nlohmann::json& sections = rope_parameters.at("mrope_section");
  if (!sections.is_array() || sections.size() != 3) throw ArtifactError("MRoPE requires three sections");
  // The sum is 64 bits wide so that three large 32-bit sections cannot wrap round to the expected
  // count.
  std::uint64_t sum = 0;
  for (int axis = 0; axis < 3; ++axis) {
    rope.mrope_section[axis] = read_u32_value(sections[axis], "MRoPE section");
    sum += rope.mrope_section[axis];
  }
  const std::uint32_t pairs = rope.rotary_dim / 2;
  if (sum != pairs) throw ArtifactError("MRoPE sections differ from the rotary width");
  // The interleaved layout puts pair j on axis 1 when j mod 3 = 1 and
  // j < 3 * section[1], on axis 2 likewise, otherwise on axis 0. Both checks
  // are made on the counts before the table is built, so a refused config
  // never sizes a table from its own numbers.
  const std::uint64_t limit[3] = {pairs, std::min<std::uint64_t>(pairs, 3ull * rope.mrope_section[1]),
                                  std::min<std::uint64_t>(pairs, 3ull * rope.mrope_section[2])};
  const auto pairs_with_residue = [](std::uint64_t below, std::uint64_t residue) {
    return (below + 2 - residue) / 3;  // j < below with j mod 3 = residue
  };
  // With 32 pairs, sections {10, 11, 11} fail the first test, as only 10 indices below 32 leave
  // remainder 2. Sections {12, 10, 10} pass it, because axis 1 stops at index 30 and axis 0 takes
  // pair 31, but fail the second test, where the full range gives axis 1 11 pairs.
  const std::uint64_t on_axis1 = pairs_with_residue(limit[1], 1), on_axis2 = pairs_with_residue(limit[2], 2);
  if (pairs - on_axis1 - on_axis2 != rope.mrope_section[0] || on_axis1 != rope.mrope_section[1] ||
      on_axis2 != rope.mrope_section[2]) {
    throw ArtifactError("MRoPE sections exceed interleaved axis ranges");
  }
  // The rotary kernels take pair j's position from axis j mod 3 throughout;
  // any other table would be computed differently from what it declares.
  if (on_axis1 != pairs_with_residue(pairs, 1) || on_axis2 != pairs_with_residue(pairs, 2)) {
    throw ArtifactError("MRoPE sections must give the interleaved axis map j mod 3");
  }
  // Comes before the resize, so a table over the limit is refused without being allocated.
  if (pairs * sizeof(rope.axis_table[0]) >= kConfigAllocationLimitBytes) {
    throw ArtifactError("rotary dimension exceeds the configuration allocation limit");
  }
  rope.axis_table.resize(pairs);
  for (std::uint32_t j = 0; j < pairs; ++j) rope.axis_table[j] = static_cast<std::uint8_t>(j % 3);
  return rope;
}

namespace {

AttentionConfig read_attention(const nlohmann::json& config) {
  AttentionConfig attention;
  attention.num_attention_heads = read_positive_u32(config, "num_attention_heads");
  attention.num_key_value_heads = read_positive_u32(config, "num_key_value_heads");
  attention.head_dim = read_positive_u32(config, "head_dim");
  // Both counts were read as positive, so the remainder is well defined.
  if (attention.num_attention_heads % attention.num_key_value_heads != 0) {
    throw ArtifactError("attention query heads must be divisible by KV heads");
  }
  return attention;
}

bool has_any(const nlohmann::json& config, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (config.contains(key)) return true;
  }
  return false;
}

}  // namespace

// Gives code outside this translation unit access to read_attention, which has internal linkage.
AttentionConfig read_attention_members(const nlohmann::json& config) { return read_attention(config); }

TextConfig parse_text_config(const nlohmann::json& config, bool mtp) {
  // The members in the second list depend on the variant and the layer kinds, so their presence is
  // settled further down. This check precedes the plain subscripts below, since subscripting a
  // const JSON object requires the key to exist.
  artifact::require_members(
      config,
      {"architectures", "model_type", "hidden_size", "vocab_size", "num_hidden_layers",
       "max_position_embeddings", "tie_word_embeddings", "rms_norm_eps", "layer_types"},
      {"num_attention_heads", "num_key_value_heads", "head_dim", "rope_parameters", "linear_num_key_heads",
       "linear_key_head_dim", "linear_num_value_heads", "linear_value_head_dim", "linear_conv_kernel_dim",
       "intermediate_size", "num_experts", "num_experts_per_tok", "moe_intermediate_size",
       "shared_expert_intermediate_size"},
      "text config");
  TextConfig text;
  const std::string model_type = artifact::json_string(config["model_type"], "model_type");
  const std::string architecture = read_single_architecture(config);
  // Both names must agree: a dense architecture with the MoE model type is refused just like an
  // unknown name.
  if (architecture == "Qwen3_5ForCausalLM" && model_type == "qwen3_5_text") {
    text.variant = ModelVariant::kDense;
  } else if (architecture == "Qwen3_5MoeForCausalLM" && model_type == "qwen3_5_moe_text") {
    text.variant = ModelVariant::kMoe;
  } else {
    throw std::invalid_argument("unsupported architecture/config pair " + architecture + "/" + model_type);
  }
  text.hidden_size = read_positive_u32(config, "hidden_size");
  text.vocab_size = read_positive_u32(config, "vocab_size");
  text.num_hidden_layers = read_positive_u32(config, "num_hidden_layers");
  text.max_position_embeddings = read_positive_u32(config, "max_position_embeddings");
  text.rms_norm_eps = read_positive_f32(config, "rms_norm_eps");
  if (!config["tie_word_embeddings"].is_boolean()) throw ArtifactError("tie_word_embeddings must be boolean");
  text.tie_word_embeddings = config["tie_word_embeddings"].get<bool>();

  const nlohmann::json& layer_types = config["layer_types"];
  if (!layer_types.is_array() || layer_types.size() != text.num_hidden_layers) {
    throw ArtifactError("layer_types must cover every text block");
  }
  // Each layer also gets its index among layers of its own kind, taken from the running count
  // before it is raised. The order full, linear, linear, full gives 0, 0, 1, 1.
  for (const auto& entry : layer_types) {
    if (entry == "full_attention") {
      text.layer_types.push_back(kFullAttention);
      text.layer_kind_index.push_back(text.full_attention_layers++);
    } else if (entry == "linear_attention") {
      text.layer_types.push_back(kLinearAttention);
      text.layer_kind_index.push_back(text.linear_attention_layers++);
    } else {
      throw ArtifactError("unknown text layer_type");
    }
  }

  // One member of the group is enough to have the whole group read, so a partly filled group is
  // not silently ignored even when no layer uses full attention. An mtp draft needs these settings
  // regardless of the layer list.
  if (text.full_attention_layers > 0 || mtp ||
      has_any(config, {"head_dim", "rope_parameters", "num_attention_heads", "num_key_value_heads"})) {
    text.attention = read_attention(config);
    text.rope = parse_text_rope(config.at("rope_parameters"), text.attention->head_dim);
  }

  // Follows the same rule as attention: a linear layer or any single GDN member causes all five to
  // be read.
  if (text.linear_attention_layers > 0 ||
      has_any(config, {"linear_num_key_heads", "linear_key_head_dim", "linear_num_value_heads",
                       "linear_value_head_dim", "linear_conv_kernel_dim"})) {
    GdnConfig gdn;
    gdn.linear_num_key_heads = read_positive_u32(config, "linear_num_key_heads");
    gdn.linear_key_head_dim = read_positive_u32(config, "linear_key_head_dim");
    gdn.linear_num_value_heads = read_positive_u32(config, "linear_num_value_heads");
    gdn.linear_value_head_dim = read_positive_u32(config, "linear_value_head_dim");
    gdn.linear_conv_kernel_dim = read_positive_u32(config, "linear_conv_kernel_dim");
    if (gdn.linear_num_value_heads % gdn.linear_num_key_heads != 0) {
      throw ArtifactError("GDN value heads must be divisible by key heads");
    }
    (void)gdn.conv_channels();
    text.gdn = gdn;
  }

  // The two FFN forms exclude each other, and members of the wrong form are an error rather than
  // being ignored.
  if (text.variant == ModelVariant::kMoe) {
    if (config.contains("intermediate_size")) throw ArtifactError("MoE config carries Dense FFN width");
    MoeFfn moe;
    moe.num_experts = read_positive_u32(config, "num_experts");
    moe.num_experts_per_tok = read_positive_u32(config, "num_experts_per_tok");
    moe.moe_intermediate_size = read_positive_u32(config, "moe_intermediate_size");
    moe.shared_expert_intermediate_size = read_positive_u32(config, "shared_expert_intermediate_size");
    // Selecting as many experts as exist is allowed; only a larger selection is refused.
    if (moe.num_experts < moe.num_experts_per_tok)
      throw ArtifactError("selected experts exceed expert count");
    text.ffn = moe;
  } else {
    if (has_any(config, {"num_experts", "num_experts_per_tok", "moe_intermediate_size",
                         "shared_expert_intermediate_size"})) {
      throw ArtifactError("Dense config carries MoE fields");
    }
    text.ffn = DenseFfn{read_positive_u32(config, "intermediate_size")};
  }
  return text;
}

}  // namespace drelix::models::qwen3_5
