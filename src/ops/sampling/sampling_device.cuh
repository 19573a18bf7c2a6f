#pragma once
// Device building blocks of the sampler kernels, shared with the speculative
// acceptance kernels: logit loads with penalties, block reductions in the
// sampling order, the per-thread candidate lists and the 512-key block sort.

#include <cstdint>
#include <cub/block/block_merge_sort.cuh>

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
                                                        const ops::SamplingConfig& config, std::int32_t id,
                                                        std::int32_t extra = 0) {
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
__device__ __forceinline__ void sampling_insert_candidate(float* scores, std::int32_t* ids, int cap,
                                                          float score, std::int32_t id) {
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

namespace ops::kernel {

// Shared memory of the row selection: 256 threads x 20 candidate slots; the
// first entries hold the result.
struct RowSelectStorage {
  float scores[kSamplingThreads * kMaxSamplingCandidates];
  std::int32_t ids[kSamplingThreads * kMaxSamplingCandidates];
};

// Block-wide best (adjusted logit, id) of ids [0, token_domain) in the
// sampling order (lower id on ties); every thread returns it.
template <typename Adjusted>
__device__ std::int32_t block_row_argmax(Adjusted adjusted, int token_domain, RowSelectStorage& s) {
  const int t = threadIdx.x;
  float best = -INFINITY;
  std::int32_t best_id = kNoCandidateId;
  for (int id = t; id < token_domain; id += kSamplingThreads) {
    const float score = adjusted(id);
    if (sampling_precedes(score, id, best, best_id)) {
      best = score;
      best_id = id;
    }
  }
  s.scores[t] = best;
  s.ids[t] = best_id;
  __syncthreads();
  for (int stride = kSamplingThreads / 2; stride > 0; stride >>= 1) {
    if (t < stride && sampling_precedes(s.scores[t + stride], s.ids[t + stride], s.scores[t], s.ids[t])) {
      s.scores[t] = s.scores[t + stride];
      s.ids[t] = s.ids[t + stride];
    }
    __syncthreads();
  }
  const std::int32_t winner = s.ids[0];
  __syncthreads();
  return winner;
}

// The best `cap` candidates of ids [0, token_domain) in the sampling order,
// left in s.scores/s.ids[0..cap) for every thread: a bitonic sort of one id
// per thread for domains up to 256, per-thread insertion lists merged by
// thread 0 otherwise.
template <typename Adjusted>
__device__ void block_row_candidates(Adjusted adjusted, int token_domain, int cap, RowSelectStorage& s) {
  const int t = threadIdx.x;
  if (token_domain <= kSamplingThreads) {
    // Ids beyond the domain and NaN scores are absent: (-inf, no candidate).
    const float score = t < token_domain ? adjusted(t) : -INFINITY;
    const bool present = t < token_domain && score == score;
    s.scores[t] = present ? score : -INFINITY;
    s.ids[t] = present ? t : kNoCandidateId;
    __syncthreads();
    for (int k = 2; k <= kSamplingThreads; k <<= 1) {
      for (int j = k >> 1; j > 0; j >>= 1) {
        const int partner = t ^ j;
        if (partner > t) {
          const bool best_first = (t & k) == 0;
          const bool partner_first =
              sampling_precedes(s.scores[partner], s.ids[partner], s.scores[t], s.ids[t]);
          const bool self_first = sampling_precedes(s.scores[t], s.ids[t], s.scores[partner], s.ids[partner]);
          if (best_first ? partner_first : self_first) {
            const float sc = s.scores[t];
            const std::int32_t si = s.ids[t];
            s.scores[t] = s.scores[partner];
            s.ids[t] = s.ids[partner];
            s.scores[partner] = sc;
            s.ids[partner] = si;
          }
        }
        __syncthreads();
      }
    }
    return;
  }
  float scores[kMaxSamplingCandidates];
  std::int32_t ids[kMaxSamplingCandidates];
  for (int j = 0; j < kMaxSamplingCandidates; ++j) {
    scores[j] = -INFINITY;
    ids[j] = kNoCandidateId;
  }
  for (int id = t; id < token_domain; id += kSamplingThreads)
    sampling_insert_candidate(scores, ids, cap, adjusted(id), id);
  for (int j = 0; j < kMaxSamplingCandidates; ++j) {
    s.scores[t * kMaxSamplingCandidates + j] = scores[j];
    s.ids[t * kMaxSamplingCandidates + j] = ids[j];
  }
  __syncthreads();
  if (t == 0) {
    for (int j = 0; j < kMaxSamplingCandidates; ++j) {
      scores[j] = -INFINITY;
      ids[j] = kNoCandidateId;
    }
    for (int i = 0; i < kSamplingThreads * kMaxSamplingCandidates; ++i) {
      if (s.ids[i] != kNoCandidateId) sampling_insert_candidate(scores, ids, cap, s.scores[i], s.ids[i]);
    }
    for (int j = 0; j < cap; ++j) {
      s.scores[j] = scores[j];
      s.ids[j] = ids[j];
    }
  }
  __syncthreads();
}

// The keys of ids 512 x group + thread and + 256 of one column (0 beyond the
// domain) reduced to the group's best: slot 0 for a greedy lane, the best cap
// keys otherwise, stored at `slots`.
template <typename Adjusted>
__device__ void partial_group_keys(Adjusted adjusted, int group, int token_domain, bool greedy, int cap,
                                   OrderKey* slots, typename SamplingKeySort::TempStorage& sort_storage,
                                   OrderKey* warp_slots, OrderKey* top) {
  const int t = threadIdx.x;
  OrderKey keys[2];
  for (int i = 0; i < 2; ++i) {
    const int id = group * kSamplingGroupIds + t + i * kSamplingThreads;
    keys[i] = id < token_domain ? score_id_order_key(adjusted(id), id) : 0ull;
  }
  if (greedy) {
    const OrderKey best = block_max_key(keys[0] > keys[1] ? keys[0] : keys[1], warp_slots);
    if (t == 0) slots[0] = best;
    return;
  }
  block_top_keys(keys, cap, sort_storage, top);
  if (t < cap) slots[t] = top[t];
}

// Reduces the cap keys of `groups` consecutive groups starting at `first`
// (slots of one lane or column from `keys_base`) into top[0..cap).
__device__ inline void reduce_group_keys(const OrderKey* keys_base, int first, int groups, bool greedy,
                                         int cap, typename SamplingKeySort::TempStorage& sort_storage,
                                         OrderKey* warp_slots, OrderKey* top) {
  const int t = threadIdx.x;
  OrderKey keys[2];
  for (int i = 0; i < 2; ++i) {
    const int slot = t + i * kSamplingThreads;
    keys[i] = slot < groups * cap
                  ? __ldcg(keys_base + static_cast<std::int64_t>(first + slot / cap) * kSamplingKeySlots +
                           slot % cap)
                  : 0ull;
  }
  if (greedy) {
    const OrderKey best = block_max_key(keys[0] > keys[1] ? keys[0] : keys[1], warp_slots);
    if (t == 0) top[0] = best;
    __syncthreads();
  } else {
    block_top_keys(keys, cap, sort_storage, top);
  }
}

}  // namespace ops::kernel
