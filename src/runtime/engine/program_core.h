// ProgramCore: the generation core's view of the qwen3_5 model program. It
// turns the core's calls into the program's (plans, the materialization
// transaction, prefill steps, decode rounds, forced tokens, commit, abort
// and settlement) and keeps the engine's logical resource view beside them:
// the lanes the program binds and releases, the continuations finished
// requests leave behind, and admission planning: the candidates of a
// request are building it from nothing, and every cached prefix of its
// prompt the prefix index holds (the endpoint, rewrite checkpoint or long
// anchor of a retained continuation, taken over, or forked when the
// continuation belongs to a session the request does not continue: it
// then stays cached for its own session; or a live shared prefix, forked),
// and the cost model ranks them: the cheapest that can be admitted now
// wins, the continuation the request's own session left on equal terms.
// Which of its shared cache markers a request publishes while it prefills
// is weighed by the shared-capture schedule, with the demand the admission
// history shows; the checkpoints a prefilling request offers are captured
// (a shared prefix only once: an offer of a prefix already published is
// not), a capture whose copies are still in flight leaving its lane
// capture-pending while the other lanes' rounds run, and a shared capture
// that does not fit, when asked for or in demand, evicts the cached owners
// the capture planner finds worth less than it. When a
// candidate could only be admitted with cached owners giving way, the
// pressure search weighs every candidate, with the cost model, against
// which cached continuations and shared prefixes to give up (the cheapest
// candidate that fits as it stands is its first answer), and the Program
// checks every target the search finds fitting, so the chosen one is one
// it begins; the chosen ones give way inside the admission's own
// transaction, which holds them until it commits or aborts. When no
// eviction makes room the request waits. Scheduler thread only, under the
// core's execution mutex; no locks of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/facade/program.h"
#include "runtime/engine/core_program.h"
#include "runtime/planning/pressure/capture_planner.h"
#include "runtime/planning/pressure/owner_checkpoints.h"
#include "runtime/planning/pressure/pressure_search.h"
#include "runtime/planning/pressure/search_ledger.h"
#include "runtime/planning/resource_manager.h"

namespace drelix::runtime {

class ProgramCore final : public CoreProgram {
 public:
  // `program` must outlive this object.
  ProgramCore(models::qwen3_5::Program& program, std::uint32_t lanes, std::uint32_t private_slots,
              std::uint32_t shared_slots, std::uint32_t long_anchors, ContextCostProfile profile);

  RequestPlanHandle plan_request(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                 const ResolvedRequestOptions& options) override;
  AdmissionPlan plan_admission(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                               const RequestPlanHandle& plan, std::uint64_t publication_order,
                               std::optional<std::uint32_t> free_lane, const PlanningBudget& budget) override;
  BeginAnswer begin_materialization(models::qwen3_5::frontend::FrontendPrompt& prompt,
                                    const RequestPlanHandle& plan, const ResolvedRequestOptions& options,
                                    std::uint32_t lane, const AdmissionChoice& choice,
                                    const std::atomic<bool>* cancel_requested) override;
  MaterializationStep progress_context_transaction(const std::atomic<bool>* cancel_requested) override;
  CaptureStep progress_capture(const std::atomic<bool>* cancel_requested) override;
  PrefillResult advance_prefill(const SequenceCapability& sequence, ProgramTimes& times) override;
  PendingBatch decode(std::span<const SequenceCapability> rows, std::span<const std::uint32_t> licensed,
                      ProgramTimes& times) override;
  ProgramTimes force_tokens(std::span<const SequenceCapability> rows, std::span<const TokenId> tokens,
                            std::uint32_t span_length,
                            std::span<const std::optional<std::uint32_t>> thinking_end,
                            ProgramTimes& times) override;
  CommitResult commit_pending_batch(const PendingBatch& batch, std::span<const RowDecision> decisions,
                                    ProgramTimes& times) override;
  bool abort_pending_batch(const PendingBatch& batch) override;
  LaneSummary discard_sequence(const SequenceCapability& sequence) override;
  LaneSummary finish_terminal(const SequenceCapability& sequence) override;
  void abort_all() override;
  std::optional<std::uint64_t> check_persistent_backfill(
      const RequestPlanHandle& head_plan, const AdmissionChoice& candidate,
      std::span<const SequenceCapability> borrowers) override;
  std::uint64_t epoch() const override;
  bool has_context_transaction() const override;
  void note_waiting_requests(std::uint32_t waiting) override { waiting_requests_ = waiting; }
  ResourceUsage resource_usage() const override;

