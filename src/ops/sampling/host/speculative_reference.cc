// Host backend of the speculative round operations: reference
// implementations enqueued on the stream. The acceptance references build each
// verify column's distribution as the planned kernel path does (float order
// for the row kernel, order keys for the multi-block kernels), with the
// sampler's shared arithmetic and the same draws, and replay the warp scan of
// the sparse residual in the kernel's order, so they keep and emit what the
// kernels keep and emit.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/sampling/host/sampling_reference.h"
#include "ops/sampling/speculative_round_plan.h"

namespace ops::detail {

void run_proposal_remap(const ProposalRemapPlan& plan, const drelix::Tensor& proposal_tokens,
                        const std::int32_t* id_map, cudaStream_t stream) {
  auto* tokens = reinterpret_cast<std::int32_t*>(proposal_tokens.data);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, tokens, id_map] {
    for (std::int64_t i = 0; i < plan.tokens; ++i) {
      if (tokens[i] >= 0 && tokens[i] < plan.map_size) tokens[i] = id_map[tokens[i]];
    }
  }));
}

void run_prepare_verify(const PrepareVerifyPlan& plan, const drelix::Tensor& anchors,
                        const drelix::Tensor& drafts, const drelix::Tensor& base_positions,
                        const drelix::Tensor& current_extents, const drelix::Tensor& verify_ids,
                        const drelix::Tensor& positions, cudaStream_t stream) {
  const auto* anchor = reinterpret_cast<const std::int32_t*>(anchors.data);
  const auto* draft = reinterpret_cast<const std::int32_t*>(drafts.data);
  const auto* base = reinterpret_cast<const std::int32_t*>(base_positions.data);
  const auto* extent = reinterpret_cast<const std::int32_t*>(current_extents.data);
  auto* ids = reinterpret_cast<std::int32_t*>(verify_ids.data);
  auto* pos = reinterpret_cast<std::int32_t*>(positions.data);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [=] {
    const std::int64_t k = plan.drafts;
    for (std::int64_t b = 0; b < plan.lanes; ++b) {
      const std::int32_t valid = std::clamp<std::int32_t>(extent[b], 0, plan.drafts);
      for (std::int64_t i = 0; i <= k; ++i) {
        ids[b * (k + 1) + i] = (i == 0 || i > valid) ? anchor[b] : draft[b * k + i - 1];
        pos[b * (k + 1) + i] = base[b] + static_cast<std::int32_t>(std::min<std::int64_t>(i, valid));
      }
    }
  }));
}

void run_select_hidden(const SelectHiddenPlan& plan, const drelix::Tensor& hidden,
                       const drelix::Tensor& selectors, const drelix::Tensor& out, cudaStream_t stream) {
  const auto* h = reinterpret_cast<const std::uint16_t*>(hidden.data);
  const auto* sel = reinterpret_cast<const std::int32_t*>(selectors.data);
  auto* o = reinterpret_cast<std::uint16_t*>(out.data);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, h, sel, o] {
    const std::int64_t d = plan.width;
    for (std::int64_t b = 0; b < plan.lanes; ++b) {
      const std::int32_t s = sel[b];
      if (s < 0 || s >= plan.window) continue;  // the lane keeps its column
      std::memcpy(o + b * d, h + (b * plan.window + s) * d,
                  static_cast<std::size_t>(d) * sizeof(std::uint16_t));
    }
  }));
}

namespace {

// One verify column's target distribution: the argmax alone for a greedy
// lane, the normalised support for a sampled one.
struct ColumnDistribution {
  int support = 0;
  std::int32_t ids[kMaxSamplingCandidates] = {};
  float probs[kMaxSamplingCandidates] = {};

