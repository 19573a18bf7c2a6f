#pragma once
// Device code of ops::target_logprobs: one block per column; block maximum
// of the valid rows, block sum of exp(x - m), then thread 0 writes
// (x_target - m) - log(sum).

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/block_reduce.cuh"

namespace ops::kernel {

template <int Threads>
__device__ __forceinline__ float target_logprobs_block_max(float v, float* scratch) {
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    v = fmaxf(v, __shfl_xor_sync(0xffffffffu, v, offset));
  }
  const int warp = threadIdx.x / 32;
  const int lane = threadIdx.x % 32;
  if (lane == 0) scratch[warp] = v;
  __syncthreads();
  float m = lane < Threads / 32 ? scratch[lane] : -INFINITY;
#pragma unroll
  for (int offset = 16; offset > 0; offset >>= 1) {
    m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, offset));
  }
  __syncthreads();
  return m;
}

template <int Threads>
__device__ __forceinline__ float block_reduce_sum(float v, float* scratch) {
  return block_sum<Threads>(v, scratch);
}

template <int Threads>
__global__ void target_logprobs_kernel(const __nv_bfloat16* logits, std::int64_t physical_rows,
                                       std::int64_t valid_rows, const std::int32_t* target_ids,
                                       float* output) {
  __shared__ float scratch[Threads / 32];
  const std::int64_t c = blockIdx.x;
  const __nv_bfloat16* column = logits + c * physical_rows;
  float m = -INFINITY;
  for (std::int64_t r = threadIdx.x; r < valid_rows; r += Threads) {
    m = fmaxf(m, __bfloat162float(column[r]));
  }
  m = target_logprobs_block_max<Threads>(m, scratch);
  float sum = 0.0f;
  for (std::int64_t r = threadIdx.x; r < valid_rows; r += Threads) {
    sum += expf(__bfloat162float(column[r]) - m);
  }
  sum = block_reduce_sum<Threads>(sum, scratch);
  if (threadIdx.x == 0) output[c] = (__bfloat162float(column[target_ids[c]]) - m) - logf(sum);
}

}  // namespace ops::kernel
