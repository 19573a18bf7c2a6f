#pragma once
// A column view of a strided [D, W, planes] BF16 tensor, shared by the column
// scatters and the ragged prefix preparation.

#include <cuda_runtime.h>

#include <cstdint>

namespace ops::kernel {

// A column of a strided [D, W, planes] BF16 tensor (byte strides).
struct StridedColumns {
  char* data;
  std::int64_t column_stride;
  std::int64_t plane_stride;
  __device__ __forceinline__ uint4* column(std::int64_t plane, std::int64_t w) const {
    return reinterpret_cast<uint4*>(data + plane * plane_stride + w * column_stride);
  }
};

}  // namespace ops::kernel
