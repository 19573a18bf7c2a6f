/*
 * Turns a Main KV page count into one device byte total, the sum of workspace, persistent layout
 * and graph allowance, and fits a straight line of bytes over pages to it. Creating a planner
 * builds the plan for the smallest page count, and where a larger count is possible one more plan
 * a page above it, whose difference is the slope. Planning then consumes the planner, builds or
 * reuses the plan for the chosen count and refuses it unless its bytes equal the curve's value.
 * Sums and products of byte sizes made here are checked, so an overflow throws instead of yielding
 * a small total.
 */
#include "models/qwen3_5/program/sequence_planner.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>

#include "core/device.h"
#include "models/qwen3_5/execution/graph_context_segments.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Exclusive bound: 2^25 - 1 pages pass and 2^25 pages throw.
constexpr std::uint32_t kMaxPagesExclusive = std::uint32_t{1} << 25;
constexpr std::uint32_t kSmallGraphSpan = 4096;

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* message) {
  if (a > kU64Max - b) throw std::overflow_error(message);
  return a + b;
}

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* message) {
  // Dividing the limit by a tests the product without forming it; the a != 0 test keeps that
  // division defined.
  if (a != 0 && b > kU64Max / a) throw std::overflow_error(message);
  return a * b;
}

std::vector<GraphSegment> as_graph_segments(const std::vector<GraphContextSegment>& segments) {
  std::vector<GraphSegment> out;
  out.reserve(segments.size());
  for (const GraphContextSegment& s : segments) out.push_back({s.first, s.last, s.graph_class});
  return out;
}

}  // namespace

std::uint64_t sequence_graph_allowance(const PlanningInputs& in) {
  if (in.cuda_graphs == 0) return 0;
  if (in.speculative_backend == 0)
    return checked_mul(in.lanes, 12 * kMiB, "ordinary exact-b graph allowance");
  if (in.speculative_backend == 1) {
    // The segment list takes no batch size, so one batch's allowance is computed once and
    // multiplied by the lane count.
    const auto segments = as_graph_segments(mtp_graph_segments(in.max_context, in.draft_tokens));
    const std::uint64_t per_batch =
        segment_graph_allowance(segments, in.max_context, 2 * std::uint64_t{in.draft_tokens}, 12 * kMiB,
                                82 * kMiB, "MTP graph allowance");
    return checked_mul(per_batch, in.lanes, "MTP exact-b graph allowance");
  }
  std::uint64_t total = 0;
  for (std::uint32_t batch = 1; batch <= in.lanes; ++batch) {
    // Here the segments depend on the batch size, so each batch from 1 to the lane count gets its
    // own allowance and the results are added.
    const auto segments = as_graph_segments(
        masked_draft_graph_segments(in.speculative_backend, in.max_context, in.draft_tokens, batch));
    const std::uint64_t bytes =
        segment_graph_allowance(segments, in.max_context, std::uint64_t{in.draft_tokens} + 1, 64 * kMiB,
                                96 * kMiB, "DFlash graph allowance");
    total = checked_add(total, bytes, "DFlash exact-b graph allowance");
  }
  return total;
}

std::uint64_t segment_graph_allowance(std::span<const GraphSegment> segments, std::uint32_t max_context,
                                      std::uint64_t extension, std::uint64_t small, std::uint64_t large,
                                      const char* message) {
  std::map<std::uint32_t, std::uint64_t> per_class;
  for (const GraphSegment& segment : segments) {
    // With extension 8, an end of 4000 gives span 4008 and the small size, while 4090 gives 4098
    // and the large one, unless max_context is 4096 and clamps it back to small. The test before
    // the addition keeps a huge extension from wrapping to a short span.
    const std::uint64_t span = std::min<std::uint64_t>(
        segment.end > kU64Max - extension ? kU64Max : segment.end + extension, max_context);
    const std::uint64_t bytes = span <= kSmallGraphSpan ? small : large;
    // A class seen for the first time starts at 0. Segments of 64 and 96 MiB in one class and 64
    // MiB in another add up to 96 + 64 = 160 MiB.
    std::uint64_t& largest = per_class[segment.graph_class];
    largest = std::max(largest, bytes);
  }
  std::uint64_t total = 0;
  for (const auto& [graph_class, bytes] : per_class) total = checked_add(total, bytes, message);
  return total;
}

SequencePlanImpl build_sequence_plan(const PlanningInputs& inputs, const ModelWeights& weights,
                                     std::uint32_t pages) {
  if (pages == 0) throw std::invalid_argument("Main KV physical page count must be positive");
  // Must stay ahead of the multiplication by kKvPageTokens below, which has no overflow check of
  // its own.
  if (pages >= kMaxPagesExclusive) throw std::overflow_error("resolved Paged KV capacity exceeds int32");
  SequencePlanImpl plan;
  plan.model = inputs.model;
  plan.max_context = inputs.max_context;
  plan.kv_capacity_tokens = pages * kKvPageTokens;
  plan.main_kv_pages = pages;
  plan.inputs = inputs;
  // Of the three parts summed below, only this one is given the page count, so the curve's slope
  // comes from the persistent layout alone.
  plan.persistent = compute_persistent_layout(inputs, pages);
  plan.workspace = compute_workspace_dimensions(inputs, weights);
  plan.graph_allowance = sequence_graph_allowance(inputs);
  const std::uint64_t memory =
      checked_add(plan.workspace.workspace_bytes, plan.persistent.persistent_bytes, "sequence memory plan");
  plan.device_bytes = checked_add(memory, plan.graph_allowance, "sequence graph allowance");
  return plan;
}

