#pragma once
// The K loop and the cross-warp sum shared by the sliced-K tensor-core
// kernels (Q8, grouped Q8 and FP8): chunks of K staged in shared memory with
// asynchronous copies through one buffer or two, each chunk split between
// the warps of a slice group; then the groups' FP32 fragments are added in a
// fixed order through shared memory. Both are block-wide: every thread of
// the block calls them together.

#include <cuda_runtime.h>

#include "ops/common/memory.cuh"

namespace ops::detail {

// Runs `chunks` K chunks. `copy(c, stage)` issues chunk c's asynchronous
// copies into buffer `stage`; `compute(c, stage)` uses the buffer once every
// thread's copies have landed. One stage: copy, wait, compute in turn. Two
// stages: chunk c + 1 is in flight while chunk c is computed.
template <int Stages, typename Copy, typename Compute>
__device__ __forceinline__ void sliced_k_pipeline(int chunks, Copy&& copy, Compute&& compute) {
  static_assert(Stages == 1 || Stages == 2, "one or two stages");
  if constexpr (Stages == 1) {
    for (int c = 0; c < chunks; ++c) {
      if (c > 0) __syncthreads();
      copy(c, 0);
      cp_commit();
      cp_wait<0>();
      __syncthreads();
      compute(c, 0);
    }
  } else {
    copy(0, 0);
    cp_commit();
    cp_wait<0>();
    __syncthreads();
    for (int c = 0; c < chunks; ++c) {
      if (c + 1 < chunks) {
        copy(c + 1, (c + 1) % 2);
        cp_commit();
      }
      compute(c, c % 2);
      __syncthreads();
      cp_wait<0>();
      __syncthreads();
    }
  }
}

// Adds the m16n8 FP32 fragments `total` of the `slices` warps of this warp's
// slice group (this warp is slice `slice`, the group's warps are
// consecutive) in the order ((s0 + s1) + (s2 + s3)) + ...: odd slices store,
// even slices add their neighbour, slice 0 adds the even slices' sums in
// ascending order. `scratch` (which may alias the pipeline's buffers) holds
// 512 x NT bytes per warp of the block. Returns true on slice 0, which then
// holds the group's sum; the other warps are done.
template <int NT>
__device__ __forceinline__ bool sliced_k_reduce(float (&total)[NT][4], unsigned char* scratch, int warp,
                                                int slice, int slices, int lane) {
  auto region = [&](int w, int j) {
    return reinterpret_cast<float*>(scratch + (w * NT + j) * 512 + lane * 16);
  };
  auto add = [&](int w) {
#pragma unroll
    for (int j = 0; j < NT; ++j) {
      const float4 v = load_vec<float4>(region(w, j));
      total[j][0] += v.x;
      total[j][1] += v.y;
      total[j][2] += v.z;
      total[j][3] += v.w;
    }
  };
  auto store = [&]() {
#pragma unroll
    for (int j = 0; j < NT; ++j)
      store_vec<float>(region(warp, j), make_float4(total[j][0], total[j][1], total[j][2], total[j][3]));
  };
  __syncthreads();  // the last chunk's readers are done with the buffers
  if (slice % 2 == 1) store();
  __syncthreads();
  if (slice % 2 == 0 && slice + 1 < slices) add(warp + 1);
  __syncthreads();
  if (slice % 2 == 0 && slice != 0) store();
  __syncthreads();
  if (slice != 0) return false;
  for (int s = 2; s < slices; s += 2) add(warp + s);
  return true;
}

}  // namespace ops::detail
