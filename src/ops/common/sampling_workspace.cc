#include "ops/common/sampling_workspace.h"

namespace ops::detail {

std::int32_t sampling_partial_groups(std::int64_t token_domain) {
  return static_cast<std::int32_t>((token_domain + kSamplingGroupIds - 1) / kSamplingGroupIds);
}

std::int32_t sampling_finalize_groups(std::int64_t token_domain) {
  const std::int64_t g = sampling_partial_groups(token_domain);
  return static_cast<std::int32_t>((g + kSamplingGroupsPerFinalize - 1) / kSamplingGroupsPerFinalize);
}

SamplingWorkspaceLayout sampling_workspace_layout(std::int64_t token_domain, std::int64_t lanes) {
  SamplingWorkspaceLayout out;
  if (token_domain <= 256 || lanes < 1 || lanes > kSamplingMaxLanes) return out;
  // Beyond this the group counts no longer fit the layout (F would exceed 25).
  if (token_domain > static_cast<std::int64_t>(kSamplingGroupIds) * kSamplingGroupsPerFinalize *
                         kSamplingGroupsPerFinalize) {
    return out;
  }
  const std::int32_t g = sampling_partial_groups(token_domain);
  const std::int32_t f = sampling_finalize_groups(token_domain);
  if (f < 1 || f > kSamplingGroupsPerFinalize) return out;
  const auto b = static_cast<std::int32_t>(lanes);
  using drelix::DType;
  drelix::WorkspaceLayout& layout = out.layout;
  out.partial_keys =
      layout.reserve_tensor("sampling partial keys", DType::I64, {kSamplingKeySlots, g + f, b}, 256);
  out.distribution_indices = layout.reserve_tensor("sampling speculative distribution indices", DType::I32,
                                                   {kSamplingKeySlots, b}, 256);
  out.distribution_probabilities = layout.reserve_tensor("sampling speculative distribution probabilities",
                                                         DType::FP32, {kSamplingKeySlots, b}, 256);
  out.support_sizes = layout.reserve_tensor("sampling speculative support sizes", DType::I32, {b}, 256);
  out.group_counters = layout.reserve_tensor("sampling group counters", DType::I32, {b}, 256);
  out.finalize_counter = layout.reserve_tensor("sampling speculative finalize counter", DType::I32, {1}, 256);
  out.bytes = layout.aligned_peak(256, "sampling workspace");
  out.defined = true;
  out.partial_groups = g;
  out.finalize_groups = f;
  out.lanes = b;
  return out;
}

SamplingWorkspace resolve_sampling_workspace(const SamplingWorkspaceLayout& layout,
                                             drelix::DeviceSpan backing) {
  SamplingWorkspace ws;
  if (!layout.defined || backing.address == 0) return ws;
  ws.partial_keys = reinterpret_cast<std::uint64_t*>(layout.partial_keys.resolve(backing).data);
  ws.distribution_indices =
      reinterpret_cast<std::int32_t*>(layout.distribution_indices.resolve(backing).data);
  ws.distribution_probabilities =
      reinterpret_cast<float*>(layout.distribution_probabilities.resolve(backing).data);
  ws.support_sizes = reinterpret_cast<std::int32_t*>(layout.support_sizes.resolve(backing).data);
  ws.group_counters = reinterpret_cast<std::int32_t*>(layout.group_counters.resolve(backing).data);
  ws.finalize_counter = reinterpret_cast<std::int32_t*>(layout.finalize_counter.resolve(backing).data);
  ws.total_groups = layout.partial_groups + layout.finalize_groups;
  return ws;
}

}  // namespace ops::detail
