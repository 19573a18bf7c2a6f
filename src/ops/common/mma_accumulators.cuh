#pragma once
// Where the accumulator elements of the m16n8 tensor-core MMAs sit in a
// warp's tile. Lane l holds four elements of each 16x8 fragment: e = 0, 1 in
// row l/4 and e = 2, 3 eight rows below, at columns 2(l%4) and 2(l%4) + 1.
// A warp's tile of MT x NT fragments stacks them 16 rows and 8 columns
// apart. Rows and columns are the MMA's own (A's rows, B's columns); each
// kernel maps them to weight rows or tokens.

#include <cuda_runtime.h>

namespace ops {

// Row, within the warp's tile, of element e of the fragments in row block m.
__host__ __device__ __forceinline__ constexpr int mma_accumulator_row(int lane, int m, int e) {
  return 16 * m + lane / 4 + 8 * (e / 2);
}

// Column, within the warp's tile, of element e of the fragments in column
// block j.
__host__ __device__ __forceinline__ constexpr int mma_accumulator_column(int lane, int j, int e) {
  return 8 * j + 2 * (lane % 4) + e % 2;
}

// Calls visit(m, j, e, row, column) for each of the lane's MT x NT x 4
// accumulator elements, in that loop order, fully unrolled.
template <int MT, int NT, typename Visit>
__device__ __forceinline__ void for_each_mma_accumulator(int lane, Visit&& visit) {
#pragma unroll
  for (int m = 0; m < MT; ++m) {
#pragma unroll
    for (int j = 0; j < NT; ++j) {
#pragma unroll
      for (int e = 0; e < 4; ++e)
        visit(m, j, e, mma_accumulator_row(lane, m, e), mma_accumulator_column(lane, j, e));
    }
  }
}

}  // namespace ops
