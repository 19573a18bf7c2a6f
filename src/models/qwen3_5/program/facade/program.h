// The qwen3_5 model program: the one object through which the engine drives
// a loaded model. The engine's model instance plans it (SequencePlanner,
// SequencePlan) and creates it on its start-up thread; afterwards only the
// scheduler thread calls it, under the engine's execution mutex (the
// statistics snapshot reads memory_report under the same mutex), or, in a
// causal-scoring engine, the scoring worker, one job at a time. The facade
// adds no locks and no logic beyond ownership, the empty checks and the
// epoch checks documented below; every operation forwards to Program::Impl.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/facade/identity_assessment.h"
#include "models/qwen3_5/program/facade/program_records.h"
#include "models/qwen3_5/program/planning/request_plan.h"
#include "models/qwen3_5/program/storage/context/pressure_recovery_records.h"
#include "models/qwen3_5/program/transactions/program_rounds.h"
#include "runtime/engine/public/startup.h"
#include "runtime/planning/context_work.h"

namespace drelix {
class CudaDevice;
struct EngineStatistics;
struct ResolvedRequestOptions;
}  // namespace drelix

namespace drelix::models::qwen3_5 {

struct LoadedModel;
class SequencePlan;
namespace frontend {
class FrontendPrompt;
}

// Capability tokens of the sequence-owner storage: a live lane, a retained
// private continuation, a published shared prefix.
struct SequenceCapability;
struct ContinuationHandle;
struct SharedPrefixHandle;
using PrivateContinuationHandle = ContinuationHandle;

class ProgramImpl;
class CapturePressurePlanning;
class PressurePlanningSession;
struct AssessedCapturePlan;

class Program {
 public:
  using Impl = ProgramImpl;

  // Builds the Program from a plan made for `model` and consumes the plan.
  // std::invalid_argument "sequence plan is empty" / "sequence plan belongs
  // to another model instance" before anything is allocated; when the
  // construction itself throws, the plan stays with the caller. Reports
  // start-up phases through `observer`.
  static std::unique_ptr<Program> create(const LoadedModel& model, SequencePlan&& plan,
                                         const CudaDevice& device, const StartupObserver& observer);

  explicit Program(std::unique_ptr<Impl> impl);
  // Capability tokens name the Program object that create() returned; move a
  // Program only before it has handed any out.
  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Drains both streams and releases every device, pinned and host resource.
  ~Program();

  // Every operation below throws std::logic_error "Program is empty" on a
  // moved-from Program.
  bool empty() const noexcept { return impl_ == nullptr; }
  Impl* impl() noexcept { return impl_.get(); }
  const Impl* impl() const noexcept { return impl_.get(); }

  // --- Request planning and admission ---

