/*
 * Computes where each device buffer of the vision encoder lies inside one workspace span, without
 * touching the device. An encoder layout and a merger layout both start at offset 0 and overlap,
 * so the total is the larger of the two, not their sum. plan_vision_request_workspace sizes the
 * reservation once for the largest item and fixes the handoff offset; vision_workspace_bytes and
 * bind_vision_output then apply that same offset to smaller items. Counts are range-checked before
 * they are narrowed to tensor dimensions.
 */
#include "models/qwen3_5/execution/vision_workspace_plan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/program_config.h"
#include "ops/linear/linear.h"

namespace drelix::models::qwen3_5::execution {
namespace {

constexpr std::uint64_t kAlign = 256;
constexpr std::uint64_t kInt32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Narrowing of model sizes goes through this check, so an oversized value throws instead of
// turning into a wrong dimension.
std::int32_t dim(std::uint64_t value) { return checked_tensor_dim(value); }

// The largest linear workspace of a weight over [lo, hi].
std::uint64_t linear_bytes(const NativeProjectionWeight& w, std::int32_t lo, std::int32_t hi) {
  // The policy is carried over by its numeric value, so the two policy enums must keep matching
  // numbers.
  return ops::linear_workspace(w.weight.qtype, w.weight.rows, w.weight.k,
                               static_cast<ops::ActivationPolicy>(static_cast<std::uint8_t>(w.policy)), lo,
                               hi);
}

// One maximum per kind of projection, taken over the layers, so a single scratch region of each
// kind serves whichever layer is running.
struct LinearWorkspaces {
  std::uint64_t patch = 0, qkv = 0, attention_output = 0, mlp_up = 0, mlp_down = 0, merger_first = 0,
                merger_second = 0;
};

LinearWorkspaces linear_workspaces(const VisionWeights& weights, std::int32_t merge, std::int32_t patches,
                                   std::int32_t tokens) {
  LinearWorkspaces w;
  // Encoder projections run per patch, and the smallest item is one merged token, hence the lower
  // bound: with a merge size of 2 the range is 4 to P. The merger projections below run per token,
  // from 1 to V.
  w.patch = linear_bytes(weights.patch_embedding, merge, patches);
  for (const VisionLayerWeights& layer : weights.layers) {
    w.qkv = std::max(w.qkv, linear_bytes(layer.qkv, merge, patches));
    w.attention_output = std::max(w.attention_output, linear_bytes(layer.output, merge, patches));
    w.mlp_up = std::max(w.mlp_up, linear_bytes(layer.fc1, merge, patches));
    w.mlp_down = std::max(w.mlp_down, linear_bytes(layer.fc2, merge, patches));
  }
  w.merger_first = linear_bytes(weights.merger_fc1, 1, tokens);
  w.merger_second = linear_bytes(weights.merger_fc2, 1, tokens);
  return w;
}

// The scope ends on return, which gives the bytes back to the layout while its peak still counts
// them. Two scratch regions reserved in a row therefore share storage and must not be in use at
// the same time. A projection that needs no workspace still gets a one-byte region.
LayoutRegion scratch(WorkspaceLayout& layout, const char* name, std::uint64_t bytes) {
  const WorkspaceLayout::ScratchScope scope(layout);
  return layout.reserve_bytes(name, std::max<std::uint64_t>(bytes, 1), kAlign);
}

LayoutRegion region_of(const TensorRegion& t) { return LayoutRegion{t.offset, t.bytes, t.alignment}; }

}  // namespace

std::uint64_t vision_checked_add(std::uint64_t a, std::uint64_t b, std::string_view phrase) {
  // Compares before adding, because the unsigned sum itself would wrap silently. The subtraction
  // cannot wrap for any b.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) {
    throw std::overflow_error("Vision " + std::string(phrase) + " overflows size_t");
  }
  return a + b;
}