  // How admissions under pressure got their room: planned with the chosen
  // owners giving way inside the admission's transaction; and the owners
  // planned to give up
  // the Host copies of pages they keep on Device (alone or ahead of their
  // moves), to move their state images to Host, or to drop a checkpoint.
  struct PressureRelief {
    std::uint64_t in_transaction = 0;
    std::uint64_t host_copy_releases = 0;
    std::uint64_t state_image_moves = 0;
    std::uint64_t checkpoint_drops = 0;
  };
  const PressureRelief& pressure_relief() const { return relief_; }
  // The logical view of the context resources (for inspection).
  const ResourceManager& logical_resources() const { return resources_; }

 private:
  // A shared prefix an admission publishes while it prefills.
  struct ScheduledCapture {
    std::uint32_t frontier = 0;
    std::uint8_t evidence = 0;  // its marker's evidence bits
  };
  // The planned admission waiting for its grant.
  struct Planned {
    std::uint64_t publication_order = 0;
    ResourceChoice choice;
    models::qwen3_5::PressurePlanningCandidate candidate;
    std::optional<std::uint32_t> source_cell;  // the cached continuation it takes over
    bool shared_source = false;                // it forks a shared prefix
    std::vector<ScheduledCapture> captures;    // the shared prefixes it publishes
    bool keeps_source = false;                 // it forks the cached continuation, which stays
  };
  struct Materializing {
    std::uint32_t lane = 0;
    models::qwen3_5::AdmissionView view;
    std::optional<std::uint32_t> source_cell;
    std::uint64_t steps = 0;                  // the assessed admission's step count
    bool keeps_source = false;
    // The transaction's pressure owners and their actions, in the order the
    // Program reports them.
    std::vector<PressureActionChoice> private_actions;
    std::vector<PressureActionChoice> shared_actions;
  };
  // A retained continuation in a cell of the resource manager.
  struct Cached {
    models::qwen3_5::ContinuationHandle handle;
    models::qwen3_5::ContinuationSummary summary;  // the checkpoints it can resume from
    // Its longest checkpoint (the endpoint, else the rewrite checkpoint it
    // was cut back to); null when it has neither.
    const models::qwen3_5::CheckpointSummary* longest() const {
      if (summary.endpoint) return &*summary.endpoint;
      return summary.rewrite ? &*summary.rewrite : nullptr;
    }
  };
  // One way of building the prompt's state besides from nothing, found by
  // the prefix index: a cached continuation's checkpoint (taken over, or
  // forked when `keeps_source`: it stays cached) or a live shared prefix
  // (`shared`, forked), as the program assessed it for the request.
  struct Candidate {
    std::uint32_t cell = 0;  // the shared slot of a shared prefix
    models::qwen3_5::IdentityMaterializationAssessment assessment;
    bool keeps_source = false;
    bool shared = false;
    // 1: the continuation the session index names for the request's
    // session, which the request continues.
    std::uint8_t session_match = 0;
  };
  // The candidates of the prefix index's entries, in its table order: each
  // live entry whose prefix is the prompt's own prefix of that length and
  // that the program can build the prompt from (a continuation an active
  // lane forked from is none). Each adds its prefix key to the admission's
  // matched keys. std::logic_error "Program returned an invalid shared
  // candidate" / "... private candidate" for an assessment that reuses
  // nothing or consumes a source it must keep.
  std::vector<Candidate> collect_candidates(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                            const models::qwen3_5::RequestPlan& plan, std::uint32_t lane);
  // The planned admission of `assessment` as it stands, no cached owner
  // giving way: from `from` (a take-over publishes in its source's cell) or
  // from nothing (null), a fork or a root admission into a free cell, as
  // the Program prepares it with its shared captures. Empty when it is
  // blocked or has no cell; a Blocked plan when the Program prepares
  // nothing.
  std::optional<AdmissionPlan> plan_identity(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                             const models::qwen3_5::RequestPlan& plan,
                                             std::uint64_t publication_order, std::uint32_t lane,
                                             models::qwen3_5::IdentityMaterializationAssessment assessment,
                                             const Candidate* from);
  // The admission candidates as the pressure search ranks them before any
  // owner gives way: the root (ID 0), then one per view (ID its index + 1),
  // in order, each as the Program assessed it (its cost input, what it
  // lacks beyond capacity, whether something else blocks it) with whether
  // it has a publication cell without pressure (a take-over publishes in
  // its source's cell, a fork or the root in a free one). What stays free
  // beside a candidate is the planning session's to answer; ranking them
  // needs only what they lack. No source owners.
  std::vector<PressureCandidate> ranked_candidates(
      const models::qwen3_5::IdentityMaterializationAssessment& root,
      std::span<const Candidate> candidates) const;
  // The owners an admission's pressure search weighs (the retained
  // continuations no active lane takes as source, then the publications no
  // request holds, each released whole and valued by its checkpoints, from
  // the resource manager's records and the Program's ways back) and its
  // candidates: the root, then each of `candidates` but a take-over whose
  // source is no owner, its source named (a fork's source is never its
  // victim). What an owner gives back is the planning session's to answer
  // (weigh_owner_releases).
  struct AdmissionPressure {
    PressureProblem problem;
    std::vector<std::uint32_t> owner_cells;      // per owner: its cell, or its shared slot
    std::uint32_t shared_first = 0;              // the owners from this one on are shared
    std::vector<std::uint32_t> candidate_views;  // per candidate after the root: its index in `candidates`
    bool is_shared(std::uint32_t owner) const noexcept { return owner >= shared_first; }
  };
  AdmissionPressure admission_pressure(std::vector<PressureCandidate> ranked,
                                       std::span<const Candidate> candidates);
  // A planning session over `candidates` (session candidate IDs `ids`) and
  // the owners of `pressure` that `owners` lists (the k-th is session owner
  // ID k).
  models::qwen3_5::PressurePlanningSession open_pressure_session(
      const AdmissionPressure& pressure,
      std::span<const models::qwen3_5::PressurePlanningCandidate* const> candidates,
      std::span<const std::uint32_t> ids, std::span<const std::uint32_t> owners);
  // What each owner of `pressure` gives back released whole, as a planning
  // session over the root candidate and every owner answers it: read only
  // when the owners are more than one pass weighs, which needs it to choose
  // them. False when no session can open now.
  bool weigh_owner_releases(AdmissionPressure& pressure,
                            const models::qwen3_5::IdentityMaterializationAssessment& root);
  // A prefix key of the prompt, by its length (none for 0 or beyond it).
  static std::optional<PrefixKey> prefix_key_at(const models::qwen3_5::RequestPlan& plan,
                                                std::uint32_t position);
  // The program's handle of the publication in a shared slot.
  models::qwen3_5::SharedPrefixHandle shared_handle(std::uint32_t slot) const;
  // A cached continuation now holds `summary`; the resource manager's
  // observation rows of its cell follow.
  void keep_summary(std::uint32_t cell, const models::qwen3_5::ContinuationSummary& summary);
  // The slots of the live publications. The resource manager's records
  // follow the Program's publications: both change only through the
  // transactions whose outcomes the core adopts (and abort_all).
  std::vector<std::uint32_t> live_shared() const;
  // Weighs, with the cost model, every candidate (the root `root` and
  // `candidates`) with the cached owners that could give way for it, and
  // plans the admission the pressure search chooses: as it stands when no
  // owner gives way, else with the chosen owners as its pressure owners.
  // Empty when no choice makes room (the request waits).
  // std::logic_error "selected pressure target could not be sealed" when
  // the program will not begin the chosen admission with them giving way.
  std::optional<AdmissionPlan> plan_under_pressure(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                                   const models::qwen3_5::RequestPlan& plan,
                                                   std::uint64_t publication_order, std::uint32_t lane,
                                                   models::qwen3_5::IdentityMaterializationAssessment& root,
                                                   std::vector<Candidate>& candidates,
                                                   const PlanningBudget& budget);
  // The planned admission of the candidate the Program sealed (from the
  // cached continuation in `source_cell`, taken over or, `keeps_source`,
  // forked; from the shared prefix in `shared_source`, forked; or from
  // nothing), its victims giving way; empty when it is stale or the
  // resource manager has no place for it.
  // `captures`: the shared-capture schedule the Program sealed it with.
  std::optional<AdmissionPlan> plan_sealed(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                           const models::qwen3_5::RequestPlan& plan,
                                           std::uint64_t publication_order, std::uint32_t lane,
                                           models::qwen3_5::PressurePlanningCandidate candidate,
                                           std::vector<ScheduledCapture> captures,
                                           std::optional<std::uint32_t> source_cell, bool keeps_source,
                                           std::optional<std::uint32_t> shared_source);
  // A ready admission's status: ReadyWithRestore when materializing the
  // planned candidate moves data (a StateImage or KV pages brought back
  // from Host, partial pages copied, owners' pages moved aside), else Ready.
  static AdmissionStatus ready_status(const models::qwen3_5::PressurePlanningCandidate& planned) {
    return planned.transfer_work != 0 ? AdmissionStatus::ReadyWithRestore : AdmissionStatus::Ready;
  }
  // Adds an adopted transaction's six counters to the totals.
  void add_transaction_counters(const models::qwen3_5::TransactionCounters& counters);
  // The resource manager's adoption of a finished materialization (which
  // checks it whole before it applies), then the cached continuations its
  // pressure owners left.
  void adopt_materialization(const Materializing& m, const models::qwen3_5::MaterializationResult& result);
  // The Program's timing samples as the engine's observations.
  static std::vector<TransferObservation> observations_of(
      std::span<const models::qwen3_5::TransferTimingSample> samples);

