#pragma once
// Epilogues and identity row mappings of the linear kernels, and
// `linear_finish_row`, the rule by which a kernel finishes the values one
// thread holds for a row: apply the epilogue in FP32, round once, store.

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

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

// Epilogues that finish a whole row themselves (fused forms whose result
// for one column depends on the row's earlier columns) set kFinishesRows and
// take every column of the row at once: apply_row<P>(row, first token, valid
// tokens, values); they store through their own addresses. Kernels whose
// threads hold only parts of a row gather it first (see the Q8 sliced-K
// kernel).
template <typename Epilogue, typename = void>
inline constexpr bool kLinearRowEpilogue = false;
template <typename Epilogue>
inline constexpr bool kLinearRowEpilogue<Epilogue, std::void_t<decltype(Epilogue::kFinishesRows)>> =
    Epilogue::kFinishesRows;

// Epilogues that combine two weight rows into one output (a gate row and
// its up row) set kPairsRows and take both scaled sums of an output element
// at once: apply_pair(output, output row, token, first, second). Kernels
// whose row mapping puts the pair in one thread (or one warp) call it.
template <typename Epilogue, typename = void>
inline constexpr bool kLinearPairEpilogue = false;
template <typename Epilogue>
inline constexpr bool kLinearPairEpilogue<Epilogue, std::void_t<decltype(Epilogue::kPairsRows)>> =
    Epilogue::kPairsRows;

// Finishes up to P values of `row` for tokens first .. first + valid - 1.
template <int P, typename Output, typename Epilogue>
__device__ __forceinline__ void linear_finish_row(const Output& output, const Epilogue& epilogue, int row,
                                                  int first_token, int valid_tokens,
                                                  const float (&values)[P]) {
  if constexpr (kLinearRowEpilogue<Epilogue>) {
    epilogue.template apply_row<P>(row, first_token, valid_tokens, values);
  } else {
#pragma unroll
    for (int i = 0; i < P; ++i) {
      if (i < valid_tokens)
        output.store(row, first_token + i, epilogue.apply(values[i], row, first_token + i));
    }
  }
}

}  // namespace ops
