#pragma once
// Device code of the position and scalar operations; 32-bit wrap-around.

#include <cuda_runtime.h>

#include <cstdint>

namespace ops::kernel {

__global__ void fill_i32_positions_kernel(std::int32_t* positions, std::int32_t start, std::int64_t n) {
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
       i += stride) {
    positions[i] = static_cast<std::int32_t>(start + i);
  }
}

__global__ void offset_i32_positions_kernel(const std::int32_t* source, const std::int32_t* delta,
                                            std::int32_t* destination, std::int64_t n) {
  const std::uint32_t d = static_cast<std::uint32_t>(*delta);
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
       i += stride) {
    destination[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(source[i]) + d);
  }
}

__global__ void increment_i32_scalar_kernel(std::int32_t* scalar) {
  *scalar = static_cast<std::int32_t>(static_cast<std::uint32_t>(*scalar) + 1u);
}

__global__ void set_i32_scalar_kernel(std::int32_t* destination, std::int32_t value) { *destination = value; }

}  // namespace ops::kernel