  // The choice of an admission from `private_source` (or from a fresh
  // continuation) into `cell`, checked against the resource manager.
  ResourceChoice checked_choice(std::uint32_t lane, std::uint64_t epoch,
                                std::optional<OwnerKey> private_source, std::uint32_t cell,
                                const models::qwen3_5::frontend::PromptCachePlan& cache,
                                std::uint64_t publication_order,
                                std::vector<PressureActionChoice> private_actions = {},
                                std::optional<OwnerKey> shared_source = std::nullopt) const;
  // Starts the identity of the admission being planned: its session hashes
  // and, when it may reuse cached prefixes, the prefix keys of its shared
  // cache markers.
  void start_identity(const models::qwen3_5::RequestPlan& plan,
                      const models::qwen3_5::frontend::PromptCachePlan& cache,
                      std::uint64_t publication_order, bool reuse);
  // The shared capture opportunities worth publishing while `candidate`
  // prefills (admitted from the cached continuation in `source_cell`, or
  // not): the shared-capture schedule weighs them against the cached
  // checkpoints with the demand of recent admissions. Completes the
  // identity of the admission being planned (the prefix it reuses).
  std::vector<ScheduledCapture> shared_capture_schedule(
      const models::qwen3_5::RequestPlan& plan, const models::qwen3_5::frontend::FrontendPrompt& prompt,
      const models::qwen3_5::PressurePlanningCandidate& candidate, std::optional<std::uint32_t> source_cell);
  static std::vector<std::uint32_t> frontiers_of(std::span<const ScheduledCapture> captures);
  // Whether the continuation kept in `cell` may give way under pressure:
  // live, retained, and no active lane's source.
  bool is_private_pressure_owner(std::uint32_t cell) const;
  // What the checkpoints of a pressure owner are worth under `demand`: each
  // one the continuation in `cell` can resume from (its endpoint, its
  // rewrite checkpoint, its long anchors), or the one of the publication in
  // shared slot `slot`, with the Program's ways back to it.
  std::vector<OwnerCheckpoint> private_owner_checkpoints(std::uint32_t cell, const PrefixDemand& demand);
  OwnerCheckpoint shared_owner_checkpoint(std::uint32_t slot, const PrefixDemand& demand);
  // Captures the checkpoint a prefilling request offers, or closes the offer
  // when no capture can run now. The capture runs as one resource
  // transaction: the owners it evicts are held until its outcome is adopted.
  // True when it is still copying: progress_capture steps it on, while the
  // other lanes' rounds run.
  bool take_capture_offer(models::qwen3_5::CaptureOffer& offer);
  // Steps the open capture once, with the capturing request's cancel flag
  // (null: none); true when it ended and was adopted (its timed copies then
  // wait in capture_observations_).
  bool step_open_capture(const std::atomic<bool>* cancel_requested = nullptr);
  // The owners a shared capture that does not fit may take room from, for
  // one option (at most 30): the cached continuations no lane reads, then
  // the publications no request holds, but the one the capture replaces,
  // each with its pressure owner ID (the private ones first, counted from
  // 0, then the shared ones); the portfolio rows of their checkpoints by
  // owner ID, the replaced publication's after them, under the next ID.
  struct CaptureOwners {
    std::vector<models::qwen3_5::PrivateContinuationHandle> private_handles;
    std::vector<std::uint32_t> private_ids;
    std::vector<std::uint32_t> private_cells;
    std::vector<models::qwen3_5::SharedPrefixHandle> shared_handles;
    std::vector<std::uint32_t> shared_ids;
    std::vector<std::uint32_t> shared_slots;
    std::vector<PortfolioPolicy> policies;
    std::vector<PortfolioCheckpoint> checkpoints;
    std::vector<models::qwen3_5::CheckpointKey> keys;  // parallel to `checkpoints`
    std::optional<std::uint32_t> replaced_id;
  };
  CaptureOwners capture_owners(std::optional<std::uint32_t> replaced);
  struct CapturePressure {
    // The sealed candidate with its victim rows; the capture takes it.
    models::qwen3_5::AssessedCapturePlan plan;
    CaptureRecord record;  // its private and shared actions, by slot
    // The publication whose slot it takes when no slot is vacant.
    std::optional<std::uint32_t> replaced;
    std::uint32_t option_ordinal = 0;  // 0 the vacant slot, else the replaced slot + 1
  };
  // The slot it fills is the vacant one or, when none is vacant, the
  // publication no request holds whose replacement gains most. Empty when
  // the capture fits a vacant slot, is no shared capture, is not in demand
  // (an explicit marker, or more than one recent admission asked for its
  // prefix), or nothing is worth giving up for it.
  std::optional<CapturePressure> plan_capture_pressure(
      const models::qwen3_5::CaptureOffer& offer,
      const std::optional<models::qwen3_5::LongAnchorReplacement>& replacement);
  // Applies a capture's terminal outcome: the resource manager's adoption
  // (which checks it whole, and records the shared prefix it published),
  // then the cached continuations it released.
  void adopt_capture(const models::qwen3_5::CaptureOutcome& outcome,
                     const std::optional<CapturePressure>& pressure);

