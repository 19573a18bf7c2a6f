#pragma once
// Device code of the column scatters and batched column gathers. Columns are
// BF16; the batched forms move 16-byte chunks, one thread per chunk, striding
// over the column's D / 8 chunks by blockDim.x x gridDim.z.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/kernel/strided_columns.cuh"

namespace ops::kernel {

// One block per source column v: dst[:, indices[v]] = src[:, v].
__global__ void scatter_bf16x8_kernel(const uint4* src, const std::int32_t* indices, uint4* dst,
                                      std::int64_t chunks_per_column, std::int64_t columns) {
  for (std::int64_t v = blockIdx.x; v < columns; v += gridDim.x) {
    const std::int64_t target = indices[v];
    for (std::int64_t c = threadIdx.x; c < chunks_per_column; c += blockDim.x) {
      dst[target * chunks_per_column + c] = src[v * chunks_per_column + c];
    }
  }
}

__global__ void scatter_bf16x2_kernel(const std::uint32_t* src, const std::int32_t* indices,
                                      std::uint32_t* dst, std::int64_t pairs_per_column,
                                      std::int64_t columns) {
  for (std::int64_t v = blockIdx.x; v < columns; v += gridDim.x) {
    const std::int64_t target = indices[v];
    for (std::int64_t c = threadIdx.x; c < pairs_per_column; c += blockDim.x) {
      dst[target * pairs_per_column + c] = src[v * pairs_per_column + c];
    }
  }
}

__global__ void scatter_scalar_kernel(const std::uint16_t* src, const std::int32_t* indices,
                                      std::uint16_t* dst, std::int64_t d, std::int64_t columns) {
  for (std::int64_t v = blockIdx.x; v < columns; v += gridDim.x) {
    const std::int64_t target = indices[v];
    for (std::int64_t c = threadIdx.x; c < d; c += blockDim.x) dst[target * d + c] = src[v * d + c];
  }
}

// Block (w, b): column w of lane b of src goes to column w of plane slots[b]
// of dst when w < counts[b].
__global__ void scatter_bf16_batch_kernel(const uint4* src, const std::int32_t* slots,
                                          const std::int32_t* counts, StridedColumns dst,
                                          std::int64_t chunks_per_column) {
  const std::int64_t w = blockIdx.x;
  const std::int64_t b = blockIdx.y;
  if (w >= counts[b]) return;
  const uint4* from = src + (b * gridDim.x + w) * chunks_per_column;
  uint4* to = dst.column(slots[b], w);
  for (std::int64_t c = static_cast<std::int64_t>(blockIdx.z) * blockDim.x + threadIdx.x;
       c < chunks_per_column; c += static_cast<std::int64_t>(blockDim.x) * gridDim.z) {
    to[c] = from[c];
  }
}

}  // namespace ops::kernel
