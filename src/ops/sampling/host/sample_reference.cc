// Host backend of ops::sample and ops::increment_token_counts: the reference
// implementations, enqueued on the stream. They rank candidates as the
// planned kernel path does and share the kernels' arithmetic, so they choose
// the tokens the kernels choose.
#include <cstdint>
#include <vector>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/sampling/host/sampling_reference.h"
#include "ops/sampling/sample_plan.h"

namespace ops::detail {

namespace {

// The token lane `lane` draws; the kernels' selection, support and draw.
std::int32_t sample_lane(const SamplePlan& plan, const std::uint16_t* column, const SamplingConfig& config,
                         std::int32_t position, int draw_index) {
  const host::CandidateOrder order =
      plan.route == SampleRoute::MultiBlock ? host::CandidateOrder::Key : host::CandidateOrder::Float;
  const bool greedy = sampling_is_greedy(config);
  const int cap = greedy ? 1 : sampling_candidate_cap(config.top_k, plan.token_domain);
  const host::ColumnCandidates candidates = host::select_candidates(
      plan.token_domain, cap, order,
      [&](std::int32_t id) { return host::column_adjusted_logit(column, config, id); });
  if (greedy) return candidates.ids[0];
  float probs[kMaxSamplingCandidates];
  const int support = sampling_normalize_support(candidates.scores, candidates.count, config.temperature,
                                                 config.top_p, config.min_p, probs);
  const float u = sampling_uniform(config.seed, position, draw_index);
  return candidates.ids[sampling_choose(probs, support, u)];
}

}  // namespace

void run_sample(const SamplePlan& plan, const drelix::Tensor& logits, const drelix::Tensor& out,
                const SamplingConfig* configs, const drelix::Tensor& logical_positions, int draw_index,
                const SamplingWorkspace& workspace, cudaStream_t stream) {
  const auto* columns = reinterpret_cast<const std::uint16_t*>(logits.data);
  auto* tokens = reinterpret_cast<std::int32_t*>(out.data);
  const auto* positions = reinterpret_cast<const std::int32_t*>(logical_positions.data);
  const auto work = [plan, columns, tokens, configs, positions, draw_index, workspace] {
    // Every lane chooses before any count changes: the multi-block kernels
    // read all counts in their first kernel and update them in the second.
    std::vector<std::int32_t> chosen(static_cast<std::size_t>(plan.lanes));
    for (int b = 0; b < plan.lanes; ++b) {
      const std::uint16_t* column = columns + static_cast<std::int64_t>(b) * plan.physical_rows;
      chosen[b] = sample_lane(plan, column, configs[b], positions[b], draw_index);
    }
    for (int b = 0; b < plan.lanes; ++b) {
      tokens[b] = chosen[b];
      // As in the kernels, an id outside the domain (a lane without any
      // candidate, all NaN) is written but not counted.
      if (configs[b].token_counts != 0 && chosen[b] >= 0 && chosen[b] < plan.token_domain) {
        reinterpret_cast<std::int32_t*>(configs[b].token_counts)[chosen[b]] += 1;
      }
    }
    // The kernels leave the group counters at 0.
    if (workspace.group_counters != nullptr) {
      for (int b = 0; b < plan.lanes; ++b) workspace.group_counters[b] = 0;
    }
  };
  if (plan.route == SampleRoute::Row) {
    CUDA_CHECK(host::launch_reference(plan.row, stream, work));
  } else {
    CUDA_CHECK(host::check_launch_limits(plan.partial));
    CUDA_CHECK(host::launch_reference(plan.finalize, stream, work));
  }
}

void run_increment_token_counts(const IncrementTokenCountsPlan& plan, const drelix::Tensor& token_ids,
                                const drelix::Tensor& token_counts, cudaStream_t stream) {
  const auto* ids = reinterpret_cast<const std::int32_t*>(token_ids.data);
  auto* counts = reinterpret_cast<std::int32_t*>(token_counts.data);
  const std::int64_t n = plan.ids;
  const std::int64_t limit = plan.counts;
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [ids, counts, n, limit] {
    for (std::int64_t i = 0; i < n; ++i) {
      host::check_device_index("increment_token_counts", "token id", ids[i], limit);
      counts[ids[i]] += 1;
    }
  }));
}

}  // namespace ops::detail
