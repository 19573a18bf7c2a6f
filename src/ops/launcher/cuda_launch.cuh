#pragma once
// Launch helpers of the kernels, shared by every launcher unit: the launch
// plan's dimensions as dim3, the once-per-kernel raise of the dynamic
// shared-memory limit, and `launch_kernel`, the one function every kernel is
// launched with (a real launch on the cuda backend, an emulated one when the
// device code is compiled for the host). Included only by .cu files.

#include <cuda_runtime.h>

#include <cstddef>
#include <utility>

#include "core/cuda_check.h"
#include "device/kernel_launch.h"
#include "ops/launcher/launch_plan.h"

namespace ops::cuda {

inline dim3 to_dim3(const LaunchDim& d) { return dim3(d.x, d.y, d.z); }

// Raises the dynamic shared-memory limit of one kernel instantiation once per
// process (a thread-safe function-local static holds the status); every call
// returns that first status so each launch can check it.
template <auto Kernel>
cudaError_t raise_dynamic_shared_limit_once(std::uint32_t bytes) {
  static const cudaError_t status =
      cudaFuncSetAttribute(Kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(bytes));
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

// Launches `kernel` on `stream` and checks the launch (CUDA_CHECK).
template <typename... KernelArgs, typename... Args>
void launch_kernel(void (*kernel)(KernelArgs...), dim3 grid, dim3 block, std::size_t shared_bytes,
                   cudaStream_t stream, Args&&... args) {
  CUDA_CHECK(drelix::device::launch_kernel("", false, kernel, grid, block, shared_bytes, stream,
                                           std::forward<Args>(args)...));
}

// The same with the shape of a launch plan.
template <typename... KernelArgs, typename... Args>
void launch_kernel(void (*kernel)(KernelArgs...), const KernelLaunch& launch, cudaStream_t stream,
                   Args&&... args) {
  CUDA_CHECK(drelix::device::launch_kernel(launch.kernel, false, kernel, to_dim3(launch.grid),
                                           to_dim3(launch.block), launch.dynamic_shared_bytes, stream,
                                           std::forward<Args>(args)...));
}

// Launches `kernel` dependent on its predecessor in the stream (programmatic
// stream serialization); the kernel waits for the predecessor's data with the
// device-side grid dependency synchronisation. Returns the launch status.
template <typename... KernelArgs, typename... Args>
cudaError_t launch_dependent(void (*kernel)(KernelArgs...), const KernelLaunch& launch, cudaStream_t stream,
                             Args&&... args) {
  return drelix::device::launch_kernel(launch.kernel, true, kernel, to_dim3(launch.grid),
                                       to_dim3(launch.block), launch.dynamic_shared_bytes, stream,
                                       std::forward<Args>(args)...);
}

}  // namespace ops::cuda
