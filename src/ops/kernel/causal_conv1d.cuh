#pragma once
// Device code of ops::causal_conv1d. For channel c and token t (FP32):
// taps u_k = x[c, t - 3 + k] when t - 3 + k >= 0, else state_in[c, t + k];
// acc = fma over k = 0..3 of weight[c, k] u_k in order; y = acc / (1 +
// exp(-acc)) rounded to BF16 at the channel's destination. The new state
// holds the last three inputs (x where it reaches, else the old state).

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/bf16_pack.cuh"

namespace ops::detail {

// The three destinations of the split output, by value: channels (counted
// in Element units: BF16 values or BF16 pairs) [0, W0) go to out0,
// [W0, W0 + W1) to out1, the rest to out2; each destination is [W, T].
template <typename Element, int W0, int W1, int W2>
struct CausalConvSplitOutput3 {
  Element* out0;
  Element* out1;
  Element* out2;

  struct Column {
    Element* data;        // element of token 0
    std::int64_t stride;  // elements between tokens
  };

  __device__ __forceinline__ Column column(std::int64_t c) const {
    if (c < W0) return Column{out0 + c, W0};
    if (c < W0 + W1) return Column{out1 + (c - W0), W1};
    return Column{out2 + (c - W0 - W1), W2};
  }
};

}  // namespace ops::detail

namespace ops::kernel {

__device__ __forceinline__ float silu(float v) { return __fdiv_rn(v, 1.0f + expf(-v)); }

// Blocks of 32 x T threads: x is the channel within the block's 32, y the
// token. The threads of token 0 stage the channel's state and weights in
// shared memory, and write the new state after the barrier.
template <typename Split>
__global__ void causal_conv1d_smallt_kernel(const __nv_bfloat16* x, const __nv_bfloat16* weight,
                                            const __nv_bfloat16* state_in, __nv_bfloat16* state_out,
                                            Split split, std::int32_t channels, std::int32_t tokens) {
  __shared__ float state[32][3];
  __shared__ float taps[32][4];
  const std::int64_t c = static_cast<std::int64_t>(blockIdx.x) * 32 + threadIdx.x;
  const int t = threadIdx.y;
  if (t == 0) {
#pragma unroll
    for (int j = 0; j < 3; ++j) {
      state[threadIdx.x][j] = c < channels ? __bfloat162float(state_in[c + channels * j]) : 0.0f;
    }
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      taps[threadIdx.x][k] = c < channels ? __bfloat162float(weight[c + channels * k]) : 0.0f;
    }
  }
  __syncthreads();
  if (c >= channels) return;
  float acc = 0.0f;
#pragma unroll
  for (int k = 0; k < 4; ++k) {
    const int source = t - 3 + k;
    const float u = source >= 0 ? __bfloat162float(x[c + static_cast<std::int64_t>(channels) * source])
                                : state[threadIdx.x][t + k];
    acc = fmaf(taps[threadIdx.x][k], u, acc);
  }
  const auto destination = split.column(c);
  destination.data[t * destination.stride] = kernel::round_bf16(silu(acc));
  if (t == 0) {
#pragma unroll
    for (int j = 0; j < 3; ++j) {
      const int source = tokens - 3 + j;
      state_out[c + channels * j] = source >= 0 ? x[c + static_cast<std::int64_t>(channels) * source]
                                                : kernel::round_bf16(state[threadIdx.x][tokens + j]);
    }
  }
}

// One thread per channel pair and token: block b covers pairs
// 256 (b mod (C / 512)) .. + 255 of token b / (C / 512). Reads the state,
// never writes it.
template <typename Split>
__global__ void causal_conv1d_prefill_pairs_kernel(const __nv_bfloat162* x, const __nv_bfloat16* weight,
                                                   const __nv_bfloat16* state_in, Split split,
                                                   std::int32_t channels) {
  const std::int32_t pair_blocks = channels / 512;
  const std::int64_t t = blockIdx.x / pair_blocks;
  const std::int64_t p = static_cast<std::int64_t>(blockIdx.x % pair_blocks) * 256 + threadIdx.x;
  const std::int64_t c = 2 * p;
  const std::int64_t pairs = channels / 2;
  float2 acc = make_float2(0.0f, 0.0f);
#pragma unroll
  for (int k = 0; k < 4; ++k) {
    const std::int64_t source = t - 3 + k;
    float2 u;
    if (source >= 0) {
      u = __bfloat1622float2(x[p + pairs * source]);
    } else {
      u = make_float2(__bfloat162float(state_in[c + channels * (t + k)]),
                      __bfloat162float(state_in[c + 1 + channels * (t + k)]));
    }
    acc.x = fmaf(__bfloat162float(weight[c + channels * k]), u.x, acc.x);
    acc.y = fmaf(__bfloat162float(weight[c + 1 + channels * k]), u.y, acc.y);
  }
  const auto destination = split.column(p);
  destination.data[t * destination.stride] = kernel::round_bf16_pair(silu(acc.x), silu(acc.y));
}

// The new state after a prefill: grid-stride over channels; all three values
// are read before any is written.
__global__ void causal_conv1d_prefill_state_kernel(const __nv_bfloat16* x, const __nv_bfloat16* state_in,
                                                   __nv_bfloat16* state_out, std::int32_t channels,
                                                   std::int64_t tokens) {
  for (std::int64_t c = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; c < channels;
       c += static_cast<std::int64_t>(gridDim.x) * blockDim.x) {
    __nv_bfloat16 next[3];
#pragma unroll
    for (int j = 0; j < 3; ++j) {
      const std::int64_t source = tokens - 3 + j;
      next[j] = source >= 0 ? x[c + channels * source] : state_in[c + channels * (tokens + j)];
    }
#pragma unroll
    for (int j = 0; j < 3; ++j) state_out[c + channels * j] = next[j];
  }
}

}  // namespace ops::kernel
