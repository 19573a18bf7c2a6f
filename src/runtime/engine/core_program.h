// CoreProgram: what the generation core needs of the model side, one call per
// scheduler step: request planning and admission of a request that reuses no
// cached prefix, binding a lane, prefill chunks, decode rounds, forced
// thinking-control tokens, the commit or abort of a round and the release of
// a lane's sequence. The model program with its context planner implements
// it; tests drive the scheduler with a scripted one. Called only on the
// scheduler thread with the execution mutex held; implementations need no
// locks of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/frontend/prompt_input.h"
#include "runtime/engine/generation.h"
#include "runtime/engine/request_options.h"
#include "runtime/engine/transfer_statistics.h"

namespace drelix::runtime {

// A lane's bound sequence: the core copies it into rows and never reads it.
struct SequenceCapability {
  std::uint32_t lane = 0;
  std::uint64_t lane_generation = 0;
  friend bool operator==(const SequenceCapability&, const SequenceCapability&) = default;
};

// Time buckets the program reports for a call, nanoseconds.
struct ProgramTimes {
  std::uint64_t submit_ns = 0;
  std::uint64_t device_wait_ns = 0;
  std::uint64_t post_ns = 0;
};

// A round's produced tokens, not yet committed: `rows` rows of `stride`
// tokens, row-major; `produced` (when present, one per row) says how many of
// each row's tokens are real, else one per row.
struct PendingBatch {
  std::uint64_t rows = 0;
  std::uint32_t stride = 1;
  std::vector<TokenId> tokens;  // size is the token capacity
  std::optional<std::vector<std::uint32_t>> produced;
  ProgramTimes times;
};

struct RowDecision {
  std::uint32_t accepted = 0;
  bool finish = false;
  bool cancel = false;
  std::optional<std::uint32_t> thinking_end;
};

// What a released sequence leaves behind for its request's result.
struct LaneSummary {
  double vision_seconds = 0;
  double prefill_seconds = 0;
  double decode_seconds = 0;
  SpeculativeStats speculative;
};

enum class RowDisposition : std::uint8_t { Continue = 0, Finished = 1, Cancelled = 2 };

struct CommitRow {
  RowDisposition disposition = RowDisposition::Continue;
  std::optional<LaneSummary> summary;  // present when the sequence was released
  // The commit began a capture of the row's sequence whose copies are still
  // in flight: the lane takes no round until progress_capture ends it.
  bool capture_pending = false;
};

struct CommitResult {
  std::vector<CommitRow> rows;
  ProgramTimes times;
  // The timed copies of the captures the call ran, published or aborted.
  std::vector<TransferObservation> observations;
};

// The prompt as admission granted it.
struct AdmissionSummary {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t reused_tokens = 0;
  std::uint8_t reuse_path = 0;
  friend bool operator==(const AdmissionSummary&, const AdmissionSummary&) = default;
};

struct PrefillResult {
  AdmissionSummary begin;
  std::uint32_t processed = 0;
  bool completed = false;
  ProgramTimes times;
  PendingBatch batch;  // the token sampled at the prompt end, when `pending_token`
  bool pending_token = false;
  // The chunk began a capture whose copies are still in flight: the lane
  // takes no round until progress_capture ends it.
  bool capture_pending = false;
  // The timed copies of the captures the call ran, published or aborted.
  std::vector<TransferObservation> observations;
};

// Tokens a request may still generate and the reason that applies when they
// are used up (OutputLimit or ContextCapacity).
struct GenerationBudget {
  std::uint32_t tokens = 0;
  FinishReason limit_reason = FinishReason::OutputLimit;
};

// The admission planner's answer for one request.
enum class AdmissionStatus : std::uint8_t { Ready = 0, ReadyWithRestore = 1, Blocked = 2, Infeasible = 3 };

struct AdmissionChoice {
  AdmissionSummary summary;
  std::uint64_t reservation = 0;               // nonzero
  std::optional<std::uint64_t> planned_epoch;  // the program epoch it was planned at
  MaterializationSummary measures;             // the planner's report on its plan
};

struct AdmissionPlan {
  AdmissionStatus status = AdmissionStatus::Blocked;
  std::optional<AdmissionChoice> choice;  // with Ready and ReadyWithRestore
};

// The time and cancellation bounds of one admission pass.
struct PlanningBudget {
  std::int64_t start_ns = 0;
  std::int64_t budget_ns = 0;
  std::uint32_t concurrency = 1;
  const std::atomic<bool>* cancel_requested = nullptr;
  std::int64_t deadline_ns = 0;
  // Tests and measurements: the pressure search is bounded by this many
  // steps alone and never reads the clock, so its answer does not depend on
  // the machine's speed or load. The engine sets it only when its options
  // ask (ContextCacheOptions::pressure_search_work_limit).
  std::optional<std::uint64_t> work_only_limit;
};

// A bound lane: the sequence, its generation budget and the service units
// (one per prefill chunk, one per generated token) admission accounted for.
struct Materialization {
  SequenceCapability sequence;
  GenerationBudget budget;
  std::uint64_t service_quanta = 0;
};

// One step of the open capture: it ends once its copies have landed and it
// was published or aborted.
struct CaptureStep {
  bool ended = false;
  // The capture's timed copies, once it ended.
  std::vector<TransferObservation> observations;
};

// How a context transaction was begun.
enum class BeginAnswer : std::uint8_t {
  Installed = 0,
  NotStarted = 1,  // the program moved on since planning; the request stays queued
  Cancelled = 2,   // not started because the request was cancelled
};

// One step of the open materialization.
struct MaterializationStep {
  enum class Status : std::uint8_t { Running = 0, Published = 1, Aborted = 2 };
  Status status = Status::Running;
  std::optional<Materialization> activation;  // with Published
  // The transaction's timed copies, published or aborted.
  std::vector<TransferObservation> observations;
};

// What the adopted context transactions (materializations and captures)
// did, summed: StateImages moved, forked and restored, KV pages spilled to
// Host and partial tail pages copied, forks of historical checkpoints, the
// Main KV pages materializations moved to Host and restored from it; and
// the captures published and aborted.
struct TransactionTotals {
  std::uint64_t state_moves = 0;
  std::uint64_t state_forks = 0;
  std::uint64_t state_restores = 0;
  std::uint64_t spill_pages = 0;
  std::uint64_t partial_tail_cow_pages = 0;
  std::uint64_t historical_fork_hits = 0;
  std::uint64_t main_kv_pages_to_host = 0;
  std::uint64_t main_kv_pages_restored = 0;
  std::uint64_t captures_published = 0;
  std::uint64_t captures_aborted = 0;
};

struct ResourceUsage {
  std::uint32_t device_state_images = 0;
  std::uint32_t host_state_images = 0;
  std::uint32_t main_kv_pages = 0;
  std::uint32_t backend_kv_pages = 0;
  std::uint64_t host_kv_bytes = 0;
  // What admissions did to cached owners under pressure, and the searches.
  std::uint64_t private_owners_degraded = 0;
  std::uint64_t private_owners_evicted = 0;
  std::uint64_t shared_owners_degraded = 0;
  std::uint64_t shared_owners_evicted = 0;
  std::uint64_t checkpoints_dropped = 0;
  std::uint64_t searches = 0;
  std::uint64_t search_budget_exhaustions = 0;
  std::uint64_t maximal_fallback_selections = 0;
  // Admissions begun that had two or more candidates ready without pressure.
  std::uint64_t several_ready_admissions = 0;
  // The source edges the active lanes hold: the kept private continuation
  // a lane forked and the shared prefixes it reads (saturating).
  std::uint32_t shared_active_references = 0;
  TransactionTotals transactions;
};

// The request plan the program builds once per request; opaque to the core.
using RequestPlanHandle = std::shared_ptr<const void>;

class CoreProgram {
 public:
  virtual ~CoreProgram() = default;

