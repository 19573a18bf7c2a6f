#pragma once
// Kernels of ops::sample: the row kernel (one 256-thread block per lane) and
// the multi-block pair (partial top-k over 512-id groups, then the finalize
// groups, whose last block per lane draws), plus the token-count increment.
// Arithmetic: ops/common/sampling_math.h, shared with the host reference.

#include <cstdint>

#include "ops/sampling/sampling_device.cuh"

namespace ops::kernel {

// Candidate scores and ids, then the support and the draw (thread 0 only).
__device__ __forceinline__ std::int32_t sampling_draw_from_candidates(
    const float* scores, const std::int32_t* ids, int cap, const ops::SamplingConfig& config,
    std::int32_t position, int draw_index) {
  float probs[kMaxSamplingCandidates];
  const int support =
      sampling_normalize_support(scores, cap, config.temperature, config.top_p, config.min_p, probs);
  const float u = sampling_uniform(config.seed, position, draw_index);
  return ids[sampling_choose(probs, support, u)];
}

__device__ __forceinline__ void sampling_emit(std::int32_t* out, int lane,
                                              const ops::SamplingConfig& config, std::int32_t id,
                                              int token_domain) {
  out[lane] = id;
  auto* counts = reinterpret_cast<std::int32_t*>(config.token_counts);
  if (counts != nullptr && id >= 0 && id < token_domain) atomicAdd(counts + id, 1);
}

__global__ void __launch_bounds__(kSamplingThreads)
    sample_row_kernel(const std::uint16_t* __restrict__ logits, std::int32_t* __restrict__ out,
                      const ops::SamplingConfig* __restrict__ configs,
                      const std::int32_t* __restrict__ logical_positions, int draw_index, int token_domain,
                      int physical_rows) {
  __shared__ RowSelectStorage storage;
  const int lane = blockIdx.x;
  const ops::SamplingConfig config = configs[lane];
  const std::uint16_t* column = logits + static_cast<std::int64_t>(lane) * physical_rows;
  const auto adjusted = [&](std::int32_t id) { return sampling_load_adjusted(column, config, id); };
  if (sampling_is_greedy(config)) {
    const std::int32_t id = block_row_argmax(adjusted, token_domain, storage);
    if (threadIdx.x == 0) sampling_emit(out, lane, config, id, token_domain);
    return;
  }
  // The multi-block kernels own sampled lanes whenever they apply.
  if (sampling_multi_block_applies(token_domain, static_cast<int>(gridDim.x))) return;
  const int cap = sampling_candidate_cap(config.top_k, token_domain);
  block_row_candidates(adjusted, token_domain, cap, storage);
  if (threadIdx.x == 0) {
    const std::int32_t id = sampling_draw_from_candidates(storage.scores, storage.ids, cap, config,
                                                          logical_positions[lane], draw_index);
    sampling_emit(out, lane, config, id, token_domain);
  }
}

__global__ void __launch_bounds__(kSamplingThreads)
    sampling_partial_topk_kernel(const std::uint16_t* __restrict__ logits,
                                 const ops::SamplingConfig* __restrict__ configs, int token_domain,
                                 int physical_rows, SamplingWorkspace workspace) {
  __shared__ typename SamplingKeySort::TempStorage sort_storage;
  __shared__ OrderKey warp_slots[kSamplingThreads / 32];
  __shared__ OrderKey top[kMaxSamplingCandidates];
  const int group = blockIdx.x;
  const int lane = blockIdx.y;
  const int t = threadIdx.x;
  if (group == 0 && t == 0) workspace.group_counters[lane] = 0;
  const ops::SamplingConfig config = configs[lane];
  const std::uint16_t* column = logits + static_cast<std::int64_t>(lane) * physical_rows;
  OrderKey* slots = reinterpret_cast<OrderKey*>(workspace.partial_keys) +
                    sampling_partial_offset(workspace.total_groups, lane, group, 0);
  const bool greedy = sampling_is_greedy(config);
  partial_group_keys([&](std::int32_t id) { return sampling_load_adjusted(column, config, id); }, group,
                     token_domain, greedy, greedy ? 1 : sampling_candidate_cap(config.top_k, token_domain),
                     slots, sort_storage, warp_slots, top);
}

__global__ void __launch_bounds__(kSamplingThreads)
    sampling_group_finalize_sample_kernel(std::int32_t* __restrict__ out,
                                          const ops::SamplingConfig* __restrict__ configs,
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
  const ops::SamplingConfig config = configs[lane];
  const bool greedy = sampling_is_greedy(config);
  const int cap = greedy ? 1 : sampling_candidate_cap(config.top_k, token_domain);
  OrderKey* lane_keys = reinterpret_cast<OrderKey*>(workspace.partial_keys) +
                        sampling_partial_offset(workspace.total_groups, lane, 0, 0);

  const auto reduce_groups = [&](int first_group, int groups) {
    reduce_group_keys(lane_keys, first_group, groups, greedy, cap, sort_storage, warp_slots, top);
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
    sampling_emit(
        out, lane, config,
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