  // std::invalid_argument "prepared prompt is empty" for an empty prompt.
  RequestPlan plan_request(const frontend::FrontendPrompt& prompt, const ResolvedRequestOptions& options);
  // False for an empty plan; otherwise whether its net and peak demand fit
  // the Program's capacity totals, field by field.
  bool request_fits_capacity(const RequestPlan& plan) const;
  // A null source pointer means "no such source".
  IdentityMaterializationAssessment assess_identity_materialization(
      const frontend::FrontendPrompt& prompt, const RequestPlan& plan, std::uint32_t lane,
      const PrivateContinuationHandle* private_source, const SharedPrefixHandle* shared_source,
      const std::optional<CheckpointSelector>& checkpoint, std::uint8_t retain_source);
  std::vector<RecoveryAlternative> checkpoint_recovery_alternatives(const PrivateContinuationHandle& owner,
                                                                    const CheckpointSelector& checkpoint);
  std::vector<RecoveryAlternative> shared_checkpoint_recovery_alternatives(
      const SharedPrefixHandle& owner, const CheckpointSelector& checkpoint);
  // The assessment prepared for pressure planning as it stands: a copy
  // with `selection`'s shared captures selected, the current epoch and its
  // transfer-work flag. Empty without an assessment, while a context
  // transaction or pending batch exists, for a copy with a Host KV
  // shortfall, or when the Program would not begin it now against `prompt`.
  std::optional<PressurePlanningCandidate> prepare_pressure_candidate(
      const IdentityMaterializationAssessment& assessment, const frontend::FrontendPrompt& prompt,
      std::span<const std::uint32_t> selection);
  // A materialization pressure-planning session over the Program's own
  // owner side (pressure_planning_session.h) for `candidates` (session
  // candidate IDs `candidate_ids`, in order; each must outlive the session)
  // and the owners listed with their pressure owner IDs.
  // std::invalid_argument "pressure planning candidate is empty" for a null
  // or empty candidate, before any session exists; "pressure planning
  // spans differ in length" when an ID span does not match its list; the
  // session's refusals ("pressure planning session cannot start in the
  // current state", "... candidate ID is duplicated", "... private owner is
  // stale", "... shared owner is stale", "... owner ID is duplicated",
  // "... candidate is stale").
  PressurePlanningSession start_pressure_planning(
      std::span<const PressurePlanningCandidate* const> candidates,
      std::span<const std::uint32_t> candidate_ids, std::span<const PrivateContinuationHandle> private_owners,
      std::span<const std::uint32_t> private_owner_ids, std::span<const SharedPrefixHandle> shared_owners,
      std::span<const std::uint32_t> shared_owner_ids);
  // std::logic_error "Program is empty" on an empty Program.
  PrefillWork project_shared_capture(const PressurePlanningCandidate& candidate,
                                     const frontend::FrontendPrompt& prompt,
                                     std::span<const std::uint32_t> selection);
  // Empty without running the check when the candidate's epoch is 0 or
  // stale; otherwise the candidate's epoch when the check passes.
  std::optional<ProgramEpoch> check_persistent_backfill(const RequestPlan& plan,
                                                        const PressurePlanningCandidate& candidate,
                                                        std::span<const SequenceCapability> persistent);
  ProgramEpoch epoch() const;
  // 0 installed, 1 not started (stop flag set, candidate epoch 0 or stale;
  // then the prompt stays with the caller). The candidate's victims give way
  // inside the transaction.
  std::uint8_t begin_materialization(const PressurePlanningCandidate& candidate,
                                     frontend::FrontendPrompt&& prompt, const bool* stop);

  // --- Generation (each refuses with std::logic_error "Program generates
  // no tokens" in a causal-scoring Program) ---

  // One staged prefill step; the step that samples the first token opens
  // the one-row pending batch.
  PrefillAdvance advance_prefill(const SequenceCapability& sequence, PhaseTimes* sink);
  // One decode round over decode-ready rows with their remaining budgets.
  PendingBatch decode(std::span<const SequenceCapability> rows, std::span<const std::uint32_t> budgets,
                      PhaseTimes* sink);
  PhaseTimes force_tokens(std::span<const SequenceCapability> rows, std::span<const TokenId> tokens,
                          std::uint32_t tokens_per_row, std::span<const std::optional<std::uint32_t>> splits,
                          PhaseTimes* sink);
  PendingCommitResult commit_pending_batch(PendingBatch&& batch, std::span<const PendingDecision> decisions,
                                           bool report_statistics, PhaseTimes* sink);
  PendingAbortResult abort_pending_batch(PendingBatch&& batch);
  TerminalRetention retain_terminal_sequence(const SequenceCapability& sequence);
  SequenceSettlement discard_sequence(const SequenceCapability& sequence);
  // Drops a retained private continuation; true when refused (a context
  // transaction or pending batch exists, or the handle is not live and
  // releasable), else the handle is cleared.
  bool release_continuation(PrivateContinuationHandle& handle);

  // --- Captures (each refuses with std::logic_error "Program is empty" on an
  // empty Program and "Program generates no tokens" in a causal-scoring one) ---

