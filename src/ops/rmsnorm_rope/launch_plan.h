#pragma once
// The launch plan of ops::rmsnorm_rope and its backend run (defined by the
// device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

inline constexpr std::int32_t kRmsNormRopeHeadDim = 128;
inline constexpr std::int32_t kRmsNormRopeQHeads = 32;
inline constexpr std::int32_t kRmsNormRopeKHeads = 8;

struct RmsNormRopePlan {
  std::int32_t w = 0;
  std::int32_t b = 0;
  KernelLaunch launch;  // grid (W B, 5): four blocks of 8 q heads, one of the 8 k heads
};

RmsNormRopePlan plan_rmsnorm_rope(std::int32_t w, std::int32_t b);

void run_rmsnorm_rope(const RmsNormRopePlan& plan, const drelix::Tensor& positions,
                      const drelix::Tensor& q_norm_weight, const drelix::Tensor& k_norm_weight,
                      const drelix::Tensor& q, const drelix::Tensor& k, cudaStream_t stream);

}  // namespace ops::detail
