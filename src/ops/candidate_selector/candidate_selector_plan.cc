// Routes, launches and the lattice workspace of candidate_selector_path.
#include "ops/candidate_selector/candidate_selector_plan.h"

#include <stdexcept>

#include "ops/candidate_selector/candidate_selector_path.h"

namespace ops {

int selector_route(std::int32_t k, std::int32_t b) {
  if (k < 1 || k > 15 || b < 1 || b > 8) throw std::invalid_argument("invalid selector K/B");
  return k > 4 ? 1 : 0;
}

SelectorPlan plan_selector(std::int32_t k, std::int32_t b, bool nvfp4) {
  SelectorPlan plan;
  plan.route = selector_route(k, b);
  const auto lanes = static_cast<std::uint32_t>(b);
  if (plan.route == 0) {
    plan.launches = 1;
    plan.launch[0].kernel = nvfp4 ? "selector_walk_nvfp4_kernel" : "selector_walk_kernel";
    plan.launch[0].grid = LaunchDim{lanes, 1, 1};
    plan.launch[0].block = LaunchDim{512, 1, 1};
    return plan;
  }
  plan.launches = 2;
  plan.launch[0].kernel = nvfp4 ? "selector_lattice_nvfp4_kernel" : "selector_lattice_kernel";
  plan.launch[0].grid = LaunchDim{static_cast<std::uint32_t>(k) * lanes, kSelectorCandidates, 1};
  plan.launch[0].block = LaunchDim{512, 1, 1};
  plan.launch[1].kernel = nvfp4 ? "selector_lattice_walk_nvfp4_kernel" : "selector_lattice_walk_kernel";
  plan.launch[1].grid = LaunchDim{lanes, 1, 1};
  plan.launch[1].block = LaunchDim{32, 1, 1};
  return plan;
}

drelix::TensorRegion reserve_selector_lattice(drelix::WorkspaceLayout& layout, std::int32_t k,
                                              std::int32_t b) {
  return layout.reserve_tensor("selector lattice", drelix::DType::FP32,
                               {kSelectorCandidates, kSelectorCandidates, k, b}, 256);
}

std::uint64_t candidate_selector_workspace(std::int32_t k_lo, std::int32_t k_hi, std::int32_t b_lo,
                                           std::int32_t b_hi) {
  if (k_lo < 1 || k_hi > 15 || k_hi < k_lo || b_lo < 1 || b_hi > 8 || b_hi < b_lo)
    throw std::invalid_argument("selector workspace: invalid K/B interval");
  drelix::WorkspaceLayout layout;
  for (std::int32_t k = k_lo; k <= k_hi; ++k) {
    for (std::int32_t b = b_lo; b <= b_hi; ++b) {
      if (selector_route(k, b) != 1) continue;
      const drelix::WorkspaceLayout::ScratchScope scope(layout);
      reserve_selector_lattice(layout, k, b);
    }
  }
  return layout.total_bytes(256);
}

}  // namespace ops
