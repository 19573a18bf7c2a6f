#pragma once
// The launch plan of ops::rmsnorm_pack_tail and its backend run (defined by
// the device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

inline constexpr std::int32_t kPackTailHidden = 5120;

struct RmsNormPackTailPlan {
  std::int32_t hidden = kPackTailHidden;  // rows per column
  std::int32_t w = 0;                     // columns per lane in the input, 2..16
  std::int32_t b = 0;                     // lanes, 1..8
  KernelLaunch launch;
};

RmsNormPackTailPlan plan_rmsnorm_pack_tail(std::int32_t w, std::int32_t b,
                                           std::int32_t hidden = kPackTailHidden);

void run_rmsnorm_pack_tail(const RmsNormPackTailPlan& plan, const drelix::Tensor& input,
                           const drelix::Tensor& weight, const drelix::Tensor& output, cudaStream_t stream);

}  // namespace ops::detail
