#pragma once
// The last step of a launch template: launch one compiled kernel variant
// with its plan (after the variant's once-per-process shared-memory raise
// when the plan asks for it) on the caller's stream and check the launch.
// Included only by .cu files.

#include <cuda_runtime.h>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

// `name` (a string literal) names the kernel in launch records and faults.
template <auto Kernel, typename... Args>
void launch_template_variant(const char* name, KernelLaunch launch, cudaStream_t stream, Args... args) {
  launch.kernel = name;
  ::ops::cuda::prepare_launch<Kernel>(launch);
  ::ops::cuda::launch_kernel(Kernel, launch, stream, args...);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
