// Qwen3.5 model configuration: the typed, validated records read from the
// artifact directory's component configs (text backbone, and as the load
// selection asks, the vision encoder, the MTP head and one DFlash/DFlash2
// draft head). Called once per load on the loading thread by the load plan;
// the result is a plain value, copied freely. Nothing is defaulted: every
// failure is an artifact::ArtifactError beginning "Qwen3.5 config: ".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace drelix::artifact {
struct Directory;
}  // namespace drelix::artifact

namespace drelix::models::qwen3_5 {

// The load selection: four bytes, `purpose` lowest when packed into 32 bits.
struct LoadOptions {
  std::uint8_t purpose = 0;              // 0 Generation, 1 CausalScoring
  std::uint8_t vision = 0;               // 1 loads the vision encoder
  std::uint8_t speculative_backend = 0;  // 0 none, 1 mtp, 2 dflash, 3 dflash2
  std::uint8_t proposal_head = 0;        // 0 full, 1 optimized

  // The selection as one 32-bit value, `purpose` in the lowest byte.
  std::uint32_t packed() const noexcept {
    return std::uint32_t{purpose} | (std::uint32_t{vision} << 8) | (std::uint32_t{speculative_backend} << 16) |
           (std::uint32_t{proposal_head} << 24);
  }
  static LoadOptions unpack(std::uint32_t value) noexcept {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  }
};

enum class ModelVariant : std::uint32_t { kDense = 0, kMoe = 1 };

enum TextLayerKind : std::int32_t { kFullAttention = 0, kLinearAttention = 1 };
enum DraftLayerKind : std::int32_t { kDraftFullAttention = 0, kDraftSlidingAttention = 1 };

struct AttentionConfig {
  std::uint32_t num_attention_heads = 0;
  std::uint32_t num_key_value_heads = 0;
  std::uint32_t head_dim = 0;
};

struct RopeConfig {
  float rope_theta = 0;
  float partial_rotary_factor = 0;
  std::uint32_t mrope_section[3] = {0, 0, 0};
  std::uint32_t rotary_dim = 0;
  std::vector<std::uint8_t> axis_table;  // one position axis (0..2) per rotary pair
};

struct GdnConfig {
  std::uint32_t linear_num_key_heads = 0;
  std::uint32_t linear_key_head_dim = 0;
  std::uint32_t linear_num_value_heads = 0;
  std::uint32_t linear_value_head_dim = 0;
  std::uint32_t linear_conv_kernel_dim = 0;

  // Channels of the gated-delta-net convolution: 2 * keys + values.
  std::uint64_t conv_channels() const;
};

struct DenseFfn {
  std::uint32_t intermediate_size = 0;
};

struct MoeFfn {
  std::uint32_t num_experts = 0;
  std::uint32_t num_experts_per_tok = 0;
  std::uint32_t moe_intermediate_size = 0;
  std::uint32_t shared_expert_intermediate_size = 0;
};

using FfnConfig = std::variant<DenseFfn, MoeFfn>;

struct TextConfig {
  ModelVariant variant = ModelVariant::kDense;
  std::uint32_t hidden_size = 0;
  std::uint32_t vocab_size = 0;
  std::uint32_t num_hidden_layers = 0;
  std::uint32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  float rms_norm_eps = 0;
  std::vector<std::int32_t> layer_types;
  std::vector<std::int32_t> layer_kind_index;
  std::int32_t full_attention_layers = 0;
  std::int32_t linear_attention_layers = 0;
  std::optional<AttentionConfig> attention;
  std::optional<RopeConfig> rope;
  std::optional<GdnConfig> gdn;
  FfnConfig ffn;
};

struct VisionConfig {
  std::uint32_t depth = 0;
  std::uint32_t hidden_size = 0;
  std::uint32_t intermediate_size = 0;
  std::uint32_t num_heads = 0;
  std::uint32_t patch_size = 0;
  std::uint32_t temporal_patch_size = 0;
  std::uint32_t spatial_merge_size = 0;
  std::uint32_t num_position_embeddings = 0;
  std::uint32_t position_grid_side = 0;

  std::uint64_t patch_width() const;   // 3 * temporal_patch_size * patch_size^2
  std::uint64_t merger_width() const;  // spatial_merge_size^2 * hidden_size
};

struct DFlash2Config {
  std::uint32_t conv_kernel_size = 0;
  std::uint32_t conv_group_size = 0;
  std::uint32_t selector_rank = 0;
  std::uint32_t selector_top_k = 0;
};

struct DraftConfig {
  std::uint32_t num_attention_heads = 0;
  std::uint32_t num_key_value_heads = 0;
  std::uint32_t head_dim = 0;
  std::uint32_t intermediate_size = 0;
  std::uint32_t num_hidden_layers = 0;
  std::uint32_t max_position_embeddings = 0;
  float rms_norm_eps = 0;
  float rope_theta = 0;
  std::vector<std::int32_t> layer_types;
  std::optional<std::uint32_t> sliding_window;
  std::vector<std::int32_t> target_layer_ids;
  std::uint32_t mask_token_id = 0;
  std::optional<DFlash2Config> dflash2;
};

struct ModelConfig {
  TextConfig text;
  std::optional<VisionConfig> vision;
  bool mtp = false;
  std::optional<DraftConfig> draft;
};

// The only entry point. Where the device backend admits only the shapes its
// kernels were written for (kernel_shape_admission), DFlash2 settings that
// the operations take in one form only are refused here as well.
ModelConfig parse_model_config(const artifact::Directory& directory, LoadOptions options);

// "Qwen3_5ForCausalLM" or "Qwen3_5MoeForCausalLM"; empty for other values.
std::string_view architecture_name(ModelVariant variant);

}  // namespace drelix::models::qwen3_5
