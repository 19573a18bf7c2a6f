#pragma once
// The launch plan of ops::prepare_masked_block and its backend run (defined
// by the device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

struct MaskedBlockPlan {
  std::int32_t w = 0;
  std::int32_t b = 0;
  std::int32_t mask_id = 0;
  KernelLaunch launch;  // grid B, 32 threads
};

MaskedBlockPlan plan_prepare_masked_block(std::int32_t w, std::int32_t b, std::int32_t mask_id);

void run_prepare_masked_block(const MaskedBlockPlan& plan, const drelix::Tensor& anchors,
                              const drelix::Tensor& lengths, const drelix::Tensor& valid_columns,
                              const drelix::Tensor& ids, const drelix::Tensor& positions,
                              cudaStream_t stream);

}  // namespace ops::detail
