#pragma once
// Kernels of ops::sample: the row kernel (one 256-thread block per lane) and
// the multi-block pair (partial top-k over 512-id groups, then the finalize
// groups, whose last block per lane draws), plus the token-count increment.
// Arithmetic: ops/common/sampling_math.h, shared with the host reference.

#include <cstdint>

#include "ops/sampling/sampling_device.cuh"

namespace ops::kernel {

// Candidate scores and ids, then the support and the draw (thread 0 only).
__device__ __forceinline__ std::int32_t sampling_draw_from_candidates(const float* scores, const std::int32_t* ids,
                                                                      int cap,
                                                                      const drelix::ops::SamplingConfig& config,
                                                                      std::int32_t position, int draw_index) {
  float probs[kMaxSamplingCandidates];
  const int support =
      sampling_normalize_support(scores, cap, config.temperature, config.top_p, config.min_p, probs);
  const float u = sampling_uniform(config.seed, position, draw_index);
  return ids[sampling_choose(probs, support, u)];
}

__device__ __forceinline__ void sampling_emit(std::int32_t* out, int lane, const drelix::ops::SamplingConfig& config,
                                              std::int32_t id, int token_domain) {
  out[lane] = id;
  auto* counts = reinterpret_cast<std::int32_t*>(config.token_counts);
  if (counts != nullptr && id >= 0 && id < token_domain) atomicAdd(counts + id, 1);
}

__global__ void __launch_bounds__(kSamplingThreads)
    sample_row_kernel(const std::uint16_t* __restrict__ logits, std::int32_t* __restrict__ out,
                      const drelix::ops::SamplingConfig* __restrict__ configs,
                      const std::int32_t* __restrict__ logical_positions, int draw_index, int token_domain,
                      int physical_rows) {
  __shared__ float s_scores[kSamplingThreads * kMaxSamplingCandidates];
  __shared__ std::int32_t s_ids[kSamplingThreads * kMaxSamplingCandidates];
  const int lane = blockIdx.x;
  const int t = threadIdx.x;
  const drelix::ops::SamplingConfig config = configs[lane];
  const std::uint16_t* column = logits + static_cast<std::int64_t>(lane) * physical_rows;

  if (sampling_is_greedy(config)) {
    float best = -INFINITY;
    std::int32_t best_id = kNoCandidateId;
    for (int id = t; id < token_domain; id += kSamplingThreads) {
      const float s = sampling_load_adjusted(column, config, id);
      if (sampling_precedes(s, id, best, best_id)) {
        best = s;
        best_id = id;
      }
    }
    s_scores[t] = best;
    s_ids[t] = best_id;
    __syncthreads();
    for (int stride = kSamplingThreads / 2; stride > 0; stride >>= 1) {
      if (t < stride && sampling_precedes(s_scores[t + stride], s_ids[t + stride], s_scores[t], s_ids[t])) {
        s_scores[t] = s_scores[t + stride];
        s_ids[t] = s_ids[t + stride];
      }
      __syncthreads();
    }
    if (t == 0) sampling_emit(out, lane, config, s_ids[0], token_domain);
    return;
  }
  // The multi-block kernels own sampled lanes whenever they apply.
  if (sampling_multi_block_applies(token_domain, static_cast<int>(gridDim.x))) return;
  const int cap = sampling_candidate_cap(config.top_k, token_domain);

  if (token_domain <= kSamplingThreads) {
    s_scores[t] = t < token_domain ? sampling_load_adjusted(column, config, t) : -INFINITY;
    s_ids[t] = t < token_domain ? t : kNoCandidateId;
    __syncthreads();
    // Bitonic sort of 256 entries, best first in the sampling order.
    for (int k = 2; k <= kSamplingThreads; k <<= 1) {
      for (int j = k >> 1; j > 0; j >>= 1) {
        const int partner = t ^ j;
        if (partner > t) {
          const bool best_first = (t & k) == 0;
          const bool partner_first = sampling_precedes(s_scores[partner], s_ids[partner], s_scores[t], s_ids[t]);
          const bool self_first = sampling_precedes(s_scores[t], s_ids[t], s_scores[partner], s_ids[partner]);
          if (best_first ? partner_first : self_first) {
            const float sc = s_scores[t];
            const std::int32_t si = s_ids[t];
            s_scores[t] = s_scores[partner];
            s_ids[t] = s_ids[partner];
            s_scores[partner] = sc;
            s_ids[partner] = si;
          }
        }
        __syncthreads();
      }
    }
  } else {
    float scores[kMaxSamplingCandidates];
    std::int32_t ids[kMaxSamplingCandidates];
    for (int j = 0; j < kMaxSamplingCandidates; ++j) {
      scores[j] = -INFINITY;
      ids[j] = kNoCandidateId;
    }
    for (int id = t; id < token_domain; id += kSamplingThreads) {
      sampling_insert_candidate(scores, ids, cap, sampling_load_adjusted(column, config, id), id);
    }
    for (int j = 0; j < kMaxSamplingCandidates; ++j) {
      s_scores[t * kMaxSamplingCandidates + j] = scores[j];
      s_ids[t * kMaxSamplingCandidates + j] = ids[j];
    }
    __syncthreads();
    if (t == 0) {
      for (int j = 0; j < kMaxSamplingCandidates; ++j) {
        scores[j] = -INFINITY;
        ids[j] = kNoCandidateId;
      }
      for (int i = 0; i < kSamplingThreads * kMaxSamplingCandidates; ++i) {
        if (s_ids[i] != kNoCandidateId) sampling_insert_candidate(scores, ids, cap, s_scores[i], s_ids[i]);
      }
      for (int j = 0; j < cap; ++j) {
        s_scores[j] = scores[j];
        s_ids[j] = ids[j];
      }
    }
    __syncthreads();
  }
  if (t == 0) {
    const std::int32_t id = sampling_draw_from_candidates(s_scores, s_ids, cap, config,
                                                          logical_positions[lane], draw_index);
    sampling_emit(out, lane, config, id, token_domain);
  }
}

__global__ void __launch_bounds__(kSamplingThreads)
    sampling_partial_topk_kernel(const std::uint16_t* __restrict__ logits,
                                 const drelix::ops::SamplingConfig* __restrict__ configs, int token_domain,
                                 int physical_rows, SamplingWorkspace workspace) {
  __shared__ typename SamplingKeySort::TempStorage sort_storage;
  __shared__ OrderKey warp_slots[kSamplingThreads / 32];
  __shared__ OrderKey top[kMaxSamplingCandidates];
  const int group = blockIdx.x;
  const int lane = blockIdx.y;
  const int t = threadIdx.x;
  if (group == 0 && t == 0) workspace.group_counters[lane] = 0;
  const drelix::ops::SamplingConfig config = configs[lane];
  const std::uint16_t* column = logits + static_cast<std::int64_t>(lane) * physical_rows;
  OrderKey keys[2];
  for (int i = 0; i < 2; ++i) {
    const int id = group * kSamplingGroupIds + t + i * kSamplingThreads;
    keys[i] = id < token_domain ? score_id_order_key(sampling_load_adjusted(column, config, id), id) : 0ull;
  }
  OrderKey* slots = reinterpret_cast<OrderKey*>(workspace.partial_keys) +
                    sampling_partial_offset(workspace.total_groups, lane, group, 0);
  if (sampling_is_greedy(config)) {
    const OrderKey best = block_max_key(keys[0] > keys[1] ? keys[0] : keys[1], warp_slots);
    if (t == 0) slots[0] = best;
    return;
  }
  const int cap = sampling_candidate_cap(config.top_k, token_domain);
  block_top_keys(keys, cap, sort_storage, top);
  if (t < cap) slots[t] = top[t];
}

__global__ void __launch_bounds__(kSamplingThreads)
    sampling_group_finalize_sample_kernel(std::int32_t* __restrict__ out,
                                          const drelix::ops::SamplingConfig* __restrict__ configs,
                                          const std::int32_t* __restrict__ logical_positions, int draw_index,
                                          int token_domain, int partial_groups, int finalize_groups,
                                          SamplingWorkspace workspace) {
  __shared__ typename SamplingKeySort::TempStorage sort_storage;
  __shared__ OrderKey warp_slots[kSamplingThreads / 32];
  __shared__ OrderKey top[kMaxSamplingCandidates];
  __shared__ bool last_block;
  const int f = blockIdx.x;
  const int lane = blockIdx.y;
  const int t = threadIdx.x;
  const drelix::ops::SamplingConfig config = configs[lane];
  const bool greedy = sampling_is_greedy(config);
  const int cap = greedy ? 1 : sampling_candidate_cap(config.top_k, token_domain);
  OrderKey* lane_keys = reinterpret_cast<OrderKey*>(workspace.partial_keys) +
                        sampling_partial_offset(workspace.total_groups, lane, 0, 0);

  // Reduces the cap keys of `groups` consecutive groups from `first`; leaves
  // the best cap keys in top[0..cap).
  const auto reduce_groups = [&](int first, int groups) {
    OrderKey keys[2];
    for (int i = 0; i < 2; ++i) {
      const int slot = t + i * kSamplingThreads;
      keys[i] = slot < groups * cap
                    ? __ldcg(lane_keys + static_cast<std::int64_t>(first + slot / cap) * kSamplingKeySlots + slot % cap)
                    : 0ull;
    }
    if (greedy) {
      const OrderKey best = block_max_key(keys[0] > keys[1] ? keys[0] : keys[1], warp_slots);
      if (t == 0) top[0] = best;
      __syncthreads();
    } else {
      block_top_keys(keys, cap, sort_storage, top);
    }
  };

  const int first = f * kSamplingGroupsPerFinalize;
  const int last = min(first + kSamplingGroupsPerFinalize, partial_groups);
  reduce_groups(first, last - first);
  if (t < cap) lane_keys[static_cast<std::int64_t>(partial_groups + f) * kSamplingKeySlots + t] = top[t];
  __syncthreads();
  if (t == 0) {
    __threadfence();
    const int done = atomicAdd(workspace.group_counters + lane, 1) + 1;
    last_block = done == finalize_groups;
  }
  __syncthreads();
  if (!last_block) return;
  __threadfence();
  reduce_groups(partial_groups, finalize_groups);
  if (t != 0) return;
  if (greedy) {
    sampling_emit(out, lane, config, id_from_order_key(top[0]), token_domain);
  } else {
    float scores[kMaxSamplingCandidates];
    std::int32_t ids[kMaxSamplingCandidates];
    for (int j = 0; j < cap; ++j) {
      scores[j] = score_from_order_key(top[j]);
      ids[j] = id_from_order_key(top[j]);
    }
    sampling_emit(out, lane, config,
                  sampling_draw_from_candidates(scores, ids, cap, config, logical_positions[lane], draw_index),
                  token_domain);
  }
  workspace.group_counters[lane] = 0;
}

__global__ void increment_token_counts_kernel(const std::int32_t* __restrict__ token_ids,
                                              std::int32_t* __restrict__ token_counts, std::int64_t n) {
  const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < n) atomicAdd(token_counts + token_ids[i], 1);
}

}  // namespace ops::kernel
