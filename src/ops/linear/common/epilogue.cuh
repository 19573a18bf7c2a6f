#pragma once
// Epilogues and identity row mappings of the linear kernels, and
// `linear_finish_row`, the rule by which a kernel finishes the values one
// thread holds for a row: apply the epilogue in FP32, round once, store.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/linear/common/output.cuh"

namespace ops {

struct LinearIdentityEpilogue {
  __device__ __forceinline__ float apply(float value, int, int) const { return value; }
};

// Adds the old BF16 residual in FP32 before the one rounding. The residual
// may be the output itself: each element is read and rewritten by the one
// thread that owns it.
struct LinearResidualAddEpilogue {
  LinearBf16InputView residual;
  __device__ __forceinline__ float apply(float value, int r, int t) const {
    return value + residual.load(r, t);
  }
};

// Identity row mappings: output row b + i comes from weight row b + i.
struct LinearIdentityRows {
  __device__ __forceinline__ int weight_row(int block_row_base, int tile_row) const {
    return block_row_base + tile_row;
  }
};
using Q8SlicedKIdentityRows = LinearIdentityRows;
using Fp8IdentityRows = LinearIdentityRows;
using Nvfp4IdentityRows = LinearIdentityRows;
template <typename Schedule>
struct Q8MmaIdentityRows : LinearIdentityRows {};
template <int R>
struct Q4IdentityRows : LinearIdentityRows {};
template <int R>
struct Q5IdentityRows : LinearIdentityRows {};

// Finishes up to P values of `row` for tokens first .. first + valid - 1.
template <int P, typename Output, typename Epilogue>
__device__ __forceinline__ void linear_finish_row(const Output& output, const Epilogue& epilogue, int row,
                                                  int first_token, int valid_tokens,
                                                  const float (&values)[P]) {
#pragma unroll
  for (int i = 0; i < P; ++i) {
    if (i < valid_tokens) output.store(row, first_token + i, epilogue.apply(values[i], row, first_token + i));
  }
}

}  // namespace ops
