/*
 * Turns the load options and the directory's component configs into one ModelConfig.
 * parse_model_config is a thin wrapper over parse_unprefixed that gives failures one type and one
 * prefix. The options are checked before a component is read, and the text config is parsed first
 * because the MTP and draft steps are judged against it. The width helpers derive 64-bit sizes
 * from the 32-bit fields.
 */
#include "models/qwen3_5/loading/model_config.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "artifact/artifact_error.h"
#include "artifact/directory.h"
#include "artifact/json_checks.h"
#include "models/qwen3_5/loading/config_parts.h"

namespace drelix::models::qwen3_5 {

using artifact::ArtifactError;

std::string_view architecture_name(ModelVariant variant) {
  switch (variant) {
    case ModelVariant::kDense:
      return "Qwen3_5ForCausalLM";
    case ModelVariant::kMoe:
      return "Qwen3_5MoeForCausalLM";
  }
  return {};
}

std::uint64_t GdnConfig::conv_channels() const {
  const std::uint64_t keys = artifact::checked_mul(
      artifact::checked_mul(2, linear_num_key_heads, "GDN key width"), linear_key_head_dim, "GDN key width");
  // Needs no checked multiply: two 32-bit factors cannot overflow 64 bits, while the doubled key
  // product above can. With 16 heads of 128 on both sides the keys give 4096, the values 2048 and
  // the sum 6144.
  const std::uint64_t values = std::uint64_t{linear_num_value_heads} * linear_value_head_dim;
  return artifact::checked_add(keys, values, "GDN convolution channels");
}

std::uint64_t VisionConfig::patch_width() const {
  const std::uint64_t channels = artifact::checked_mul(3, temporal_patch_size, "patch channels");
  // For patch size 16 and temporal size 2 this is 256, times 6 channels, so 1536.
  const std::uint64_t area = std::uint64_t{patch_size} * patch_size;
  return artifact::checked_mul(channels, area, "patch width");
}

std::uint64_t VisionConfig::merger_width() const {
  const std::uint64_t area = std::uint64_t{spatial_merge_size} * spatial_merge_size;
  return artifact::checked_mul(area, hidden_size, "merger width");
}

namespace {

// The component's config after checking that it targets the text backbone.
const nlohmann::json& targeted_config(const artifact::Directory& directory, const std::string& id) {
  const artifact::Component& component = directory.component(id);
  // A component with no target at all is refused like one with a different target.
  if (!component.target || *component.target != "text") throw ArtifactError(id + ": target must be text");
  return *component.config;
}

ModelConfig parse_unprefixed(const artifact::Directory& directory, LoadOptions options) {
  // Scoring refuses vision and speculative backends, but proposal_head is not part of this test.
  if (options.purpose == 1) {
    if (options.vision != 0 || options.speculative_backend != 0) {
      throw ArtifactError("CausalScoring loads the Text backbone only");
    }
  } else if (options.purpose != 0) {
    throw ArtifactError("unknown loading purpose");
  }
  if (options.speculative_backend > 3) throw ArtifactError("unknown speculative backend");
  if (options.proposal_head > 1) throw ArtifactError("unknown proposal head selection");

  ModelConfig config;
  // Set before the text config is parsed, since that parser takes the flag.
  config.mtp = options.speculative_backend == 1;
  config.text = parse_text_config(*directory.component("text").config, config.mtp);
  if (options.vision != 0) config.vision = parse_vision_config(targeted_config(directory, "vision"));
  if (config.mtp) {
    const nlohmann::json& mtp = targeted_config(directory, "mtp");
    artifact::require_members(mtp, {"architectures"}, {}, "MTP config");
    const std::string architecture = read_single_architecture(mtp);
    // The expected name follows the variant just read from the text config, so a dense MTP head
    // cannot be paired with a MoE backbone.
    const char* expected = config.text.variant == ModelVariant::kMoe ? "Qwen3_5MoeMTP" : "Qwen3_5MTP";
    if (architecture != expected) throw ArtifactError("MTP architecture differs from target mathematics");
  }
  if (options.speculative_backend == 2 || options.speculative_backend == 3) {
    const bool dflash2 = options.speculative_backend == 3;
    config.draft =
        parse_draft_config(targeted_config(directory, dflash2 ? "dflash2" : "dflash"), config.text, dflash2);
    if (dflash2) check_kernel_dflash2(*config.draft, config.text);
  }
  return config;
}

}  // namespace

ModelConfig parse_model_config(const artifact::Directory& directory, LoadOptions options) {
  try {
    return parse_unprefixed(directory, options);
  } catch (const std::exception& error) {
    // Errors raised as ArtifactError inside are wrapped again too, giving texts such as "Qwen3.5
    // config: vision: target must be text".
    throw ArtifactError(std::string("Qwen3.5 config: ") + error.what());
  }
}

}  // namespace drelix::models::qwen3_5