  // Validates the prompt and sampling and builds the request's plan;
  // std::invalid_argument for an unsuitable request (which fails only it).
  virtual RequestPlanHandle plan_request(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                         const ResolvedRequestOptions& options) = 0;
  // Plans the admission of a planned request into `lane` (a free lane;
  // none while every lane is busy, when the answer is Infeasible for a
  // request that can never fit and Blocked otherwise).
  virtual AdmissionPlan plan_admission(const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                       const RequestPlanHandle& plan, std::uint64_t publication_order,
                                       std::optional<std::uint32_t> lane, const PlanningBudget& budget) = 0;
  // Opens the context transaction that builds the granted request's state
  // in `lane`; it runs over later scheduler passes. The program takes the
  // prompt when it installs the transaction and leaves it otherwise.
  virtual BeginAnswer begin_materialization(models::qwen3_5::frontend::FrontendPrompt& prompt,
                                            const RequestPlanHandle& plan,
                                            const ResolvedRequestOptions& options, std::uint32_t lane,
                                            const AdmissionChoice& choice,
                                            const std::atomic<bool>* cancel_requested) = 0;
  // Steps the open transaction once; a terminal step closes it. The cancel
  // flag may abort it.
  virtual MaterializationStep progress_context_transaction(const std::atomic<bool>* cancel_requested) = 0;
  // Steps the capture a prefill chunk or a commit left pending (its copies
  // overlap the other lanes' rounds); an ended step closes it. The
  // capturing request's cancel flag may abort it.
  virtual CaptureStep progress_capture(const std::atomic<bool>* cancel_requested) = 0;

