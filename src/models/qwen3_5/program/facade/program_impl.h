// The implementation behind Program: every resource a Program owns (arenas,
// KV caches, stores, pools, lane and owner tables, pinned frames, events)
// and the operations the facade forwards to. Built and destroyed on the
// engine's start-up thread; used on the scheduler thread (or the scoring
// worker) afterwards, never concurrently. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/planning/request_planning.h"
#include "runtime/engine/statistics.h"

namespace drelix::models::qwen3_5 {

struct SequencePlanImpl;

class ProgramImpl {
 public:
  // Builds every resource the plan describes, reports start-up phases
  // through `observer` and leaves the epoch at 1. A refusal unwinds what was
  // built in reverse order.
  ProgramImpl(const LoadedModel& model, const SequencePlanImpl& plan, const CudaDevice& device,
              const StartupObserver& observer);
  ~ProgramImpl();
  ProgramImpl(const ProgramImpl&) = delete;
  ProgramImpl& operator=(const ProgramImpl&) = delete;

  const LoadedModel& model() const noexcept { return *model_; }
  const CudaDevice& device() const noexcept { return *device_; }
  ProgramEpoch epoch() const noexcept { return epoch_; }
  // Advances the epoch (2^64 - 1 is followed by 1).
  void advance_epoch() noexcept { epoch_ = next_program_epoch(epoch_); }

  RequestPlan plan_request(const frontend::FrontendPrompt& prompt, const ResolvedRequestOptions& options);
  bool request_fits_capacity(const RequestPlan& plan) const;
  IdentityMaterializationAssessment assess_identity_materialization(
      const frontend::FrontendPrompt& prompt, const RequestPlan& plan, std::uint32_t lane,
      const PrivateContinuationHandle* private_source, const SharedPrefixHandle* shared_source,
      const std::optional<CheckpointSelector>& checkpoint, std::uint8_t retain_source);
  std::vector<RecoveryAlternative> checkpoint_recovery_alternatives(const PrivateContinuationHandle& owner,
                                                                    const CheckpointSelector& checkpoint);
  std::vector<RecoveryAlternative> shared_checkpoint_recovery_alternatives(
      const SharedPrefixHandle& owner, const CheckpointSelector& checkpoint);
  std::optional<PressurePlanningCandidate> prepare_pressure_candidate(
      const IdentityMaterializationAssessment& assessment, const frontend::FrontendPrompt& prompt,
      std::span<const std::uint32_t> selection);
  PrefillWork project_shared_capture(const PressurePlanningCandidate& candidate,
                                     const frontend::FrontendPrompt& prompt,
                                     std::span<const std::uint32_t> selection);
  bool check_persistent_backfill(const RequestPlan& plan, const PressurePlanningCandidate& candidate,
                                 std::span<const SequenceCapability> persistent);
  std::uint8_t begin_materialization(const PressurePlanningCandidate& candidate,
                                     frontend::FrontendPrompt& prompt, const bool* stop);
  bool has_context_transaction() const noexcept;
  void release_context_transaction();
  void abort_all();
  ProgramResourceUsage resource_usage() const;
  std::vector<float> score_causal(frontend::FrontendPrompt& prompt, std::uint32_t first_target);

  // The Program's part of the engine statistics. Never throws.
  EngineStatistics memory_report() const noexcept;
  // What the context cache can hold at most. Never throws.
  ContextResources capacity_totals() const noexcept;

 private:
  const LoadedModel* model_ = nullptr;
  const CudaDevice* device_ = nullptr;
  RequestPlanningContext planning_context_;
  ProgramEpoch epoch_ = 1;
};

}  // namespace drelix::models::qwen3_5
