#pragma once
// The sampler's scratch workspace: its layout (host code, built from the
// token domain and the lane count) and `SamplingWorkspace`, the by-value
// record that kernels receive. The layout exists only for the multi-block
// sampling path: 256 < token domain, 1 <= lanes <= 16 and 1 to 25 finalize
// groups (token domains up to 320000). The speculative acceptance lays out one
// copy per batch lane, with the verify columns as the layout's lanes.

#include <cstdint>

#include "core/device_span.h"
#include "core/workspace_layout.h"
#include "ops/common/score_id_order.h"

namespace ops {

// Ids per partial group, partial groups per finalize group, key slots per group.
inline constexpr int kSamplingGroupIds = 512;
inline constexpr int kSamplingGroupsPerFinalize = 25;
inline constexpr int kSamplingKeySlots = 20;
inline constexpr int kSamplingMaxLanes = 16;

// Kernel record of a resolved sampling workspace; all null with 0 groups when
// the layout is not defined.
struct SamplingWorkspace {
  std::uint64_t* partial_keys = nullptr;         // [20, G + F, lanes]
  std::int32_t* distribution_indices = nullptr;  // [20, lanes]
  float* distribution_probabilities = nullptr;   // [20, lanes]
  std::int32_t* support_sizes = nullptr;         // [lanes]
  std::int32_t* group_counters = nullptr;        // [lanes]
  std::int32_t* finalize_counter = nullptr;      // [1]
  std::int32_t total_groups = 0;                 // G + F
};

// Slot of key `slot` of group `group` of lane `lane`.
DRELIX_HOST_DEVICE inline std::int64_t sampling_partial_offset(std::int32_t total_groups, int lane, int group,
                                                               int slot) {
  return (static_cast<std::int64_t>(lane) * total_groups + group) * kSamplingKeySlots + slot;
}

namespace detail {

struct SamplingWorkspaceLayout {
  bool defined = false;
  std::int32_t partial_groups = 0;   // G = ceil(V / 512)
  std::int32_t finalize_groups = 0;  // F = ceil(G / 25)
  std::int32_t lanes = 0;
  drelix::TensorRegion partial_keys;
  drelix::TensorRegion distribution_indices;
  drelix::TensorRegion distribution_probabilities;
  drelix::TensorRegion support_sizes;
  drelix::TensorRegion group_counters;
  drelix::TensorRegion finalize_counter;
  drelix::WorkspaceLayout layout;  // empty when not defined
  std::uint64_t bytes = 0;         // "sampling workspace" total, rounded up to 256
};

// Group counts of a token domain (no definedness check).
std::int32_t sampling_partial_groups(std::int64_t token_domain);
std::int32_t sampling_finalize_groups(std::int64_t token_domain);

// The layout for (token_domain, lanes); `defined` is false (and bytes 0) when
// the multi-block path does not apply.
SamplingWorkspaceLayout sampling_workspace_layout(std::int64_t token_domain, std::int64_t lanes);

// The record of the layout resolved against `backing` (the layout's bytes);
// an undefined layout or an empty backing gives the null record.
SamplingWorkspace resolve_sampling_workspace(const SamplingWorkspaceLayout& layout,
                                             drelix::DeviceSpan backing);

}  // namespace detail
}  // namespace ops