  // Before a prefill step or a commit, which may offer a capture: the
  // requests waiting on the engine, queued or in a lane and not awaiting
  // their terminal settlement (the capturing one among them).
  virtual void note_waiting_requests(std::uint32_t waiting) { (void)waiting; }

  // The round calls add their times to `times` as they run, so that a call
  // that throws still reports the time it took.
  virtual PrefillResult advance_prefill(const SequenceCapability& sequence, ProgramTimes& times) = 0;
  virtual PendingBatch decode(std::span<const SequenceCapability> rows,
                              std::span<const std::uint32_t> licensed, ProgramTimes& times) = 0;
  virtual ProgramTimes force_tokens(std::span<const SequenceCapability> rows, std::span<const TokenId> tokens,
                                    std::uint32_t span_length,
                                    std::span<const std::optional<std::uint32_t>> thinking_end,
                                    ProgramTimes& times) = 0;
  virtual CommitResult commit_pending_batch(const PendingBatch& batch, std::span<const RowDecision> decisions,
                                            ProgramTimes& times) = 0;
  // Unbinds the lanes of the open round; false when it could not.
  virtual bool abort_pending_batch(const PendingBatch& batch) = 0;
  // Releases an active sequence; what it leaves for the result.
  virtual LaneSummary discard_sequence(const SequenceCapability& sequence) = 0;
  // Releases a finished sequence (retained for reuse or discarded).
  virtual LaneSummary finish_terminal(const SequenceCapability& sequence) = 0;
  // Unbinds every lane; used when the engine fails everything.
  virtual void abort_all() = 0;

  // Present when, at the current epoch, the candidate fits beside the listed
  // borrowers without taking what the protected head waits for.
  virtual std::optional<std::uint64_t> check_persistent_backfill(
      const RequestPlanHandle& head_plan, const AdmissionChoice& candidate,
      std::span<const SequenceCapability> borrowers) = 0;
  // Changes on every state change of the program; never 0.
  virtual std::uint64_t epoch() const = 0;
  virtual bool has_context_transaction() const = 0;
  virtual ResourceUsage resource_usage() const = 0;
};

}  // namespace drelix::runtime
