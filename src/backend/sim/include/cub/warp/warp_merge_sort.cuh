#pragma once
// cub::WarpMergeSort for device code compiled by the host compiler: the
// warp's keys meet in the temporary storage, lane 0 sorts them (stable), and
// each lane takes back its blocked range. Every lane of the logical warp must
// call Sort.

#include <algorithm>

#include "cuda_runtime.h"

namespace cub {

template <typename Key, int ItemsPerThread, int LogicalWarpThreads = 32>
class WarpMergeSort {
 public:
  struct TempStorage {
    Key keys[LogicalWarpThreads * ItemsPerThread];
  };
  explicit WarpMergeSort(TempStorage& storage) : storage_(storage) {}

  template <typename Compare>
  void Sort(Key (&keys)[ItemsPerThread], Compare compare) {
    const unsigned lane = threadIdx.x % LogicalWarpThreads;
    const unsigned mask = LogicalWarpThreads == 32
                              ? 0xffffffffu
                              : (((1u << LogicalWarpThreads) - 1u)
                                 << (threadIdx.x % 32 / LogicalWarpThreads * LogicalWarpThreads));
    for (int i = 0; i < ItemsPerThread; ++i) storage_.keys[lane * ItemsPerThread + i] = keys[i];
    __syncwarp(mask);
    if (lane == 0) {
      std::stable_sort(storage_.keys, storage_.keys + LogicalWarpThreads * ItemsPerThread, compare);
    }
    __syncwarp(mask);
    for (int i = 0; i < ItemsPerThread; ++i) keys[i] = storage_.keys[lane * ItemsPerThread + i];
    __syncwarp(mask);
  }

 private:
  TempStorage& storage_;
};

}  // namespace cub