  float probability_of(std::int32_t id) const {
    for (int i = 0; i < support; ++i) {
      if (ids[i] == id) return probs[i];
    }
    return 0.0f;
  }
};

struct LaneView {
  const SpeculativeAcceptPlan* plan;
  const std::uint16_t* logits;        // the lane's K + 1 columns
  const std::int32_t* drafts;         // the lane's K proposals
  const std::int32_t* target;         // the lane's K + 1 target tokens
  const std::int32_t* candidate_ids;  // sparse: [16, K] of the lane
  const float* proposal_q;            // sparse: [16, K] of the lane
  SamplingConfig config;
  std::int32_t valid;
  std::int32_t length;
};

ColumnDistribution column_distribution(const LaneView& lane, int c, host::CandidateOrder order) {
  const SpeculativeAcceptPlan& plan = *lane.plan;
  const std::uint16_t* column = lane.logits + static_cast<std::int64_t>(c) * plan.physical_rows;
  // Proposals before column c count as already emitted.
  const auto adjusted = [&](std::int32_t id) {
    std::int32_t extra = 0;
    if (sampling_has_penalties(lane.config)) {
      for (int j = 0; j < c; ++j) extra += lane.drafts[j] == id ? 1 : 0;
    }
    return host::column_adjusted_logit(column, lane.config, id, extra);
  };
  ColumnDistribution out;
  const bool greedy = sampling_is_greedy(lane.config);
  const int cap = greedy ? 1 : sampling_candidate_cap(lane.config.top_k, plan.token_domain);
  const host::ColumnCandidates candidates = host::select_candidates(plan.token_domain, cap, order, adjusted);
  if (greedy) {
    out.support = 1;
    out.ids[0] = candidates.ids[0];
    out.probs[0] = 1.0f;
    return out;
  }
  out.support = sampling_normalize_support(candidates.scores, candidates.count, lane.config.temperature,
                                           lane.config.top_p, lane.config.min_p, out.probs);
  std::copy(candidates.ids, candidates.ids + out.support, out.ids);
  return out;
}

struct Decision {
  std::int32_t kept = 0;
  std::int32_t token = 0;
};

Decision greedy_prefix(const LaneView& lane) {
  std::int32_t a = 0;
  while (a < lane.valid && lane.target[a] == lane.drafts[a]) ++a;
  return Decision{a, lane.target[a]};
}

float uniform_at(const LaneView& lane, int column, int draw_index) {
  return sampling_uniform(lane.config.seed, lane.length + column + 1, draw_index);
}

Decision accept_greedy_proposals(const LaneView& lane, host::CandidateOrder order) {
  const SamplingConfig& cfg = lane.config;
  if (sampling_is_greedy(cfg)) {
    if (!sampling_has_penalties(cfg)) return greedy_prefix(lane);
    for (int c = 0;; ++c) {
      const std::int32_t best = column_distribution(lane, c, order).ids[0];
      if (c < lane.valid && best == lane.drafts[c]) continue;
      return Decision{c, best};
    }
  }
  for (int c = 0;; ++c) {
    const ColumnDistribution dist = column_distribution(lane, c, order);
    if (c == lane.valid) {
      return Decision{c, dist.ids[sampling_choose(dist.probs, dist.support, uniform_at(lane, c, 4))]};
    }
    const std::int32_t d = lane.drafts[c];
    if (uniform_at(lane, c, 2) < dist.probability_of(d)) continue;
    const int pick =
        sampling_pick_from_support(dist.ids, dist.probs, dist.support, d, uniform_at(lane, c, 3));
    return Decision{c, dist.ids[pick]};
  }
}

// Proposal probability of `id` at proposal position `j`: the entry of the
// first of the 16 candidates equal to it, 0 when none is.
float proposal_probability(const LaneView& lane, int j, std::int32_t id) {
  for (int i = 0; i < kSparseCandidates; ++i) {
    if (lane.candidate_ids[j * kSparseCandidates + i] == id)
      return lane.proposal_q[j * kSparseCandidates + i];
  }
  return 0.0f;
}

Decision accept_sparse_proposals(const LaneView& lane) {
  const SamplingConfig& cfg = lane.config;
  if (sampling_is_greedy(cfg) && !sampling_has_penalties(cfg)) return greedy_prefix(lane);
  std::vector<ColumnDistribution> columns;
  for (int c = 0; c <= lane.valid; ++c)
    columns.push_back(column_distribution(lane, c, host::CandidateOrder::Key));
  if (sampling_is_greedy(cfg)) {
    std::int32_t a = 0;
    while (a < lane.valid && columns[a].ids[0] == lane.drafts[a]) ++a;
    return Decision{a, columns[a].ids[0]};
  }
  std::int32_t a = lane.valid;
  for (int j = 0; j < lane.valid; ++j) {
    const std::int32_t d = lane.drafts[j];
    const float p = columns[j].probability_of(d);
    const float q = proposal_probability(lane, j, d);
    const float u = uniform_at(lane, j, 2);
    if (p < q && sampling_fp::mul(u, q) >= p) {
      a = j;
      break;
    }
  }
  // The residual at column a across the 32 lanes of a warp, and its
  // inclusive scan in the warp's order (shuffle-up by 1, 2, 4, 8, 16).
  const ColumnDistribution& dist = columns[a];
  float r[32] = {};
  for (int j = 0; j < dist.support; ++j) {
    r[j] = dist.probs[j];
    if (a < lane.valid)
      r[j] = std::max(sampling_fp::sub(r[j], proposal_probability(lane, a, dist.ids[j])), 0.0f);
  }
  float s[32];
  std::copy(r, r + 32, s);
  for (int offset = 1; offset < 32; offset <<= 1) {
    float next[32];
    for (int j = 0; j < 32; ++j) next[j] = j >= offset ? sampling_fp::add(s[j - offset], s[j]) : s[j];
    std::copy(next, next + 32, s);
  }
  const float total = s[31];
  if (!(total > 0.0f)) return Decision{a, dist.ids[0]};
  const float v = uniform_at(lane, a, a < lane.valid ? 3 : 4);
  const float target = sampling_fp::mul(v, total);
  int highest_eligible = -1;
  for (int j = 0; j < dist.support; ++j) {
    if (!(r[j] > 0.0f)) continue;
    if (target < s[j]) return Decision{a, dist.ids[j]};
    highest_eligible = j;
  }
  return Decision{a, dist.ids[highest_eligible]};
}

}  // namespace

