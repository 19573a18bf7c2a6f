#pragma once
// The launch plan of ops::target_logprobs and its backend run (defined by
// the device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

struct TargetLogprobsPlan {
  std::int64_t physical_rows = 0;
  std::int64_t valid_rows = 0;
  std::int64_t columns = 0;
  KernelLaunch launch;  // target_logprobs_kernel<256>, one block per column
};

TargetLogprobsPlan plan_target_logprobs(std::int64_t physical_rows, std::int64_t valid_rows,
                                        std::int64_t columns);

void run_target_logprobs(const TargetLogprobsPlan& plan, const drelix::Tensor& logits,
                         const drelix::Tensor& target_ids, const drelix::Tensor& output, cudaStream_t stream);

}  // namespace ops::detail
