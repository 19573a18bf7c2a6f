#pragma once
// Kernels of the speculative acceptance: the row kernel (one block per lane),
// the multi-block partial and finalize kernels whose last block per lane
// accepts, and the one-warp-per-lane greedy kernel of the sparse operation.
// They reuse the sampler's device building blocks and arithmetic.

#include <cstdint>
#include <cub/warp/warp_merge_sort.cuh>

#include "ops/sampling/sampling_device.cuh"
#include "ops/sampling/speculative_kernels.cuh"

namespace ops::kernel {

inline constexpr int kSparseWarpCandidates = 16;

// Operands of the acceptance kernels; pointers to the whole batch.
struct AcceptOperands {
  const std::uint16_t* logits;
  const std::int32_t* target_tokens;
  const std::int32_t* drafts;
  const std::int32_t* candidate_ids;  // sparse only
  const float* proposal_q;            // sparse only
  const std::int32_t* current_extents;
  std::int32_t* lengths;
  std::int32_t* anchors;
  std::int32_t* licensed_tokens;
  std::int32_t* licensed_counts;
  std::int32_t* accepted;
  const ops::SamplingConfig* configs;
  int drafts_per_lane;  // K
  int token_domain;
  int physical_rows;
};

// Copy b of the workspace: every pointer of copy 0 shifted by b x S bytes.
__device__ __forceinline__ SamplingWorkspace speculative_workspace_row(SamplingWorkspace ws,
                                                                       std::uint64_t copy_bytes, int lane) {
  const std::uint64_t shift = copy_bytes * static_cast<std::uint64_t>(lane);
  const auto move = [shift](auto* p) {
    return reinterpret_cast<decltype(p)>(reinterpret_cast<std::uint8_t*>(p) + shift);
  };
  ws.partial_keys = move(ws.partial_keys);
  ws.distribution_indices = move(ws.distribution_indices);
  ws.distribution_probabilities = move(ws.distribution_probabilities);
  ws.support_sizes = move(ws.support_sizes);
  ws.group_counters = move(ws.group_counters);
  ws.finalize_counter = move(ws.finalize_counter);
  return ws;
}

// The adjusted logit of `id` at verify column c: proposals before c count as
// emitted.
__device__ __forceinline__ float verify_adjusted(const AcceptOperands& op, const ops::SamplingConfig& config,
                                                 int lane, int c, std::int32_t id) {
  const std::int64_t columns = op.drafts_per_lane + 1;
  const std::uint16_t* column =
      op.logits + (static_cast<std::int64_t>(lane) * columns + c) * op.physical_rows;
  std::int32_t extra = 0;
  if (sampling_has_penalties(config)) {
    const std::int32_t* d = op.drafts + static_cast<std::int64_t>(lane) * op.drafts_per_lane;
    for (int j = 0; j < c; ++j) extra += d[j] == id ? 1 : 0;
  }
  return sampling_load_adjusted(column, config, id, extra);
}

// Stores lane b's result (one thread): kept proposals then `token`, zeros
// beyond; counts, accepted, anchor, length; the emitted tokens' counts when
// `count_tokens` and the lane has counts.
__device__ inline void speculative_store_accept_result(const AcceptOperands& op, int lane, int kept,
                                                       std::int32_t token, bool count_tokens) {
  const int k = op.drafts_per_lane;
  std::int32_t* row = op.licensed_tokens + static_cast<std::int64_t>(lane) * (k + 1);
  const std::int32_t* d = op.drafts + static_cast<std::int64_t>(lane) * k;
  for (int j = 0; j <= k; ++j) row[j] = j < kept ? d[j] : (j == kept ? token : 0);
  op.licensed_counts[lane] = kept + 1;
  op.accepted[lane] = kept;
  op.anchors[lane] = token;
  op.lengths[lane] += kept + 1;
  auto* counts = reinterpret_cast<std::int32_t*>(op.configs[lane].token_counts);
  if (count_tokens && counts != nullptr) {
    for (int j = 0; j <= kept; ++j) {
      if (row[j] >= 0 && row[j] < op.token_domain) atomicAdd(counts + row[j], 1);
    }
  }
}

// The sparse store by one warp: warp lane j writes column j (K + 1 <= 32).
__device__ inline void speculative_sparse_warp_store(const AcceptOperands& op, int lane, int kept,
                                                     std::int32_t token) {
  const int j = threadIdx.x & 31;
  const int k = op.drafts_per_lane;
  if (j <= k) {
    const std::int32_t* d = op.drafts + static_cast<std::int64_t>(lane) * k;
    op.licensed_tokens[static_cast<std::int64_t>(lane) * (k + 1) + j] =
        j < kept ? d[j] : (j == kept ? token : 0);
  }
  if (j == 0) {
    op.licensed_counts[lane] = kept + 1;
    op.accepted[lane] = kept;
    op.anchors[lane] = token;
    op.lengths[lane] += kept + 1;
  }
}

__device__ __forceinline__ int greedy_prefix(const AcceptOperands& op, int lane, int valid) {
  const std::int32_t* d = op.drafts + static_cast<std::int64_t>(lane) * op.drafts_per_lane;
  const std::int32_t* target = op.target_tokens + static_cast<std::int64_t>(lane) * (op.drafts_per_lane + 1);
  int a = 0;
  while (a < valid && target[a] == d[a]) ++a;
  return a;
}

__device__ __forceinline__ float probability_in(const std::int32_t* ids, const float* probs, int support,
                                                std::int32_t id) {
  for (int i = 0; i < support; ++i) {
    if (ids[i] == id) return probs[i];
  }
  return 0.0f;
}

__device__ __forceinline__ float verify_uniform(const ops::SamplingConfig& config, std::int32_t length,
                                                int column, int draw_index) {
  return sampling_uniform(config.seed, length + column + 1, draw_index);
}

// Row route: one 256-thread block per lane.
__global__ void __launch_bounds__(kSamplingThreads)
    speculative_accept_greedy_drafts_kernel(AcceptOperands op) {
  __shared__ RowSelectStorage storage;
  __shared__ int decision;  // -1: continue; otherwise the final token
  const int lane = blockIdx.x;
  const int k = op.drafts_per_lane;
  const ops::SamplingConfig config = op.configs[lane];
  const int valid = clamp_valid(op.current_extents[lane], k);
  const std::int32_t length = op.lengths[lane];
  const std::int32_t* d = op.drafts + static_cast<std::int64_t>(lane) * k;
  if (sampling_is_greedy(config) && !sampling_has_penalties(config)) {
    if (threadIdx.x == 0) {
      const int a = greedy_prefix(op, lane, valid);
      speculative_store_accept_result(op, lane, a,
                                      op.target_tokens[static_cast<std::int64_t>(lane) * (k + 1) + a], true);
    }
    return;
  }
  if (sampling_is_greedy(config)) {
    for (int c = 0;; ++c) {
      const std::int32_t best =
          block_row_argmax([&](std::int32_t id) { return verify_adjusted(op, config, lane, c, id); },
                           op.token_domain, storage);
      if (c < valid && best == d[c]) continue;
      if (threadIdx.x == 0) speculative_store_accept_result(op, lane, c, best, true);
      return;
    }
  }
  if (sampling_multi_block_applies(op.token_domain, k + 1)) return;
  const int cap = sampling_candidate_cap(config.top_k, op.token_domain);
  for (int c = 0;; ++c) {
    block_row_candidates([&](std::int32_t id) { return verify_adjusted(op, config, lane, c, id); },
                         op.token_domain, cap, storage);
    if (threadIdx.x == 0) {
      float probs[kMaxSamplingCandidates];
      const int support = sampling_normalize_support(storage.scores, cap, config.temperature, config.top_p,
                                                     config.min_p, probs);
      int token = -1;
      if (c == valid) {
        token = storage.ids[sampling_choose(probs, support, verify_uniform(config, length, c, 4))];
      } else if (!(verify_uniform(config, length, c, 2) <
                   probability_in(storage.ids, probs, support, d[c]))) {
        token = storage.ids[sampling_pick_from_support(storage.ids, probs, support, d[c],
                                                       verify_uniform(config, length, c, 3))];
      }
      decision = token;
      if (token >= 0 || c == valid) speculative_store_accept_result(op, lane, c, token, true);
    }
    __syncthreads();
    const int token = decision;
    __syncthreads();
    if (token >= 0 || c == valid) return;
  }
}

// Group top-cap of a sampled verify column by warp sorts: each warp sorts its
// 64 keys in descending order (cub::WarpMergeSort), and thread 0 merges the
// eight warp lists. Without penalties the keys are 25 bits: the BF16 logit
// made monotonic (both zeros equal) above 511 minus the id's offset in the
// group, which orders exactly as the 64-bit key; the stored keys are 64-bit.
using WarpKeySort25 = cub::WarpMergeSort<std::uint32_t, 2, 32>;
using WarpKeySort64 = cub::WarpMergeSort<OrderKey, 2, 32>;

struct WarpSortStorage {
  union {
    typename WarpKeySort25::TempStorage narrow[kSamplingThreads / 32];
    typename WarpKeySort64::TempStorage wide[kSamplingThreads / 32];
  } sort;
  OrderKey warp_top[kSamplingThreads / 32][kMaxSamplingCandidates];
};

struct KeyGreater32 {
  __device__ bool operator()(const std::uint32_t& a, const std::uint32_t& b) const { return a > b; }
};

__device__ __forceinline__ std::uint32_t monotonic_bf16(std::uint16_t bits) {
  if (bits == 0x8000u) bits = 0;  // -0 sorts as +0
  return (bits & 0x8000u) ? (~static_cast<std::uint32_t>(bits) & 0xFFFFu) : (bits | 0x8000u);
}

__device__ __forceinline__ OrderKey widen_group_key(std::uint32_t key, int group) {
  if (key == 0) return 0ull;
  const std::uint32_t mono = key >> 9;
  const std::uint16_t bits =
      static_cast<std::uint16_t>((mono & 0x8000u) ? (mono ^ 0x8000u) : (~mono & 0xFFFFu));
  const std::int32_t id = group * kSamplingGroupIds + 511 - static_cast<std::int32_t>(key & 511u);
  return score_id_order_key(drelix::bf16_to_float(bits), id);
}

template <typename Adjusted>
__device__ void warp_sorted_group_top(Adjusted adjusted, const std::uint16_t* column, bool narrow, int group,
                                      int token_domain, int cap, OrderKey* slots, WarpSortStorage& storage) {
  const int t = threadIdx.x;
  const int warp = t / 32;
  const int lane = t & 31;
  if (narrow) {
    std::uint32_t keys[2];
    for (int i = 0; i < 2; ++i) {
      const int offset = t + i * kSamplingThreads;
      const int id = group * kSamplingGroupIds + offset;
      // Ids beyond the domain and NaN logits are no candidates (key 0).
      const bool present = id < token_domain && (column[id] & 0x7fffu) <= 0x7f80u;
      keys[i] = present ? (monotonic_bf16(column[id]) << 9) | static_cast<std::uint32_t>(511 - offset) : 0u;
    }
    WarpKeySort25(storage.sort.narrow[warp]).Sort(keys, KeyGreater32{});
    for (int i = 0; i < 2; ++i) {
      if (2 * lane + i < cap) storage.warp_top[warp][2 * lane + i] = widen_group_key(keys[i], group);
    }
  } else {
    OrderKey keys[2];
    for (int i = 0; i < 2; ++i) {
      const int id = group * kSamplingGroupIds + t + i * kSamplingThreads;
      keys[i] = id < token_domain ? score_id_order_key(adjusted(id), id) : 0ull;
    }
    WarpKeySort64(storage.sort.wide[warp]).Sort(keys, KeyGreater{});
    for (int i = 0; i < 2; ++i) {
      if (2 * lane + i < cap) storage.warp_top[warp][2 * lane + i] = keys[i];
    }
  }
  __syncthreads();
  if (t == 0) {
    int head[kSamplingThreads / 32] = {};
    for (int j = 0; j < cap; ++j) {
      int best = 0;
      for (int w = 1; w < kSamplingThreads / 32; ++w) {
        if (storage.warp_top[w][head[w]] > storage.warp_top[best][head[best]]) best = w;
      }
      slots[j] = storage.warp_top[best][head[best]];
      ++head[best];
    }
  }
}

__global__ void __launch_bounds__(kSamplingThreads)
    speculative_sampling_partial_topk_kernel(AcceptOperands op, SamplingWorkspace workspace,
                                             std::uint64_t copy_bytes) {
  __shared__ WarpSortStorage storage;
  __shared__ OrderKey warp_slots[kSamplingThreads / 32];
  const int group = blockIdx.x;
  const int c = blockIdx.y;
  const int lane = blockIdx.z;
  const ops::SamplingConfig config = op.configs[lane];
  const int valid = clamp_valid(op.current_extents[lane], op.drafts_per_lane);
  const bool greedy = sampling_is_greedy(config);
  const bool penalties = sampling_has_penalties(config);
  if (c > valid || op.token_domain <= kSamplingThreads || (greedy && !penalties)) return;
  const SamplingWorkspace ws = speculative_workspace_row(workspace, copy_bytes, lane);
  if (group == 0 && threadIdx.x == 0) {
    ws.group_counters[c] = 0;
    if (c == 0) *ws.finalize_counter = 0;
  }
  OrderKey* slots =
      reinterpret_cast<OrderKey*>(ws.partial_keys) + sampling_partial_offset(ws.total_groups, c, group, 0);
  const auto adjusted = [&](std::int32_t id) { return verify_adjusted(op, config, lane, c, id); };
  if (greedy) {
    const int t = threadIdx.x;
    OrderKey best = 0ull;
    for (int i = 0; i < 2; ++i) {
      const int id = group * kSamplingGroupIds + t + i * kSamplingThreads;
      if (id < op.token_domain) {
        const OrderKey key = score_id_order_key(adjusted(id), id);
        best = key > best ? key : best;
      }
    }
    best = block_max_key(best, warp_slots);
    if (t == 0) slots[0] = best;
    return;
  }
  const std::uint16_t* column =
      op.logits + (static_cast<std::int64_t>(lane) * (op.drafts_per_lane + 1) + c) * op.physical_rows;
  warp_sorted_group_top(adjusted, column, !penalties, group, op.token_domain,
                        sampling_candidate_cap(config.top_k, op.token_domain), slots, storage);
}

// Acceptance of greedy proposals from the stored column distributions (one
// thread, the lane's last block).
__device__ inline void accept_from_distributions(const AcceptOperands& op, const SamplingWorkspace& ws,
                                                 int lane, int valid, const ops::SamplingConfig& config) {
  const std::int32_t* d = op.drafts + static_cast<std::int64_t>(lane) * op.drafts_per_lane;
  const std::int32_t length = op.lengths[lane];
  for (int c = 0;; ++c) {
    const std::int32_t* col_ids = ws.distribution_indices + c * kSamplingKeySlots;
    if (sampling_is_greedy(config)) {
      const std::int32_t best = __ldcg(col_ids);
      if (c < valid && best == d[c]) continue;
      speculative_store_accept_result(op, lane, c, best, true);
      return;
    }
    std::int32_t ids[kMaxSamplingCandidates];
    float probs[kMaxSamplingCandidates];
    const int support = __ldcg(ws.support_sizes + c);
    for (int i = 0; i < support; ++i) {
      ids[i] = __ldcg(col_ids + i);
      probs[i] = __ldcg(ws.distribution_probabilities + c * kSamplingKeySlots + i);
    }
    if (c == valid) {
      speculative_store_accept_result(
          op, lane, c, ids[sampling_choose(probs, support, verify_uniform(config, length, c, 4))], true);
      return;
    }
    if (verify_uniform(config, length, c, 2) < probability_in(ids, probs, support, d[c])) continue;
    const int pick =
        sampling_pick_from_support(ids, probs, support, d[c], verify_uniform(config, length, c, 3));
    speculative_store_accept_result(op, lane, c, ids[pick], true);
    return;
  }
}

// Proposal probability of `id` at proposal position j of the lane.
__device__ __forceinline__ float sparse_proposal_probability(const AcceptOperands& op, int lane, int j,
                                                             std::int32_t id) {
  const std::int64_t base =
      (static_cast<std::int64_t>(lane) * op.drafts_per_lane + j) * kSparseWarpCandidates;
  for (int i = 0; i < kSparseWarpCandidates; ++i) {
    if (op.candidate_ids[base + i] == id) return op.proposal_q[base + i];
  }
  return 0.0f;
}

// Acceptance of sparse proposals by one warp from the stored distributions.
__device__ inline void speculative_sparse_warp_accept(const AcceptOperands& op, const SamplingWorkspace& ws,
                                                      int lane, int valid,
                                                      const ops::SamplingConfig& config) {
  const int j = threadIdx.x & 31;
  const std::int32_t* d = op.drafts + static_cast<std::int64_t>(lane) * op.drafts_per_lane;
  const std::int32_t length = op.lengths[lane];
  if (sampling_is_greedy(config)) {
    const bool mismatch = j < valid && __ldcg(ws.distribution_indices + j * kSamplingKeySlots) != d[j];
    const unsigned mask = __ballot_sync(0xffffffffu, mismatch);
    const int a = mask ? __ffs(mask) - 1 : valid;
    speculative_sparse_warp_store(op, lane, a, __ldcg(ws.distribution_indices + a * kSamplingKeySlots));
    return;
  }
  bool rejected = false;
  if (j < valid) {
    const int support = __ldcg(ws.support_sizes + j);
    float p = 0.0f;
    for (int i = 0; i < support; ++i) {
      if (__ldcg(ws.distribution_indices + j * kSamplingKeySlots + i) == d[j]) {
        p = __ldcg(ws.distribution_probabilities + j * kSamplingKeySlots + i);
        break;
      }
    }
    const float q = sparse_proposal_probability(op, lane, j, d[j]);
    const float u = verify_uniform(config, length, j, 2);
    rejected = p < q && sampling_fp::mul(u, q) >= p;
  }
  const unsigned rejected_mask = __ballot_sync(0xffffffffu, rejected);
  const int a = rejected_mask ? __ffs(rejected_mask) - 1 : valid;
  const int support = __ldcg(ws.support_sizes + a);
  std::int32_t x = kNoCandidateId;
  float r = 0.0f;
  if (j < support) {
    x = __ldcg(ws.distribution_indices + a * kSamplingKeySlots + j);
    r = __ldcg(ws.distribution_probabilities + a * kSamplingKeySlots + j);
    if (a < valid) r = fmaxf(sampling_fp::sub(r, sparse_proposal_probability(op, lane, a, x)), 0.0f);
  }
  float s = r;
  for (int offset = 1; offset < 32; offset <<= 1) {
    const float up = __shfl_up_sync(0xffffffffu, s, offset);
    if (j >= offset) s = sampling_fp::add(up, s);
  }
  const float total = __shfl_sync(0xffffffffu, s, 31);
  const std::int32_t first = __shfl_sync(0xffffffffu, x, 0);
  std::int32_t token = first;
  if (total > 0.0f) {
    const float v = verify_uniform(config, length, a, a < valid ? 3 : 4);
    const float target = sampling_fp::mul(v, total);
    const bool eligible = r > 0.0f;
    const unsigned chosen = __ballot_sync(0xffffffffu, eligible && target < s);
    const unsigned eligible_mask = __ballot_sync(0xffffffffu, eligible);
    const int from = chosen ? __ffs(chosen) - 1 : 31 - __clz(eligible_mask);
    token = __shfl_sync(0xffffffffu, x, from);
  }
  speculative_sparse_warp_store(op, lane, a, token);
}

template <bool Sparse>
__global__ void __launch_bounds__(kSamplingThreads)
    speculative_sampling_group_finalize_kernel(AcceptOperands op, SamplingWorkspace workspace,
                                               std::uint64_t copy_bytes, int partial_groups,
                                               int finalize_groups) {
  __shared__ typename SamplingKeySort::TempStorage sort_storage;
  __shared__ OrderKey warp_slots[kSamplingThreads / 32];
  __shared__ OrderKey top[kMaxSamplingCandidates];
  __shared__ bool column_last;
  __shared__ bool lane_last;
  const int f = blockIdx.x;
  const int c = blockIdx.y;
  const int lane = blockIdx.z;
  const int t = threadIdx.x;
  const int k = op.drafts_per_lane;
  const ops::SamplingConfig config = op.configs[lane];
  const int valid = clamp_valid(op.current_extents[lane], k);
  const bool greedy = sampling_is_greedy(config);
  if (greedy && !sampling_has_penalties(config)) {
    if (f == 0 && c == 0 && t < 32) {
      const int a = greedy_prefix(op, lane, valid);
      const std::int32_t token = op.target_tokens[static_cast<std::int64_t>(lane) * (k + 1) + a];
      if (Sparse) {
        speculative_sparse_warp_store(op, lane, a, token);
      } else if (t == 0) {
        speculative_store_accept_result(op, lane, a, token, true);
      }
    }
    return;
  }
  if (c > valid) return;
  const SamplingWorkspace ws = speculative_workspace_row(workspace, copy_bytes, lane);
  const int cap = greedy ? 1 : sampling_candidate_cap(config.top_k, op.token_domain);
  OrderKey* column_keys =
      reinterpret_cast<OrderKey*>(ws.partial_keys) + sampling_partial_offset(ws.total_groups, c, 0, 0);
  const int first = f * kSamplingGroupsPerFinalize;
  const int last = min(first + kSamplingGroupsPerFinalize, partial_groups);
  reduce_group_keys(column_keys, first, last - first, greedy, cap, sort_storage, warp_slots, top);
  if (t < cap) column_keys[static_cast<std::int64_t>(partial_groups + f) * kSamplingKeySlots + t] = top[t];
  __syncthreads();
  if (t == 0) {
    __threadfence();
    column_last = atomicAdd(ws.group_counters + c, 1) + 1 == finalize_groups;
  }
  __syncthreads();
  if (!column_last) return;
  __threadfence();
  reduce_group_keys(column_keys, partial_groups, finalize_groups, greedy, cap, sort_storage, warp_slots, top);
  if (t == 0) {
    std::int32_t* ids = ws.distribution_indices + c * kSamplingKeySlots;
    float* probs = ws.distribution_probabilities + c * kSamplingKeySlots;
    if (greedy) {
      ids[0] = id_from_order_key(top[0]);
      probs[0] = 1.0f;
      ws.support_sizes[c] = 1;
    } else {
      float scores[kMaxSamplingCandidates];
      std::int32_t cand[kMaxSamplingCandidates];
      for (int j = 0; j < cap; ++j) {
        scores[j] = score_from_order_key(top[j]);
        cand[j] = id_from_order_key(top[j]);
      }
      float p[kMaxSamplingCandidates];
      const int support =
          sampling_normalize_support(scores, cap, config.temperature, config.top_p, config.min_p, p);
      for (int j = 0; j < support; ++j) {
        ids[j] = cand[j];
        probs[j] = p[j];
      }
      ws.support_sizes[c] = support;
    }
    ws.group_counters[c] = 0;
    __threadfence();
    lane_last = atomicAdd(ws.finalize_counter, 1) == valid;
  }
  __syncthreads();
  if (!lane_last) return;
  __threadfence();
  if (Sparse) {
    if (t < 32) speculative_sparse_warp_accept(op, ws, lane, valid, config);
  } else if (t == 0) {
    accept_from_distributions(op, ws, lane, valid, config);
  }
  if (t == 0) *ws.finalize_counter = 0;
}

// Sparse acceptance with every lane greedy: one warp per lane keeps the
// longest prefix of proposals equal to the target tokens.
__global__ void speculative_accept_sparse_warp_greedy_kernel(AcceptOperands op) {
  const int lane = threadIdx.x / 32;
  const int j = threadIdx.x & 31;
  const int k = op.drafts_per_lane;
  const int valid = clamp_valid(op.current_extents[lane], k);
  const std::int32_t* d = op.drafts + static_cast<std::int64_t>(lane) * k;
  const std::int32_t* target = op.target_tokens + static_cast<std::int64_t>(lane) * (k + 1);
  const unsigned mismatches = __ballot_sync(0xffffffffu, j < valid && target[j] != d[j]);
  const int a = mismatches ? __ffs(mismatches) - 1 : valid;
  speculative_sparse_warp_store(op, lane, a, target[a]);
}

}  // namespace ops::kernel
