#pragma once
// Kernel launch of the cuda backend (included only by .cu files): a plain
// launch, or with `dependent` a programmatic dependent launch (programmatic
// stream serialisation; the kernel waits for its predecessor's data with the
// device-side grid dependency synchronisation). Returns the launch status.

#include <cuda_runtime.h>

#include <cstddef>
#include <utility>

namespace drelix::device {

template <typename... KernelArgs, typename... Args>
cudaError_t launch_kernel(const char* /*name*/, bool dependent, void (*kernel)(KernelArgs...), dim3 grid,
                          dim3 block, std::size_t shared_bytes, cudaStream_t stream, Args&&... args) {
  if (!dependent) {
    kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
    return cudaGetLastError();
  }
  cudaLaunchConfig_t config{};
  config.gridDim = grid;
  config.blockDim = block;
  config.dynamicSmemBytes = shared_bytes;
  config.stream = stream;
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  attribute.val.programmaticStreamSerializationAllowed = 1;
  config.attrs = &attribute;
  config.numAttrs = 1;
  return cudaLaunchKernelEx(&config, kernel, std::forward<Args>(args)...);
}

}  // namespace drelix::device