void run_speculative_accept(const SpeculativeAcceptPlan& plan, const SpeculativeAcceptArgs& args,
                            const SamplingWorkspace& workspace, cudaStream_t stream) {
  const KernelLaunch* launch = &plan.row;
  if (plan.route == SpeculativeAcceptRoute::MultiBlock) {
    CUDA_CHECK(host::check_launch_limits(plan.partial));
    launch = &plan.finalize;
  } else if (plan.route == SpeculativeAcceptRoute::WarpGreedy) {
    launch = &plan.warp;
  }
  CUDA_CHECK(host::launch_reference(*launch, stream, [plan, args, workspace] {
    const std::int64_t k = plan.drafts;
    const auto* logits = reinterpret_cast<const std::uint16_t*>(args.logits.data);
    const auto* drafts = reinterpret_cast<const std::int32_t*>(args.drafts.data);
    const auto* target = reinterpret_cast<const std::int32_t*>(args.target_tokens.data);
    const auto* extents = reinterpret_cast<const std::int32_t*>(args.current_extents.data);
    auto* lengths = reinterpret_cast<std::int32_t*>(args.lengths.data);
    auto* anchors = reinterpret_cast<std::int32_t*>(args.anchors.data);
    auto* licensed = reinterpret_cast<std::int32_t*>(args.licensed_tokens.data);
    auto* counts = reinterpret_cast<std::int32_t*>(args.licensed_counts.data);
    auto* accepted = reinterpret_cast<std::int32_t*>(args.accepted.data);
    const host::CandidateOrder order = plan.route == SpeculativeAcceptRoute::MultiBlock
                                           ? host::CandidateOrder::Key
                                           : host::CandidateOrder::Float;
    // Every lane decides before any count changes, as the kernels read all
    // columns before the lane's last block stores.
    std::vector<Decision> decisions(static_cast<std::size_t>(plan.lanes));
    for (std::int64_t b = 0; b < plan.lanes; ++b) {
      LaneView lane{};
      lane.plan = &plan;
      lane.logits = logits + b * (k + 1) * plan.physical_rows;
      lane.drafts = drafts + b * k;
      lane.target = target + b * (k + 1);
      if (plan.sparse) {
        lane.candidate_ids =
            reinterpret_cast<const std::int32_t*>(args.candidate_ids.data) + b * k * kSparseCandidates;
        lane.proposal_q = reinterpret_cast<const float*>(args.proposal_q.data) + b * k * kSparseCandidates;
      }
      lane.config = args.configs[b];
      lane.valid = std::clamp<std::int32_t>(extents[b], 0, plan.drafts);
      lane.length = lengths[b];
      if (plan.route == SpeculativeAcceptRoute::WarpGreedy) {
        decisions[b] = greedy_prefix(lane);
      } else if (plan.sparse) {
        decisions[b] = accept_sparse_proposals(lane);
      } else {
        decisions[b] = accept_greedy_proposals(lane, order);
      }
    }
    for (std::int64_t b = 0; b < plan.lanes; ++b) {
      const Decision d = decisions[b];
      std::int32_t* row = licensed + b * (k + 1);
      std::fill(row, row + k + 1, 0);
      std::copy(drafts + b * k, drafts + b * k + d.kept, row);
      row[d.kept] = d.token;
      counts[b] = d.kept + 1;
      accepted[b] = d.kept;
      anchors[b] = d.token;
      lengths[b] += d.kept + 1;
      auto* token_counts = reinterpret_cast<std::int32_t*>(args.configs[b].token_counts);
      if (!plan.sparse && token_counts != nullptr) {
        // As in the kernels, an emitted id outside the domain is not counted.
        for (std::int32_t j = 0; j <= d.kept; ++j) {
          if (row[j] >= 0 && row[j] < plan.token_domain) token_counts[row[j]] += 1;
        }
      }
    }
    // The kernels leave every copy's counters at 0.
    if (workspace.group_counters != nullptr) {
      for (std::int64_t b = 0; b < plan.lanes; ++b) {
        auto* base = reinterpret_cast<std::uint8_t*>(workspace.group_counters) + b * plan.copy_bytes;
        std::fill_n(reinterpret_cast<std::int32_t*>(base), k + 1, 0);
        *reinterpret_cast<std::int32_t*>(reinterpret_cast<std::uint8_t*>(workspace.finalize_counter) +
                                         b * plan.copy_bytes) = 0;
      }
    }
  }));
}

}  // namespace ops::detail
