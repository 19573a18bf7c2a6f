#pragma once
// Device code of the linear_topk selections, all merge sorts (descending) of
// the 64-bit candidate order keys (ops/common/score_id_order.h): a larger key
// is a better candidate, 0 an empty slot, and keys are ties only when they
// are equal, so any correct descending sort gives the same keys in the same
// order as the host reference's sort.
// - `warp_sort_descending`: 32 x PerLane keys in a warp's registers (position
//   lane * PerLane + slot), sorted runs of 2 merged into runs of 4, 8, ... by
//   bitonic merges (in-lane exchanges, then shuffles).
// - `block_merge_sort`: 512 keys in shared memory, sorted runs of 2 merged
//   into runs of 4, 8, ..., 512; each key finds its place in the merged run
//   by a binary search of the other run (stable: the first run wins ties).
// - `linear_topk_merge_kernel`: 32 input groups of one column to the best 16;
//   in the final level the last block of a column decodes the column.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/score_id_order.h"
#include "ops/linear_topk/linear_topk_plan.h"

namespace ops::kernel::topk {

constexpr int kSlots = kTopkCandidates;
constexpr int kMergeKeys = kTopkMergeFanIn * kSlots;

// Sorts the warp's 32 x PerLane keys descending (PerLane 1, 2 or 4); every
// lane of the warp calls it together.
template <int PerLane>
__device__ inline void warp_sort_descending(std::uint64_t (&keys)[PerLane]) {
  static_assert(PerLane == 1 || PerLane == 2 || PerLane == 4, "keys per lane");
  const int lane = static_cast<int>(threadIdx.x) % 32;
  constexpr int kCount = 32 * PerLane;
#pragma unroll
  for (int size = 2; size <= kCount; size *= 2) {
#pragma unroll
    for (int stride = size / 2; stride >= 1; stride /= 2) {
#pragma unroll
      for (int s = 0; s < PerLane; ++s) {
        // Runs of `size` alternate direction, the whole set descending.
        const bool descending = ((lane * PerLane + s) & size) == 0;
        if (stride < PerLane) {
          const int partner = s ^ stride;
          if (partner > s && (keys[s] < keys[partner]) == descending) {
            const std::uint64_t t = keys[s];
            keys[s] = keys[partner];
            keys[partner] = t;
          }
        } else {
          const int lane_stride = stride / PerLane;
          const std::uint64_t other = __shfl_xor_sync(0xffffffffu, keys[s], lane_stride);
          const bool lower = (lane & lane_stride) == 0;
          const bool keep_larger = lower == descending;
          keys[s] = keep_larger ? (keys[s] > other ? keys[s] : other) : (keys[s] < other ? keys[s] : other);
        }
      }
    }
  }
}

// Number of keys of the descending run[0..length) above v (strict) or at
// least v (or_equal).
__device__ inline int count_before(const std::uint64_t* run, int length, std::uint64_t v, bool or_equal) {
  int lo = 0, hi = length;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (run[mid] > v || (or_equal && run[mid] == v)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Sorts the 512 keys of a descending merge sort: a, b two shared buffers
// of 512 keys with the input in a; returns the buffer that holds the result.
// Every thread of the block calls it; it ends with a block barrier.
__device__ inline std::uint64_t* block_merge_sort(std::uint64_t* a, std::uint64_t* b) {
  const int tid = static_cast<int>(threadIdx.x), threads = static_cast<int>(blockDim.x);
  std::uint64_t *src = a, *dst = b;
  for (int run = 1; run < kMergeKeys; run *= 2) {
    for (int x = tid; x < kMergeKeys; x += threads) {
      const int first = x & ~(2 * run - 1), offset = x - first;
      const std::uint64_t v = src[x];
      const int place = offset < run ? offset + count_before(src + first + run, run, v, false)
                                     : offset - run + count_before(src + first, run, v, true);
      dst[first + place] = v;
    }
    __syncthreads();
    std::uint64_t* t = src;
    src = dst;
    dst = t;
  }
  return src;
}

// Block (o, c): input groups 32o..32o+31 of column c (groups beyond
// in_groups read as empty) to output group o. The final level then elects
// the column's last block through group_done, which merges the level's
// out_groups groups, writes the column's ids and scores and resets its
// counter.
template <bool Final>
__global__ void linear_topk_merge_kernel(const std::uint64_t* in, int in_groups, std::uint64_t* out,
                                         int out_groups, std::int32_t* group_done, std::int32_t* ids,
                                         float* scores) {
  __shared__ std::uint64_t buffers[2][kMergeKeys];
  __shared__ bool last;
  const int o = static_cast<int>(blockIdx.x), column = static_cast<int>(blockIdx.y);
  const int tid = static_cast<int>(threadIdx.x), threads = static_cast<int>(blockDim.x);
  for (int i = tid; i < kMergeKeys; i += threads) {
    const int group = o * kTopkMergeFanIn + i / kSlots;
    buffers[0][i] = group < in_groups
                        ? in[(static_cast<std::int64_t>(column) * in_groups + group) * kSlots + i % kSlots]
                        : 0;
  }
  __syncthreads();
  const std::uint64_t* best = block_merge_sort(buffers[0], buffers[1]);
  std::uint64_t* mine = out + (static_cast<std::int64_t>(column) * out_groups + o) * kSlots;
  if (tid < kSlots) mine[tid] = best[tid];
  if constexpr (Final) {
    __syncthreads();
    if (tid == 0) {
      __threadfence();
      last = atomicAdd(group_done + column, 1) == out_groups - 1;
    }
    __syncthreads();
    if (!last) return;
    __threadfence();
    const volatile std::uint64_t* level = out + static_cast<std::int64_t>(column) * out_groups * kSlots;
    for (int i = tid; i < kMergeKeys; i += threads) buffers[0][i] = i / kSlots < out_groups ? level[i] : 0;
    __syncthreads();
    best = block_merge_sort(buffers[0], buffers[1]);
    if (tid < kSlots) {
      ids[column * kSlots + tid] = id_from_order_key(best[tid]);
      scores[column * kSlots + tid] = score_from_order_key(best[tid]);
    }
    if (tid == 0) group_done[column] = 0;
  }
}

}  // namespace ops::kernel::topk
