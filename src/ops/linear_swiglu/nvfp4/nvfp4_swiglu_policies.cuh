#pragma once
// The SwiGLU policies the NVFP4 A16 kernels take from the linear_swiglu
// units (how the kernels use them: ops/linear/nvfp4/nvfp4_swiglu_hooks.cuh;
// the A4 MMA kernels take the token-major policies of
// token_major_mma_epilogue.cuh). The
// weight's rows [0, half) are the gate and [half, 2 half) the up
// projection; output f pairs gate row f with up row half + f.

#include <cuda_runtime.h>

#include "ops/linear_swiglu/silu.h"

namespace ops::detail {

// GEMV, SIMT and sliced-K kernels: one thread holds both FP32 sums (already
// scaled by the weight scale) and stores silu(gate) x up, rounded once by
// the output.
struct Nvfp4SwiGluEpilogue {
  static constexpr bool kSwiGluPairs = true;
  __device__ __forceinline__ float apply_pair(float gate, float up) const { return silu(gate) * up; }
};

// R = 1 (GEMV, SIMT): each warp multiplies the gate row and the up row of
// its output (the kernel places the output row). R = 8 (sliced-K): block
// tile rows 0-7 are the gate rows 8b .. 8b + 7 and rows 8-15 their up rows.
template <int R>
struct Nvfp4SwiGluRows {
  static_assert(R == 1 || R == 8);
  int half = 0;
  __device__ __forceinline__ int weight_row(int block_row_base, int r) const {
    const int base = block_row_base / 2;  // 8 outputs per 16-row tile
    return r < 8 ? base + r : half + base + (r - 8);
  }
};

}  // namespace ops::detail