std::uint64_t vision_checked_mul(std::uint64_t a, std::uint64_t b, std::string_view phrase) {
  // The test for zero guards the division; a product with a zero factor cannot overflow.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    throw std::overflow_error("Vision " + std::string(phrase) + " overflows size_t");
  }
  return a * b;
}

TensorRegion alias_vision_tensor(const LayoutRegion& host, DType dtype,
                                 std::initializer_list<std::int32_t> shape, std::string_view name) {
  // Address 0 is fine here: the tensor is never accessed and only serves to work out the byte size
  // and the full dimension array.
  const Tensor tensor(0, dtype, shape);
  if (tensor.bytes() > host.bytes) {
    throw std::logic_error("Vision " + std::string(name) + " does not fit its aliased storage");
  }
  TensorRegion alias;
  alias.offset = host.offset;
  alias.bytes = tensor.bytes();
  alias.alignment = host.alignment;
  alias.dtype = dtype;
  std::copy(std::begin(tensor.ne), std::end(tensor.ne), alias.ne);
  return alias;
}

VisionWorkspacePlan plan_vision_workspace(const VisionConfig& config, const VisionWeights& weights,
                                          std::uint64_t patches, std::uint64_t tokens,
                                          std::uint64_t handoff_offset) {
  const char* ratio = "Vision workspace requires the configured positive patch/token ratio";
  if (patches == 0 || tokens == 0) throw std::invalid_argument(ratio);
  // Each merged token stands for a square of patches: merge size 2 gives 4, so 256 tokens need
  // exactly 1024 patches. A merge size of 0 cannot pass, since patches is nonzero.
  const std::uint64_t m2 = static_cast<std::uint64_t>(
      dim(static_cast<std::uint64_t>(config.spatial_merge_size) * config.spatial_merge_size));
  if (patches != vision_checked_mul(tokens, m2, "patch/token relation")) throw std::invalid_argument(ratio);
  if (patches > kInt32Max || tokens > kInt32Max)
    throw std::overflow_error("Vision request dimensions exceed int32");
  const std::int32_t p = static_cast<std::int32_t>(patches);
  const std::int32_t v = static_cast<std::int32_t>(tokens);
  const std::int32_t hidden = dim(config.hidden_size);
  const std::int32_t intermediate = dim(config.intermediate_size);
  const std::int32_t patch_width = dim(config.patch_width());
  const std::int32_t merger_width = dim(config.merger_width());
  const std::int32_t output_hidden = dim(static_cast<std::uint64_t>(weights.merger_fc2.weight.rows));
  const std::int32_t three_hidden = checked_tensor_product(3, static_cast<std::uint64_t>(hidden));
  const LinearWorkspaces ws = linear_workspaces(weights, static_cast<std::int32_t>(m2), p, v);

  VisionWorkspacePlan plan;
  WorkspaceLayout a;
  // Reserved outside every scope, so the residual keeps its bytes through all stages below and
  // nothing in this layout lands on it except the deliberate merger alias.
  plan.residual = a.reserve_tensor("vision residual", DType::BF16, {hidden, p}, kAlign);
  {
    // Position ids stay reserved across the patch, position, attention and MLP stages. Each inner
    // scope hands its bytes back at its end, so those four stages reuse the same storage after the
    // ids and only the largest adds to the peak.
    const WorkspaceLayout::ScratchScope s1(a);
    plan.position_ids = a.reserve_tensor("vision position ids", DType::I32, {p, 2}, kAlign);
    {
      const WorkspaceLayout::ScratchScope scope(a);
      plan.patches = a.reserve_tensor("vision BF16 patches", DType::BF16, {patch_width, p}, kAlign);
      plan.patch_scratch = scratch(a, "patch projection scratch", ws.patch);
    }
    {
      const WorkspaceLayout::ScratchScope scope(a);
      plan.position_indices = a.reserve_tensor("vision position indices", DType::I32, {4, p}, kAlign);
      plan.position_weights = a.reserve_tensor("vision position weights", DType::FP32, {4, p}, kAlign);
    }
    {
      const WorkspaceLayout::ScratchScope scope(a);
      plan.qkv = a.reserve_tensor("vision QKV", DType::BF16, {three_hidden, p}, kAlign);
      plan.attention_norm =
          a.reserve_tensor("vision attention norm/attended", DType::BF16, {hidden, p}, kAlign);
      plan.qkv_scratch = scratch(a, "QKV scratch", ws.qkv);
      plan.attention_output_scratch = scratch(a, "attention output scratch", ws.attention_output);
      // The projection output overwrites the first third of QKV, so it may be written only once
      // the QKV values are no longer needed.
      plan.attention_projection_output =
          alias_vision_tensor(region_of(plan.qkv), DType::BF16, {hidden, p}, "attention projection output");
    }
    {
      const WorkspaceLayout::ScratchScope scope(a);
      plan.mlp_up = a.reserve_tensor("vision MLP up", DType::BF16, {intermediate, p}, kAlign);
      plan.mlp_norm = a.reserve_tensor("vision MLP norm/down", DType::BF16, {hidden, p}, kAlign);
      plan.mlp_up_scratch = scratch(a, "MLP up scratch", ws.mlp_up);
      plan.mlp_down_scratch = scratch(a, "MLP down scratch", ws.mlp_down);
    }
  }
  {
    // The position ids are released by now, so the merger's buffers start right behind the
    // residual.
    const WorkspaceLayout::ScratchScope scope(a);
    plan.merger_norm = a.reserve_tensor("vision merger norm", DType::BF16, {hidden, p}, kAlign);
    plan.merger_first_scratch = scratch(a, "merger first scratch", ws.merger_first);
    // Writing this destroys the residual, so the normalised copy in merger_norm has to be complete
    // first. It fits as long as merger width x V does not exceed hidden x P; otherwise the alias
    // throws.
    plan.merger_hidden =
        alias_vision_tensor(region_of(plan.residual), DType::BF16, {merger_width, v}, "merger hidden");
  }
  plan.encoder_bytes = a.peak();

  // Starts again at offset 0 over the encoder's bytes. The prefix up to the handoff keeps the
  // output and its scratch away from merger_hidden, which lies at the start of the span and is the
  // second linear layer's input.
  WorkspaceLayout g;
  if (handoff_offset > 0) plan.handoff_start = g.reserve_bytes("handoff start", handoff_offset, kAlign);
  const std::uint64_t elements =
      vision_checked_mul(static_cast<std::uint64_t>(output_hidden), tokens, "output elements");
  // Two bytes per BF16 element. Alignment 1 places the region directly behind the prefix; padding
  // here would move it away from the offset that bind_vision_output uses.
  plan.handoff = g.reserve_bytes("handoff", vision_checked_mul(elements, 2, "output bytes"), 1);
  plan.merger_second_scratch =
      g.reserve_bytes("merger second scratch", std::max<std::uint64_t>(ws.merger_second, 1), kAlign);
  plan.merger_bytes = g.peak();
  plan.total_bytes = std::max(plan.encoder_bytes, plan.merger_bytes);
  return plan;
}

