#pragma once
// cub::BlockMergeSort for device code compiled by the host compiler: the
// block's keys meet in the temporary storage, one thread sorts them (stable),
// and each thread takes back its blocked range. Every thread of the block
// must call Sort; reusing the storage needs a barrier first, as with cub.

#include <algorithm>

#include "cuda_runtime.h"

namespace cub {

template <typename Key, int BlockThreads, int ItemsPerThread>
class BlockMergeSort {
 public:
  struct TempStorage {
    Key keys[BlockThreads * ItemsPerThread];
  };
  explicit BlockMergeSort(TempStorage& storage) : storage_(storage) {}

  template <typename Compare>
  void Sort(Key (&keys)[ItemsPerThread], Compare compare) {
    const unsigned t = threadIdx.x;
    for (int i = 0; i < ItemsPerThread; ++i) storage_.keys[t * ItemsPerThread + i] = keys[i];
    __syncthreads();
    if (t == 0) std::stable_sort(storage_.keys, storage_.keys + BlockThreads * ItemsPerThread, compare);
    __syncthreads();
    for (int i = 0; i < ItemsPerThread; ++i) keys[i] = storage_.keys[t * ItemsPerThread + i];
  }

 private:
  TempStorage& storage_;
};

}  // namespace cub
