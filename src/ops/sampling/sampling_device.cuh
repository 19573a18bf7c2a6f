#pragma once
// Device building blocks of the sampler kernels, shared with the speculative
// acceptance kernels: logit loads with penalties, block reductions in the
// sampling order, the per-thread candidate lists and the 512-key block sort.

#include <cub/block/block_merge_sort.cuh>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/sampling_math.h"
#include "ops/common/sampling_workspace.h"

namespace ops::kernel {

inline constexpr int kSamplingThreads = 256;

using OrderKey = unsigned long long;

struct KeyGreater {
  __device__ bool operator()(const OrderKey& a, const OrderKey& b) const { return a > b; }
};

using SamplingKeySort = cub::BlockMergeSort<OrderKey, kSamplingThreads, 2>;

// The logit of `id` in a BF16 column after the row's penalties; `extra` is
// added to the stored count (the proposals that precede a verify column).
__device__ __forceinline__ float sampling_load_adjusted(const std::uint16_t* column,
                                                        const drelix::ops::SamplingConfig& config,
                                                        std::int32_t id, std::int32_t extra = 0) {
  const float x = drelix::bf16_to_float(column[id]);
  if (!sampling_has_penalties(config)) return x;
  const auto* counts = reinterpret_cast<const std::int32_t*>(config.token_counts);
  const std::int32_t count = (counts != nullptr ? counts[id] : 0) + extra;
  return sampling_adjusted_logit(x, config, count);
}

// Whether the multi-block path applies to (token_domain, lanes).
__device__ __forceinline__ bool sampling_multi_block_applies(int token_domain, int lanes) {
  if (token_domain <= 256 || lanes > kSamplingMaxLanes || lanes < 1) return false;
  const int g = (token_domain + kSamplingGroupIds - 1) / kSamplingGroupIds;
  const int f = (g + kSamplingGroupsPerFinalize - 1) / kSamplingGroupsPerFinalize;
  return f >= 1 && f <= kSamplingGroupsPerFinalize;
}

__device__ __forceinline__ OrderKey warp_max_key(OrderKey key) {
  for (int offset = 16; offset > 0; offset >>= 1) {
    const OrderKey other = __shfl_xor_sync(0xffffffffu, key, offset);
    key = other > key ? other : key;
  }
  return key;
}

// Block-wide maximum of one key per thread; every thread gets the result.
__device__ __forceinline__ OrderKey block_max_key(OrderKey key, OrderKey* warp_slots /* [8] */) {
  key = warp_max_key(key);
  const int warp = threadIdx.x / 32;
  if ((threadIdx.x & 31) == 0) warp_slots[warp] = key;
  __syncthreads();
  OrderKey best = threadIdx.x < kSamplingThreads / 32 ? warp_slots[threadIdx.x & 7] : 0ull;
  if (threadIdx.x < 32) {
    best = warp_max_key(threadIdx.x < kSamplingThreads / 32 ? best : 0ull);
    if (threadIdx.x == 0) warp_slots[0] = best;
  }
  __syncthreads();
  best = warp_slots[0];
  __syncthreads();
  return best;
}

// Sorts two keys per thread in descending order across the block and writes
// the first `cap` keys to top[0..cap).
__device__ __forceinline__ void block_top_keys(OrderKey (&keys)[2], int cap,
                                               typename SamplingKeySort::TempStorage& temp, OrderKey* top) {
  SamplingKeySort(temp).Sort(keys, KeyGreater{});
  for (int i = 0; i < 2; ++i) {
    const int rank = 2 * static_cast<int>(threadIdx.x) + i;
    if (rank < cap) top[rank] = keys[i];
  }
  __syncthreads();
}

// Inserts (score, id) into a best-first list of `cap` entries when it
// precedes the current last entry; later entries shift down.
__device__ __forceinline__ void sampling_insert_candidate(float* scores, std::int32_t* ids, int cap, float score,
                                                          std::int32_t id) {
  if (!sampling_precedes(score, id, scores[cap - 1], ids[cap - 1])) return;
  int j = cap - 1;
  while (j > 0 && sampling_precedes(score, id, scores[j - 1], ids[j - 1])) {
    scores[j] = scores[j - 1];
    ids[j] = ids[j - 1];
    --j;
  }
  scores[j] = score;
  ids[j] = id;
}

}  // namespace ops::kernel