std::uint64_t vision_output_handoff_bytes(std::uint32_t output_hidden, std::uint64_t tokens) {
  if (tokens < 1 || tokens > kInt32Max) {
    throw std::invalid_argument("Vision output handoff extent must fit positive int32");
  }
  WorkspaceLayout layout;
  layout.reserve_tensor("Vision item output handoff", DType::BF16,
                        {dim(output_hidden), static_cast<std::int32_t>(tokens)}, kAlign);
  // The size is rounded up to the alignment: 100 hidden x 3 tokens is 600 bytes and yields 768.
  return layout.aligned_peak(kAlign, "Vision item output handoff layout");
}

VisionRequestWorkspace plan_vision_request_workspace(const VisionConfig& config, const VisionWeights& weights,
                                                     std::uint32_t capacity_tokens,
                                                     std::uint64_t reserved_prefix_bytes) {
  if (capacity_tokens == 0 || reserved_prefix_bytes == 0) {
    throw std::invalid_argument("Vision workspace extents must be positive");
  }
  if (capacity_tokens > kInt32Max) {
    throw std::invalid_argument("Vision merger hidden extent must fit positive int32");
  }
  VisionRequestWorkspace w;
  w.output_hidden =
      static_cast<std::uint32_t>(dim(static_cast<std::uint64_t>(weights.merger_fc2.weight.rows)));
  w.capacity_tokens = capacity_tokens;
  w.reserved_prefix_bytes = reserved_prefix_bytes;
  // The merger's hidden tensor at full capacity sits at the start of the span while the output is
  // written, so the handoff must begin behind both it and the caller's reserved prefix.
  const Tensor merger_hidden(0, DType::BF16,
                             {dim(config.merger_width()), static_cast<std::int32_t>(capacity_tokens)});
  const std::uint64_t prefix = std::max(reserved_prefix_bytes, merger_hidden.bytes());
  // Rounds up to a multiple of 256: a prefix of 1000 gives 1255 / 256 = 4, so 1024, and 1024 stays
  // 1024.
  w.handoff_offset = vision_checked_add(prefix, kAlign - 1, "handoff offset") / kAlign * kAlign;
  w.handoff_bytes = vision_output_handoff_bytes(w.output_hidden, capacity_tokens);
  const std::uint64_t m2 = static_cast<std::uint64_t>(config.spatial_merge_size) * config.spatial_merge_size;
  const std::uint64_t patches = vision_checked_mul(capacity_tokens, m2, "capacity patch count");
  w.plan_bytes =
      plan_vision_workspace(config, weights, patches, capacity_tokens, w.handoff_offset).total_bytes;
  // The plan counts the handoff at its exact size, while handoff_bytes is rounded up; taking the
  // maximum makes sure the rounded region also lies inside the reservation.
  w.total_bytes =
      std::max(w.plan_bytes, vision_checked_add(w.handoff_offset, w.handoff_bytes, "workspace capacity"));
  return w;
}

