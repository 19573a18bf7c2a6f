/*
 * Validates the tensors of a sampling or counting call, turns their extents into a launch plan,
 * and passes both to a backend run on the caller's stream. Sampling has two routes: a one-kernel
 * route that needs no scratch, and a two-kernel route whose scratch is carved from the caller's
 * arena. The planner and the public size query both use sampling_workspace_layout, so the size
 * reported in advance and the size carved later come from the same rule.
 */
#include "ops/sampling/sample.h"

#include <algorithm>
#include <stdexcept>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/workspace.h"
#include "ops/sampling/sample_plan.h"

namespace ops {

namespace detail {

// Whether the workspace layout is defined decides the route, so a plan never pairs the multi-block
// kernels with an undefined layout. Only the launches of the chosen route are filled in; the
// others keep their defaults.
SamplePlan plan_sample(int token_domain, int physical_rows, int lanes) {
  SamplePlan plan;
  plan.token_domain = token_domain;
  plan.physical_rows = physical_rows;
  plan.lanes = lanes;
  plan.workspace = sampling_workspace_layout(token_domain, lanes);
  const LaunchDim block{256, 1, 1};
  if (plan.workspace.defined) {
    plan.route = SampleRoute::MultiBlock;
    const auto b = static_cast<std::uint32_t>(lanes);
    plan.partial.kernel = "sampling_partial_topk_kernel";
    // The group count runs along x and the lanes along y, so with 3 lanes each of the G groups
    // gets one block per lane, 3 * G blocks in all.
    plan.partial.grid = LaunchDim{static_cast<std::uint32_t>(plan.workspace.partial_groups), b, 1};
    plan.partial.block = block;
    plan.finalize.kernel = "sampling_group_finalize_sample_kernel";
    plan.finalize.grid = LaunchDim{static_cast<std::uint32_t>(plan.workspace.finalize_groups), b, 1};
    plan.finalize.block = block;
  } else {
    plan.route = SampleRoute::Row;
    plan.row.kernel = "sample_row_kernel";
    plan.row.grid = LaunchDim{static_cast<std::uint32_t>(lanes), 1, 1};
    plan.row.block = block;
  }
  return plan;
}

IncrementTokenCountsPlan plan_increment_token_counts(std::int64_t ids, std::int64_t counts) {
  IncrementTokenCountsPlan plan;
  plan.ids = ids;
  plan.counts = counts;
  plan.launch.kernel = "increment_token_counts_kernel";
  // Rounds up to whole blocks of 256 ids: 256 ids take 1 block, 257 take 2, and 600 give 855 / 256
  // = 3. With no ids the grid would be 0, hence the precondition of at least one.
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>((ids + 255) / 256), 1, 1};
  plan.launch.block = LaunchDim{256, 1, 1};
  return plan;
}

}  // namespace detail

namespace {

// Leaves ne[0] untested, so an empty vector passes; callers check the length themselves.
bool is_vector(const drelix::Tensor& t) { return t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1; }

}  // namespace

void sample(const drelix::Tensor& logits, const drelix::Tensor& out, int token_domain,
            const SamplingConfig* configs, const drelix::Tensor& logical_positions, int draw_index,
            drelix::DeviceArena& workspace, cudaStream_t stream) {
  using detail::require;
  using drelix::DType;
  require(logits.dtype == DType::BF16, "sample: logits must be BF16");
  require(out.dtype == DType::I32, "sample: out must be I32");
  require(logits.ne[2] == 1 && logits.ne[3] == 1, "sample: logits must be rank-2 [physical_rows,B]");
  require(is_vector(out), "sample: out must be rank-1 [B]");
  const int physical_rows = logits.ne[0];
  require(physical_rows >= 1, "sample: physical rows must be positive");
  require(token_domain >= 1 && token_domain <= physical_rows,
          "sample: token_domain must be in [1, logits.ne[0]]");
  const int lanes = logits.ne[1];
  // Ties out to the batch size read from the logits. An empty batch with an empty out passes here
  // and is refused by the B check further down.
  require(lanes == out.ne[0], "sample: out shape must be [B]");
  require(logical_positions.dtype == DType::I32 && is_vector(logical_positions) &&
              logical_positions.ne[0] == lanes,
          "sample: logical_positions must be I32 [logits.ne[1]]");
  require(lanes >= 1, "sample: B must be positive");
  require(logits.is_contiguous() && out.is_contiguous() && logical_positions.is_contiguous(),
          "sample: logits/out/logical_positions must be contiguous");
  require(logits.data != 0 && out.data != 0 && logical_positions.data != 0,
          "sample: tensor data must be non-null");
  require(configs != nullptr, "sample: configs must be non-null");

  const detail::SamplePlan plan = detail::plan_sample(token_domain, physical_rows, lanes);
  // The mark is taken before the carve and stays in scope until run_sample has returned.
  const drelix::ArenaMark mark = workspace.mark();
  // Stays the default record on the Row route, where nothing is carved.
  SamplingWorkspace record;
  if (plan.route == detail::SampleRoute::MultiBlock) {
    const drelix::DeviceSpan scratch = detail::carve_workspace(workspace, plan.workspace.layout);
    record = detail::resolve_sampling_workspace(plan.workspace, scratch);
  }
  detail::run_sample(plan, logits, out, configs, logical_positions, draw_index, record, stream);
}

std::size_t sampling_workspace(int token_domain, int lanes_lo, int lanes_hi) {
  if (token_domain < 1 || lanes_lo < 1 || lanes_hi < lanes_lo) {
    throw std::invalid_argument("sampling workspace: invalid profile or lane interval");
  }
  // If even the smallest lane count exceeds the cap, the whole interval does, so no call in it
  // needs scratch.
  if (token_domain <= 256 || lanes_lo > kSamplingMaxLanes) return 0;
  const detail::SamplingWorkspaceLayout layout =
      detail::sampling_workspace_layout(token_domain, std::min(lanes_hi, kSamplingMaxLanes));
  return layout.defined ? static_cast<std::size_t>(layout.bytes) : 0;
}

void increment_token_counts(const drelix::Tensor& token_ids, const drelix::Tensor& token_counts,
                            cudaStream_t stream) {
  using detail::require;
  // The same test serves ids and counts; requiring at least one element also meets the planner's
  // precondition on ids.
  const auto usable = [](const drelix::Tensor& t) {
    return t.dtype == drelix::DType::I32 && is_vector(t) && t.ne[0] >= 1 && t.is_contiguous() && t.data != 0;
  };
  require(usable(token_ids), "increment_token_counts: token_ids must be a contiguous non-empty I32 vector");
  require(usable(token_counts),
          "increment_token_counts: token_counts must be a contiguous non-empty I32 vector");
  detail::run_increment_token_counts(detail::plan_increment_token_counts(token_ids.ne[0], token_counts.ne[0]),
                                     token_ids, token_counts, stream);
}

}  // namespace ops
