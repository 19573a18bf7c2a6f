/*
 * Turns the vision and draft sections of the configuration into typed records and refuses
 * inconsistent ones with an exception, so no partly filled record is returned. Both parsers check
 * the member names first, then read single values, then test how the values relate to each other.
 * The draft parser needs the finished TextConfig, because target layers, mask token and
 * convolution groups are checked against it. check_kernel_dflash2 is a separate step on a draft
 * whose DFlash2 settings have already been read.
 */
#include <cmath>
#include <set>
#include <string>

#include "artifact/artifact_error.h"
#include "artifact/json_checks.h"
#include "core/shape_admission.h"
#include "models/qwen3_5/loading/config_parts.h"
#include "models/qwen3_5/loading/config_values.h"

namespace drelix::models::qwen3_5 {

using artifact::ArtifactError;

VisionConfig parse_vision_config(const nlohmann::json& config) {
  // Has to run before the subscripts below: on a const nlohmann::json object, operator[] with an
  // absent key is undefined behaviour and not an exception.
  artifact::require_members(
      config,
      {"model_type", "depth", "hidden_size", "intermediate_size", "num_heads", "patch_size",
       "temporal_patch_size", "spatial_merge_size", "num_position_embeddings"},
      {}, "vision config");
  const nlohmann::json& model_type = config["model_type"];
  if (model_type != "qwen3_5_vision" && model_type != "qwen3_5_moe_vision") {
    throw ArtifactError("unknown Vision model_type");
  }
  VisionConfig vision;
  vision.depth = read_positive_u32(config, "depth");
  vision.hidden_size = read_positive_u32(config, "hidden_size");
  vision.intermediate_size = read_positive_u32(config, "intermediate_size");
  vision.num_heads = read_positive_u32(config, "num_heads");
  vision.patch_size = read_positive_u32(config, "patch_size");
  vision.temporal_patch_size = read_positive_u32(config, "temporal_patch_size");
  vision.spatial_merge_size = read_positive_u32(config, "spatial_merge_size");
  vision.num_position_embeddings = read_positive_u32(config, "num_position_embeddings");
  // The cast drops the fraction, and squaring the result later shows whether the count was a
  // perfect square: 2304 gives 48 and passes, 2305 also gives 48 and is refused.
  vision.position_grid_side =
      static_cast<std::uint32_t>(std::sqrt(static_cast<double>(vision.num_position_embeddings)));
  const std::uint64_t side = vision.position_grid_side;
  // num_heads cannot be 0 here, since read_positive_u32 refused that, so the modulo and division
  // are defined. A hidden size of 1152 with 16 heads gives a head width of 72, a multiple of 4;
  // 1080 with 12 heads gives 90 and is refused.
  if (vision.hidden_size % vision.num_heads != 0 || (vision.hidden_size / vision.num_heads) % 4 != 0 ||
      side * side != vision.num_position_embeddings) {
    throw ArtifactError("invalid Vision head or square position geometry");
  }
  (void)vision.patch_width();
  (void)vision.merger_width();
  return vision;
}

DraftConfig parse_draft_config(const nlohmann::json& config, const TextConfig& text, bool dflash2) {
  artifact::require_members(
      config,
      {"architectures", "model_type", "intermediate_size", "num_attention_heads", "num_key_value_heads",
       "head_dim", "num_hidden_layers", "max_position_embeddings", "rms_norm_eps", "rope_parameters",
       "layer_types", "dflash_config"},
      {"sliding_window"}, "draft config");
  const std::string architecture = read_single_architecture(config);
  // The dflash2 flag selects the one accepted architecture name, so a DFlash2 configuration is
  // refused when plain DFlash is requested, and the other way round.
  if (architecture != (dflash2 ? "DFlash2DraftModel" : "DFlashDraftModel") ||
      config["model_type"] != "qwen3") {
    throw ArtifactError("draft architecture/model_type mismatch");
  }
  DraftConfig draft;
  const AttentionConfig attention = read_attention_members(config);
  draft.num_attention_heads = attention.num_attention_heads;
  draft.num_key_value_heads = attention.num_key_value_heads;
  draft.head_dim = attention.head_dim;
  // Rotary position embedding rotates dimensions in pairs, so an odd width would leave one without
  // a partner.
  if (draft.head_dim % 2 != 0) throw ArtifactError("draft head dimension must be even");
  draft.intermediate_size = read_positive_u32(config, "intermediate_size");
  draft.num_hidden_layers = read_positive_u32(config, "num_hidden_layers");
  draft.max_position_embeddings = read_positive_u32(config, "max_position_embeddings");
  draft.rms_norm_eps = read_positive_f32(config, "rms_norm_eps");
  const nlohmann::json& rope = config["rope_parameters"];
  artifact::require_members(rope, {"rope_theta"}, {}, "draft RoPE");
  draft.rope_theta = read_positive_f32(rope, "rope_theta");

  const nlohmann::json& layer_types = config["layer_types"];
  // Each layer needs exactly one entry; the loop below relies on this to give draft.layer_types
  // one element per hidden layer.
  if (!layer_types.is_array() || layer_types.size() != draft.num_hidden_layers) {
    throw ArtifactError("draft layer_types length mismatch");
  }
  bool sliding = false;
  for (const auto& entry : layer_types) {
    if (entry == "full_attention") {
      draft.layer_types.push_back(kDraftFullAttention);
    } else if (entry == "sliding_attention") {
      draft.layer_types.push_back(kDraftSlidingAttention);
      sliding = true;
    } else {
      throw ArtifactError("unknown draft layer_type");
    }
  }
  // The member is optional only while no layer slides. If a layer does and the member is absent,
  // the read itself throws the key-not-found error. A value given without any sliding layer is
  // still read and must be positive.
  if (sliding || config.contains("sliding_window")) {
    draft.sliding_window = read_positive_u32(config, "sliding_window");
  }

  const nlohmann::json& flash = config["dflash_config"];
  if (dflash2) {
    artifact::require_members(flash,
                              {"target_layer_ids", "mask_token_id", "conv_kernel_size", "conv_group_size",
                               "selector_rank", "selector_top_k"},
                              {}, "DFlash2 config");
  } else {
    artifact::require_members(flash, {"target_layer_ids", "mask_token_id"}, {}, "DFlash config");
  }
  const nlohmann::json& targets = flash["target_layer_ids"];
  if (!targets.is_array() || targets.empty()) throw ArtifactError("target_layer_ids must be nonempty");
  std::set<std::uint32_t> seen;
  for (const auto& entry : targets) {
    const std::uint32_t layer = read_u32_value(entry, "target layer index");
    // Refuses indices past the last text layer and repeats: with 32 layers, [1, 3, 3] fails at its
    // third entry and [32] at its first. The set serves only to find repeats; target_layer_ids
    // keeps the order of the configuration.
    if (layer >= text.num_hidden_layers || !seen.insert(layer).second) {
      throw ArtifactError("invalid target layer index");
    }
    draft.target_layer_ids.push_back(static_cast<std::int32_t>(layer));
  }
  draft.mask_token_id = read_u32_value(flash["mask_token_id"], "mask token");
  // Token ids start at 0, so an id equal to vocab_size is already one past the last row.
  if (draft.mask_token_id >= text.vocab_size) throw ArtifactError("mask token exceeds target embedding rows");
  if (dflash2) {
    DFlash2Config settings;
    settings.conv_kernel_size = read_positive_u32(flash, "conv_kernel_size");
    settings.conv_group_size = read_positive_u32(flash, "conv_group_size");
    settings.selector_rank = read_positive_u32(flash, "selector_rank");
    settings.selector_top_k = read_positive_u32(flash, "selector_top_k");
    // Guarantees that the division of hidden width by group size in declare_dflash2_parameters
    // leaves no remainder, for example 5120 / 16 = 320.
    if (text.hidden_size % settings.conv_group_size != 0) {
      throw ArtifactError("DFlash2 conv group does not divide hidden width");
    }
    // Whether this optional holds a value is what later code tests to tell a DFlash2 draft from a
    // plain one.
    draft.dflash2 = settings;
  }
  return draft;
}

void check_kernel_dflash2(const DraftConfig& draft, const TextConfig& text) {
  struct Setting {
    const char* name;
    std::uint32_t value;
    std::uint32_t required;
  };
  // Requires the settings to be present; for a plain DFlash draft this dereference would be
  // undefined.
  const DFlash2Config& s = *draft.dflash2;
  const Setting settings[] = {{"conv_kernel_size", s.conv_kernel_size, 2},
                              {"conv_group_size", s.conv_group_size, 16},
                              {"selector_rank", s.selector_rank, 256},
                              {"selector_top_k", s.selector_top_k, 16},
                              {"hidden_size", text.hidden_size, 5120}};
  for (const Setting& setting : settings) {
    // A mismatch does not throw by itself: the result of the comparison goes to
    // admits_kernel_shape, which decides. Settings are tested in array order and the first refused
    // one is named, so a refused rank of 128 gives "DFlash2 selector_rank must be 256".
    if (!admits_kernel_shape(setting.value == setting.required)) {
      throw ArtifactError(std::string("DFlash2 ") + setting.name + " must be " +
                          std::to_string(setting.required));
    }
  }
}

}  // namespace drelix::models::qwen3_5