std::uint64_t vision_workspace_bytes(const VisionConfig& config, const VisionWeights& weights,
                                     std::uint64_t patches, std::uint64_t tokens,
                                     const VisionRequestWorkspace& workspace) {
  // Uses the reservation's handoff offset, so the result for a smaller item can be compared
  // directly with the reserved total.
  return plan_vision_workspace(config, weights, patches, tokens, workspace.handoff_offset).total_bytes;
}

Tensor bind_vision_output(DeviceSpan workspace_span, const VisionRequestWorkspace& workspace,
                          std::uint64_t tokens) {
  if (workspace_span.address == 0 || workspace_span.bytes < workspace.total_bytes || tokens < 1 ||
      tokens > workspace.capacity_tokens) {
    throw std::invalid_argument("Vision output binding exceeds its workspace plan");
  }
  // Both sides of the comparison are rounded sizes. The call also refuses token counts beyond
  // int32, which the casts below depend on.
  const std::uint64_t bytes = vision_output_handoff_bytes(workspace.output_hidden, tokens);
  if (bytes > workspace.handoff_bytes)
    throw std::logic_error("Vision output binding exceeds its handoff region");
  // The offset does not depend on the item, so each binding starts at the same address and a new
  // output overwrites the previous one.
  const DeviceSpan region = LayoutRegion{workspace.handoff_offset, bytes, kAlign}.resolve(workspace_span);
  return Tensor(region.address, DType::BF16,
                {static_cast<std::int32_t>(workspace.output_hidden), static_cast<std::int32_t>(tokens)});
}

}  // namespace drelix::models::qwen3_5::execution