  // What capturing a live offer would keep and need; reads only. `dedup`
  // turns a shared capture into a private one when it holds exactly the
  // offered prefix; `replaced` is a live, unpinned shared prefix the capture
  // would take the place of.
  CaptureAssessment assess_capture(const CaptureOffer& offer, const SharedPrefixHandle* dedup,
                                   const SharedPrefixHandle* replaced,
                                   const std::optional<LongAnchorReplacement>& replacement,
                                   bool allow_shared);
  // Exact comparison (key, token ids, resident identity); never throws.
  bool capture_offer_matches_shared_prefix(const CaptureOffer& offer, const SharedPrefixHandle& shared) const;
  // Closes the offer without capturing; std::logic_error "capture offer is
  // not skippable" for a dead one.
  void skip_capture_offer(CaptureOffer& offer);
  // 0 installed, 1 not started (the offer was then skipped: the request
  // cancelled, a lane still forking from a checkpoint, nothing to capture,
  // or a capture that does not fit). The request's cancel flag is read at
  // every step.
  std::uint8_t begin_capture(CaptureOffer& offer, const SharedPrefixHandle* dedup,
                             const SharedPrefixHandle* replaced,
                             const std::optional<LongAnchorReplacement>& replacement, bool allow_shared,
                             std::shared_ptr<const std::atomic<bool>> cancel);
  // The capture candidate of a shared-mode assessment (its frontier, net
  // requirement and the current epoch) with a planning session for it alone
  // (candidate ID 0) over the Program's own owner side for the listed
  // owners (capture_pressure_planning.h). std::logic_error "capture
  // pressure candidate is incomplete" for an assessment without resources
  // or shared capture; std::invalid_argument "pressure planning spans
  // differ in length"; the session's refusals ("pressure planning private
  // owner is stale", "... shared owner is stale" for a handle that is not
  // live, and the others); the candidate is then destroyed.
  CapturePressurePlanning start_capture_pressure_planning(
      const CaptureAssessment& assessment, std::span<const PrivateContinuationHandle> private_owners,
      std::span<const std::uint32_t> private_owner_ids, std::span<const SharedPrefixHandle> shared_owners,
      std::span<const std::uint32_t> shared_owner_ids);
  // The same as begin_capture with a sealed plan: 1 without any change (the
  // plan stays with the caller) when the plan's epoch is 0 or not the
  // current one; otherwise the capture takes the plan's candidate, which is
  // destroyed once it returns. std::logic_error "capture pressure candidate
  // is empty" for a current plan without one.
  std::uint8_t begin_assessed_capture(CaptureOffer& offer, const SharedPrefixHandle* dedup,
                                      const SharedPrefixHandle* replaced,
                                      const std::optional<LongAnchorReplacement>& replacement,
                                      bool allow_shared, AssessedCapturePlan& plan,
                                      std::shared_ptr<const std::atomic<bool>> cancel);

  // --- Context transactions ---

  // Steps whichever transaction is installed (materialization or capture);
  // kind 0 while it runs, 1 (a materialization, published or aborted) or 2
  // (a capture) with its terminal outcome. `cancel` is the cancel flag of
  // the request the transaction serves (null: none); a set flag aborts the
  // transaction at its next check point. std::logic_error "Program has no
  // progressable context transaction" when none is installed.
  ContextTransactionProgress progress_context_transaction(const std::atomic<bool>* cancel = nullptr);

  // The physical transaction slot is occupied.
  bool has_context_transaction() const;
  // Clears the slot when its transaction has finished.
  void release_context_transaction();

  // --- Draining and observation ---

  // Abandons any context transaction and releases every lane, private
  // continuation and shared-prefix publication.
  void abort_all();
  ProgramResourceUsage resource_usage() const;
  // The Program's part of the engine statistics; the engine's fields are 0.
  EngineStatistics memory_report() const;
  // Restarts the memory high-water marks the report shows, so later peaks
  // leave out start-up (loading and graph capture). Under the caller's
  // execution lock, like memory_report.
  void refresh_memory_peaks();
  // Log-probabilities of the prompt's tokens from `first_target` on.
  std::vector<float> score_causal(frontend::FrontendPrompt&& prompt, std::uint32_t first_target);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace drelix::models::qwen3_5
