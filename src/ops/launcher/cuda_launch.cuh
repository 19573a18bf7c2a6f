#pragma once
// Launch helpers of the cuda backend, shared by every launcher unit: the
// launch plan's dimensions as dim3, the once-per-kernel raise of the dynamic
// shared-memory limit, and the programmatic dependent launch. Included only
// by .cu files.

#include <cuda_runtime.h>

#include "core/cuda_check.h"
#include "ops/launcher/launch_plan.h"

namespace ops::cuda {

inline dim3 to_dim3(const LaunchDim& d) { return dim3(d.x, d.y, d.z); }

// Raises the dynamic shared-memory limit of one kernel instantiation once per
// process (a thread-safe function-local static holds the status); every call
// returns that first status so each launch can check it.
template <auto Kernel>
cudaError_t raise_dynamic_shared_limit_once(std::uint32_t bytes) {
  static const cudaError_t status = cudaFuncSetAttribute(
      Kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(bytes));
  return status;
}

// Checks the plan's shared-memory raise before a launch of `Kernel`.
template <auto Kernel>
void prepare_launch(const KernelLaunch& launch) {
  if (launch.raises_shared_limit) {
    const cudaError_t status = raise_dynamic_shared_limit_once<Kernel>(launch.dynamic_shared_bytes);
    CUDA_CHECK(status);
  }
}

// Launches `kernel` dependent on its predecessor in the stream (programmatic
// stream serialization); the kernel waits for the predecessor's data with the
// device-side grid dependency synchronisation.
template <typename... KernelArgs, typename... Args>
cudaError_t launch_dependent(void (*kernel)(KernelArgs...), const KernelLaunch& launch,
                             cudaStream_t stream, Args&&... args) {
  cudaLaunchConfig_t config{};
  config.gridDim = to_dim3(launch.grid);
  config.blockDim = to_dim3(launch.block);
  config.dynamicSmemBytes = launch.dynamic_shared_bytes;
  config.stream = stream;
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  attribute.val.programmaticStreamSerializationAllowed = 1;
  config.attrs = &attribute;
  config.numAttrs = 1;
  return cudaLaunchKernelEx(&config, kernel, std::forward<Args>(args)...);
}

}  // namespace ops::cuda