std::unique_ptr<SequencePlannerImpl> SequencePlannerImpl::create(const LoadedModel& model,
                                                                 std::int32_t compute_capability,
                                                                 const EngineOptions& options,
                                                                 std::uint32_t public_token_count,
                                                                 const ModelWeights* weights) {
  validate_program_config(model.config, model.options, compute_capability, options);
  auto planner = std::make_unique<SequencePlannerImpl>();
  planner->inputs = make_planning_inputs(model.config, options, public_token_count);
  // The planner and its plans keep this raw pointer, so the model must outlive them.
  planner->inputs.model = &model;
  planner->weights = weights != nullptr ? *weights : bind_model_weights(model);
  const PlanningInputs& in = planner->inputs;
  const std::uint64_t per_lane = kv_pages_for_tokens(in.max_context);
  // Widened to 64 bits before multiplying, so the range check below sees the true product.
  const std::uint64_t max_pages = std::uint64_t{in.lanes} * per_lane;
  if (max_pages > std::numeric_limits<std::uint32_t>::max())
    throw std::overflow_error("maximum Main KV page count exceeds uint32");
  // Enough pages for one lane at full context, and no fewer than one per lane. With 10 pages per
  // lane and 4 lanes the range is 10 to 40; with 2 pages per lane and 8 lanes it is 8 to 16.
  const auto min_pages = static_cast<std::uint32_t>(std::max<std::uint64_t>(per_lane, in.lanes));
  planner->min_plan =
      std::make_unique<SequencePlanImpl>(build_sequence_plan(in, planner->weights, min_pages));
  planner->curve = {kKvPageTokens, min_pages, static_cast<std::uint32_t>(max_pages),
                    planner->min_plan->device_bytes, 0};
  // When both ends are equal, as with a single lane, there is no second point to measure and
  // bytes_per_page stays 0.
  if (min_pages < max_pages) {
    const std::uint64_t next = build_sequence_plan(in, planner->weights, min_pages + 1).device_bytes;
    // Tested before the unsigned subtraction, which would wrap if the larger plan took fewer
    // bytes.
    if (next <= planner->min_plan->device_bytes)
      throw std::logic_error("Qwen3.5 sequence layout has a nonpositive KV capacity stride");
    planner->curve.bytes_per_page = next - planner->min_plan->device_bytes;
  }
  return planner;
}

std::unique_ptr<SequencePlanImpl> SequencePlannerImpl::plan(std::unique_ptr<SequencePlannerImpl> planner,
                                                            std::uint32_t pages) {
  if (planner == nullptr || planner->min_plan == nullptr)
    throw std::invalid_argument("Qwen3.5 sequence planner is empty");
  // Read from the curve before min_plan may be moved out below.
  const std::uint64_t expected = planner->curve.bytes_for_pages(pages);
  std::unique_ptr<SequencePlanImpl> plan =
      pages == planner->curve.min_pages
          ? std::move(planner->min_plan)
          : std::make_unique<SequencePlanImpl>(build_sequence_plan(planner->inputs, planner->weights, pages));
  // The slope was measured between two neighbouring counts only, so this exact comparison catches
  // a layout that steps or bends further up. From 1000 bytes at 10 pages and 16 per page, 13 pages
  // must come to 1048.
  if (plan->device_bytes != expected)
    throw std::logic_error("Qwen3.5 physical sequence layout is not affine in Main KV page capacity");
  return plan;
}

SequencePlanner SequencePlanner::create(const LoadedModel& model, const CudaDevice& device,
                                        const EngineOptions& options, std::uint32_t public_token_count) {
  // No weights are passed, so the workspace is sized for the model's own.
  return SequencePlanner(
      SequencePlannerImpl::create(model, device.compute_capability(), options, public_token_count));
}

const SequenceCapacityCurve& SequencePlanner::capacity_curve() const {
  // Static, so the returned reference stays valid for an empty planner. Otherwise it points into
  // the implementation and dangles once plan() has consumed it.
  static const SequenceCapacityCurve empty{};
  return impl_ ? impl_->curve : empty;
}

SequencePlan SequencePlanner::plan(std::uint32_t pages) {
  if (impl_ == nullptr) throw std::logic_error("sequence planner is empty");
  // The move empties impl_ before any planning runs, so a second call throws even if this one
  // failed.
  return SequencePlan(SequencePlannerImpl::plan(std::move(impl_), pages));
}

}  // namespace drelix::models::qwen3_5
