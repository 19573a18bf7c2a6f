#pragma once
// The plan of candidate_selector_path: the route (0: one walking block per
// lane; 1: a parallel 16 x 16 lattice of every position, then a one-warp walk
// per lane), its launches and the lattice workspace. Pure host code.

#include <cstdint>

#include "core/workspace_layout.h"
#include "ops/launcher/launch_plan.h"

namespace ops {

inline constexpr std::int32_t kSelectorCandidates = 16;
inline constexpr std::int32_t kSelectorRank = 256;
inline constexpr std::int32_t kSelectorCodebookRows = 248320;

// 1 when k > 4, else 0; std::invalid_argument "invalid selector K/B" for K
// outside 1..15 or B outside 1..8.
int selector_route(std::int32_t k, std::int32_t b);

struct SelectorPlan {
  int route = 0;
  int launches = 1;
  KernelLaunch launch[2];
};

SelectorPlan plan_selector(std::int32_t k, std::int32_t b, bool nvfp4);

// The lattice FP32 [16, 16, K, B] reserved in `layout` (256-byte aligned).
drelix::TensorRegion reserve_selector_lattice(drelix::WorkspaceLayout& layout, std::int32_t k,
                                              std::int32_t b);

}  // namespace ops