  models::qwen3_5::SequenceCapability capability(const SequenceCapability& sequence) const;
  PendingBatch expose(models::qwen3_5::PendingBatch batch, ProgramTimes& times);

  models::qwen3_5::Program& program_;
  ResourceManager resources_;
  TransactionTotals transaction_totals_;  // of every adopted transaction
  // The timed copies of the captures adopted since the last prefill or
  // commit result reported them.
  std::vector<TransferObservation> capture_observations_;
  std::optional<Planned> planned_;
  // Whether the planned admission had two or more ready candidates, and the
  // admissions begun that had.
  bool planned_several_ready_ = false;
  std::uint64_t several_ready_admissions_ = 0;
  std::optional<Materializing> materializing_;
  // The capture whose copies are in flight, with the pressure it acts on.
  struct OpenCapture {
    std::uint32_t lane = 0;
    std::optional<CapturePressure> pressure;
  };
  std::optional<OpenCapture> open_capture_;
  std::array<std::optional<models::qwen3_5::SequenceCapability>, 8> sequences_;
  std::array<std::vector<ScheduledCapture>, 8> lane_captures_;  // each lane's scheduled shared captures
  AdmissionIdentity identity_;                                  // of the admission being planned
  std::vector<std::optional<Cached>> cached_;                   // by cell
  PressureSearchLedger ledger_;
  CapturePlanner capture_planner_;
  // The requests waiting on the engine as it last said (its capturing one
  // among them), for a capture's valuation.
  std::uint32_t waiting_requests_ = 0;
  // The report of the latest pressure search of the admission being planned.
  std::optional<MaterializationSummary> search_measures_;
  std::optional<models::qwen3_5::PendingBatch> open_batch_;
  PressureRelief relief_;
};

}  // namespace drelix::runtime
