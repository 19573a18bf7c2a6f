// The sequence planner: before a Program exists, it plans the Program's
// whole device memory (persistent layout with the paged KV planes, the
// workspace, the CUDA graph allowance) for a Main KV page count and exposes
// the result as an affine capacity curve of device bytes over page counts.
// The engine's model instance creates it, reads the curve, resolves the KV
// capacity and consumes the planner into the plan that Program::create
// takes. One thread (the model instance's constructor); allocates nothing
// on the device; deterministic.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "models/qwen3_5/loading/model_load_plan.h"
#include "models/qwen3_5/program/persistent_layout.h"
#include "models/qwen3_5/program/program_config.h"
#include "models/qwen3_5/program/sequence_workspace.h"
#include "runtime/engine/public/engine_options.h"
#include "runtime/engine/public/kv_capacity.h"

namespace drelix {
class CudaDevice;
}

namespace drelix::models::qwen3_5 {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// One CUDA graph segment of a decode graph family.
struct GraphSegment {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t graph_class = 0;
};

// The device bytes to reserve for instantiating the graphs of `segments`:
// per segment span = min(end + extension, max_context), `small` bytes when
// span <= 4096 and `large` otherwise; per class the largest counts; the sum
// over classes. std::overflow_error `message` when the sum leaves 64 bits.
std::uint64_t segment_graph_allowance(std::span<const GraphSegment> segments, std::uint32_t max_context,
                                      std::uint64_t extension, std::uint64_t small, std::uint64_t large,
                                      const char* message);

// The device bytes reserved for instantiating the decode graphs of the
// configured decode kind: 0 with graphs off; per lane 12 MiB for ordinary
// decode; per graph class of the MTP or DFlash segment lists otherwise. The
// std::overflow_error messages name the sum or product that overflowed.
std::uint64_t sequence_graph_allowance(const PlanningInputs& inputs);

struct SequencePlanImpl {
  const LoadedModel* model = nullptr;
  std::uint32_t max_context = 0;
  std::uint32_t kv_capacity_tokens = 0;
  std::uint32_t main_kv_pages = 0;
  PlanningInputs inputs;
  PersistentLayout persistent;
  WorkspaceDimensions workspace;
  std::uint64_t graph_allowance = 0;
  std::uint64_t device_bytes = 0;
};

// The plan for `pages` Main KV pages, its workspace sized for `weights`.
// std::invalid_argument "Main KV physical page count must be positive";
// std::overflow_error "resolved Paged KV capacity exceeds int32" from 2^25
// pages, and the refusals of the layouts and the allowance.
SequencePlanImpl build_sequence_plan(const PlanningInputs& inputs, const ModelWeights& weights,
                                     std::uint32_t pages);

struct SequencePlannerImpl {
  PlanningInputs inputs;
  ModelWeights weights;  // what the workspace sizing reads
  SequenceCapacityCurve curve;
  std::unique_ptr<SequencePlanImpl> min_plan;

  // Validates the configuration, plans at the minimum page count (and the
  // next one, for the curve's stride). The workspace is sized for
  // `weights`, or for the model's own weights when null.
  static std::unique_ptr<SequencePlannerImpl> create(const LoadedModel& model,
                                                     std::int32_t compute_capability,
                                                     const EngineOptions& options,
                                                     std::uint32_t public_token_count,
                                                     const ModelWeights* weights = nullptr);
  // Plans `pages` and checks it against the curve; consumes the planner.
  static std::unique_ptr<SequencePlanImpl> plan(std::unique_ptr<SequencePlannerImpl> planner,
                                                std::uint32_t pages);
};

class SequencePlan {
 public:
  SequencePlan() = default;
  explicit SequencePlan(std::unique_ptr<SequencePlanImpl> impl) : impl_(std::move(impl)) {}
  SequencePlan(SequencePlan&&) noexcept = default;
  SequencePlan& operator=(SequencePlan&&) noexcept = default;

  // 0 when empty.
  std::uint64_t device_bytes() const { return impl_ ? impl_->device_bytes : 0; }
  std::uint32_t kv_capacity_tokens() const { return impl_ ? impl_->kv_capacity_tokens : 0; }

  // The implementation (null when empty); Program construction takes it.
  const SequencePlanImpl* impl() const { return impl_.get(); }
  std::unique_ptr<SequencePlanImpl> release() { return std::move(impl_); }

 private:
  std::unique_ptr<SequencePlanImpl> impl_;
};

class SequencePlanner {
 public:
  SequencePlanner() = default;
  SequencePlanner(SequencePlanner&&) noexcept = default;
  SequencePlanner& operator=(SequencePlanner&&) noexcept = default;

  static SequencePlanner create(const LoadedModel& model, const CudaDevice& device,
                                const EngineOptions& options, std::uint32_t public_token_count);
  explicit SequencePlanner(std::unique_ptr<SequencePlannerImpl> impl) : impl_(std::move(impl)) {}

  // The all-zero curve when empty.
  const SequenceCapacityCurve& capacity_curve() const;
  // Consumes the planner, also when planning throws; std::logic_error
  // "sequence planner is empty" when it was consumed already.
  SequencePlan plan(std::uint32_t pages);

 private:
  std::unique_ptr<SequencePlannerImpl> impl_;
};

}  // namespace drelix::models::qwen3_5
