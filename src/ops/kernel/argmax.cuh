#pragma once
// Device code of ops::argmax, ordered by ops::argmax_better (a NaN ranks
// below every number).

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/argmax_order.h"

namespace ops::kernel {

// One block of 512 per column: every thread starts from (row 0, index 0),
// scans its rows, then a shared-memory tree keeps the better of each pair.
__global__ void argmax_kernel(const __nv_bfloat16* logits, std::int64_t physical_rows,
                              std::int32_t valid_rows, std::int32_t* out) {
  __shared__ float values[512];
  __shared__ std::int32_t indices[512];
  const __nv_bfloat16* column = logits + static_cast<std::int64_t>(blockIdx.x) * physical_rows;
  float best = __bfloat162float(column[0]);
  std::int32_t best_index = 0;
  for (std::int32_t r = threadIdx.x; r < valid_rows; r += blockDim.x) {
    const float v = __bfloat162float(column[r]);
    if (argmax_better(v, r, best, best_index)) {
      best = v;
      best_index = r;
    }
  }
  values[threadIdx.x] = best;
  indices[threadIdx.x] = best_index;
  __syncthreads();
  for (int half = 256; half > 0; half >>= 1) {
    if (static_cast<int>(threadIdx.x) < half &&
        argmax_better(values[threadIdx.x + half], indices[threadIdx.x + half], values[threadIdx.x],
                      indices[threadIdx.x])) {
      values[threadIdx.x] = values[threadIdx.x + half];
      indices[threadIdx.x] = indices[threadIdx.x + half];
    }
    __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = indices[0];
}

// Block (g, t) of a token slice: thread j takes row g * tile + j; rows
// beyond the valid ones and NaN logits become (-inf, INT32_MAX). The block's
// winner merges into out[t] (zeroed before the launch) with a
// compare-and-swap loop.
__global__ void argmax_tiled_atomic_kernel(const __nv_bfloat16* logits, std::int64_t physical_rows,
                                           std::int32_t valid_rows, std::int32_t* out) {
  __shared__ float warp_values[32];
  __shared__ std::int32_t warp_indices[32];
  const std::int64_t t = blockIdx.y;
  const __nv_bfloat16* column = logits + t * physical_rows;
  const std::int64_t row = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  float v = -INFINITY;
  std::int32_t index = 2147483647;
  if (row < valid_rows) {
    const float x = __bfloat162float(column[row]);
    if (!isnan(x)) {
      v = x;
      index = static_cast<std::int32_t>(row);
    }
  }
  for (int offset = 16; offset > 0; offset >>= 1) {
    const float ov = __shfl_xor_sync(0xffffffffu, v, offset);
    const std::int32_t oi = __shfl_xor_sync(0xffffffffu, index, offset);
    if (argmax_better(ov, oi, v, index)) {
      v = ov;
      index = oi;
    }
  }
  const int warp = threadIdx.x / 32;
  const int lane = threadIdx.x % 32;
  if (lane == 0) {
    warp_values[warp] = v;
    warp_indices[warp] = index;
  }
  __syncthreads();
  if (warp != 0) return;
  const int warps = blockDim.x / 32;
  v = lane < warps ? warp_values[lane] : -INFINITY;
  index = lane < warps ? warp_indices[lane] : 2147483647;
  for (int offset = 16; offset > 0; offset >>= 1) {
    const float ov = __shfl_xor_sync(0xffffffffu, v, offset);
    const std::int32_t oi = __shfl_xor_sync(0xffffffffu, index, offset);
    if (argmax_better(ov, oi, v, index)) {
      v = ov;
      index = oi;
    }
  }
  if (lane != 0 || index == 2147483647) return;
  std::int32_t current = out[t];
  while (true) {
    const float current_value = __bfloat162float(column[current]);
    if (!argmax_better(v, index, current_value, current)) return;
    const std::int32_t seen = atomicCAS(out + t, current, index);
    if (seen == current) return;
    current = seen;
  }
}

}  // namespace ops::kernel
