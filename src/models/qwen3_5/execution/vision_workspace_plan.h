// The device workspace of the vision encoder: the named regions one encoder
// call carves for P patches and V merged tokens, the reservation the program
// makes once for the largest item it will encode, and the binding of an
// item's output (the handoff the text prefill scatters into its embeddings).
// Regions whose uses never overlap in the encoder's order of work share
// bytes. Pure size computations (any thread) apart from resolving regions
// against a span.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/device_span.h"
#include "core/tensor.h"
#include "core/workspace_layout.h"
#include "models/qwen3_5/loading/model_config.h"

namespace drelix::models::qwen3_5 {
struct VisionWeights;  // models/qwen3_5/loading/model_weights.h
}  // namespace drelix::models::qwen3_5

namespace drelix::models::qwen3_5::execution {

struct VisionWorkspacePlan {
  // Layout A, in reservation order.
  TensorRegion residual;          // "vision residual" [hidden, P]
  TensorRegion position_ids;      // "vision position ids" I32 [P, 2]
  TensorRegion patches;           // "vision BF16 patches" [patch width, P]
  LayoutRegion patch_scratch;     // "patch projection scratch"
  TensorRegion position_indices;  // "vision position indices" I32 [4, P]
  TensorRegion position_weights;  // "vision position weights" FP32 [4, P]
  TensorRegion qkv;               // "vision QKV" [3 hidden, P]
  TensorRegion attention_norm;    // "vision attention norm/attended" [hidden, P]
  LayoutRegion qkv_scratch;
  LayoutRegion attention_output_scratch;
  TensorRegion attention_projection_output;  // aliased onto the start of qkv
  TensorRegion mlp_up;                       // "vision MLP up" [intermediate, P]
  TensorRegion mlp_norm;                     // "vision MLP norm/down" [hidden, P]
  LayoutRegion mlp_up_scratch;
  LayoutRegion mlp_down_scratch;
  TensorRegion merger_norm;  // "vision merger norm" [hidden, P]
  LayoutRegion merger_first_scratch;
  TensorRegion merger_hidden;  // [merger width, V] aliased onto the start of residual
  // Layout G: the merger's second linear layer writes the handoff.
  LayoutRegion handoff_start;
  LayoutRegion handoff;
  LayoutRegion merger_second_scratch;
  std::uint64_t encoder_bytes = 0;  // peak of layout A
  std::uint64_t merger_bytes = 0;   // peak of layout G
  std::uint64_t total_bytes = 0;    // the larger of the two
};

struct VisionRequestWorkspace {
  std::uint32_t output_hidden = 0;
  std::uint32_t capacity_tokens = 0;
  std::uint64_t reserved_prefix_bytes = 0;
  std::uint64_t plan_bytes = 0;
  std::uint64_t handoff_offset = 0;
  std::uint64_t handoff_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// a + b and a x b; std::overflow_error "Vision <phrase> overflows size_t".
std::uint64_t vision_checked_add(std::uint64_t a, std::uint64_t b, std::string_view phrase);
std::uint64_t vision_checked_mul(std::uint64_t a, std::uint64_t b, std::string_view phrase);

// A tensor at the host region's offset and alignment with its own bytes;
// std::logic_error "Vision <name> does not fit its aliased storage" when
// they exceed the host region's.
TensorRegion alias_vision_tensor(const LayoutRegion& host, DType dtype,
                                 std::initializer_list<std::int32_t> shape, std::string_view name);

// Refusals: "Vision workspace requires the configured positive patch/token
// ratio" (P or V 0, or P != V x m^2), "Vision request dimensions exceed
// int32", "model dimension exceeds the Tensor integer domain", and the
// layout's own, named by region.
VisionWorkspacePlan plan_vision_workspace(const VisionConfig& config, const VisionWeights& weights,
                                          std::uint64_t patches, std::uint64_t tokens,
                                          std::uint64_t handoff_offset);

// The reservation for items of up to `capacity_tokens` merged tokens, with
// the handoff behind `reserved_prefix_bytes`.
VisionRequestWorkspace plan_vision_request_workspace(const VisionConfig& config, const VisionWeights& weights,
                                                     std::uint32_t capacity_tokens,
                                                     std::uint64_t reserved_prefix_bytes);

// The plan total for (P, V) at the workspace's handoff offset.
std::uint64_t vision_workspace_bytes(const VisionConfig& config, const VisionWeights& weights,
                                     std::uint64_t patches, std::uint64_t tokens,
                                     const VisionRequestWorkspace& workspace);

// BF16 [output hidden, V] rounded up to 256; std::invalid_argument "Vision
// output handoff extent must fit positive int32" for V outside [1, 2^31 - 1].
std::uint64_t vision_output_handoff_bytes(std::uint32_t output_hidden, std::uint64_t tokens);

// The output tensor BF16 [output hidden, V] at the handoff offset of the
// span: std::invalid_argument "Vision output binding exceeds its workspace
// plan", std::logic_error "Vision output binding exceeds its handoff region".
Tensor bind_vision_output(DeviceSpan workspace_span, const VisionRequestWorkspace& workspace,
                          std::uint64_t tokens);

}  // namespace drelix::models::qwen3_5::execution
