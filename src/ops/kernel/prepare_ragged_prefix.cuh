#pragma once
// Device code of ops::prepare_ragged_prefix. Block (w, b, z): with
// n = ends[b] - starts[b], column w of block lane b receives column w of
// plane slots[b] of source when w < n, zeros otherwise (16-byte chunks);
// thread 0 of the z = 0 block writes the position, and block w = 0 the
// lane's length n.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/kernel/strided_columns.cuh"

namespace ops::kernel {

__global__ void prepare_ragged_prefix_kernel(StridedColumns source, const std::int32_t* slots,
                                             const std::int32_t* starts, const std::int32_t* ends,
                                             uint4* block, std::int32_t* positions, std::int32_t* lengths,
                                             std::int64_t chunks_per_column) {
  const std::int64_t w = blockIdx.x;
  const std::int64_t b = blockIdx.y;
  const std::int64_t width = gridDim.x;
  const std::int64_t n = static_cast<std::int64_t>(ends[b]) - starts[b];
  uint4* to = block + (b * width + w) * chunks_per_column;
  const uint4* from = w < n ? source.column(slots[b], w) : nullptr;
  for (std::int64_t c = static_cast<std::int64_t>(blockIdx.z) * blockDim.x + threadIdx.x;
       c < chunks_per_column; c += static_cast<std::int64_t>(blockDim.x) * gridDim.z) {
    to[c] = from != nullptr ? from[c] : make_uint4(0, 0, 0, 0);
  }
  if (blockIdx.z == 0 && threadIdx.x == 0) {
    const std::int64_t last = (n > 1 ? n : 1) - 1;
    positions[b * width + w] = static_cast<std::int32_t>(starts[b] + (w < n ? w : last));
    if (w == 0) lengths[b] = static_cast<std::int32_t>(n);
  }
}

}  // namespace ops::kernel
