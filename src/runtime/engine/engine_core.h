// EngineCore: the generation core of an engine. Submitting threads queue
// requests (enqueue) and wait on them (the submission's wait loop); one
// scheduler thread, started by the constructor, expires and admits queued
// requests onto at most 8 lanes and runs one unit of model work per
// iteration through the CoreProgram: a thinking-control round, else
// alternately a prefill chunk and a decode round, else a short idle wait.
//
// Locks, in order: `queue_mutex_` (FIFO, stop and unavailable flags, pending
// count) is released before `execution_mutex_` is taken. The scheduler holds
// `execution_mutex_` for a whole iteration and inside it takes the queue
// mutex briefly or a request's mutex, never both at once. A waiter takes only
// its request's mutex. `publication_mutex_` guards only the published
// runtime statistics and is held for the copy.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/engine/core_program.h"
#include "runtime/engine/generation_handle.h"
#include "runtime/engine/protected_admission.h"
#include "runtime/engine/public/statistics.h"
#include "runtime/engine/request_record.h"

namespace drelix::runtime {

inline constexpr std::uint32_t kMaxLanes = 8;

struct LaneSnapshot;

struct CoreLimits {
  std::uint32_t max_context = 0;
  std::uint32_t lane_count = 1;            // 1 to 8
  std::uint32_t max_pending_requests = 0;  // beyond the lanes; nonzero
  std::uint32_t pending_timeout_ms = 0;    // nonzero
  // When set, every pressure search is bounded by this many steps, never by
  // time (PlanningBudget::work_only_limit).
  std::optional<std::uint64_t> pressure_work_limit;
};

// Builds a queued request's output session (the frontend's, in an engine).
using OutputSessionFactory = std::function<OutputSession(
    const models::qwen3_5::frontend::FrontendPrompt& prompt, const StopPolicy& stops,
    const DecodeOptions& decode, std::optional<std::uint32_t> thinking_budget)>;

class EngineCore {
 public:
  // Starts the scheduler thread, which first runs `bind_thread` (making the
  // device current); its exception is rethrown here. std::invalid_argument
  // "Engine core bounds are invalid" for bad limits. `program` must outlive
  // the core.
  EngineCore(CoreProgram& program, OutputSessionFactory sessions, CoreLimits limits,
             std::function<void()> bind_thread);
  // Stops the scheduler, which fails whatever is left with "inference engine
  // is shutting down", and joins it. Must not run on the scheduler thread.
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // Queues a checked request; `owner` is kept alive by the returned model.
  // RequestError Expired, Unavailable or QueueFull, ThinkingBudgetCapacity
  // from the capacity check, the output session's own refusals.
  std::unique_ptr<GenerationHandle::Concept> enqueue(std::shared_ptr<const void> owner,
                                                     models::qwen3_5::frontend::FrontendPrompt prompt,
                                                     const PromptSummary& summary, double preparation_seconds,
                                                     ResolvedRequestOptions options, OutputConsumerMode mode,
                                                     GenerationObservationOptions observations,
                                                     SteadyTimePoint deadline);

  // False once stopping or after a failed round.
  bool available() const;
  // A copy of the last published counters. Thread-safe.
  EngineRuntimeStatistics runtime_statistics() const;
  // Runs `f` with the execution mutex held (no round is half done).
  void with_execution_lock(const std::function<void()>& f) const;

  // Waiter side, used by the submission model.
  void wait(const std::shared_ptr<RequestRecord>& record, OutputSink* sink,
            const std::function<bool()>& cancelled, GenerationResult& result);
  void request_cancel(RequestRecord& record);
  void release_waiter(RequestRecord& record);

 private:
  friend struct LaneSnapshot;
  friend class PhaseScope;
  friend class RoundTimeScope;
  friend class ScopedCounterTimer;

  struct DecodeRow {
    std::uint32_t lane = 0;
    SequenceCapability sequence;
    std::uint32_t licensed = 0;
  };

  // Thread and loop.
  void scheduler_main(std::promise<int>& started);
  void run_scheduler();
  bool run_iteration(bool& previous_was_decode);
  std::vector<DecodeRow> collect_decode_rows() const;
  std::array<std::uint8_t, kMaxLanes> cancel_snapshot() const;
  void run_decode_round(const std::vector<DecodeRow>& rows,
                        const std::array<std::uint8_t, kMaxLanes>& cancels);
  void idle_wait();
  void release_lane(std::uint32_t lane);

  // Admission.
  void run_admission();
  void prepare_request_plan(RequestRecord& request);
  bool remove_queued_request(const std::shared_ptr<RequestRecord>& request);
  bool fail_queued_request(const std::shared_ptr<RequestRecord>& request, std::exception_ptr error);
  bool grant_admission(const std::shared_ptr<RequestRecord>& request, std::uint32_t lane,
                       const AdmissionChoice& choice, bool backfill, std::uint64_t protection_epoch,
                       std::uint64_t program_epoch);
  std::optional<std::uint32_t> free_lane() const;
  // The queued requests and those in a lane not awaiting terminal
  // settlement, clipped to 2^32 - 1; takes `queue_mutex_`.
  std::uint32_t waiting_requests() const;
  bool progress_context_transactions();
  // The capture a round began for the request is still copying: it takes no
  // round until progress_context_transactions sees the capture end.
  void mark_capture_pending(RequestRecord& request);
  void clear_protection_for(std::uint64_t request_id);
  PlanningBudget planning_budget(const RequestRecord& request, std::int64_t start_ns, std::int64_t budget_ns,
                                 std::uint32_t concurrency) const;

  // Prefill and thinking control.
  void run_prefill_chunk(const std::array<std::uint8_t, kMaxLanes>& cancels);
  void record_prefill_progress(RequestRecord& request, PrefillResult& result,
                               const std::array<std::uint8_t, kMaxLanes>& cancels);
  struct ControlRows {
    std::array<std::uint32_t, kMaxLanes> lanes{};
    std::vector<SequenceCapability> sequences;
    std::vector<TokenId> tokens;  // row-major, span_length per row
    std::uint32_t span_length = 0;
    std::uint64_t count = 0;
  };
  ControlRows collect_control_rows() const;
  void run_control_round(const ControlRows& rows);

  // Round commit and completion.
  void commit_round_output(const PendingBatch& batch, const std::vector<std::uint32_t>& lanes,
                           bool decode_round, const std::array<std::uint8_t, kMaxLanes>& cancels);
  void publish_output(RequestRecord& request, const RoundOutput& output,
                      const std::optional<GenerationTimingObservation>& timing);
  std::optional<GenerationTimingObservation> record_output_time(RequestRecord& request);
  void complete_request(RequestRecord& request, FinishReason reason);
  static void consume_service_quanta(RequestRecord& request, std::uint64_t n);

  // Expiry, cancellation, failure and settlement.
  bool expire_waiting_requests();
  void finish_cancelled(RequestRecord& request);
  void fail_request(RequestRecord& request, std::exception_ptr error);
  void fail_all(std::exception_ptr error);
  void settle_aborts(const std::array<std::uint8_t, kMaxLanes>& cancels);
  void settle_terminals();
  void store_outcome(RequestRecord& request, GenerationResult* result, std::exception_ptr error);
  bool claim_release(RequestRecord& request);
  void release_pending_slot();

  // Statistics and time accounting.
  void account_phase_time(const LaneSnapshot& snapshot, std::uint8_t kind);
  void account_request_time(const LaneSnapshot& snapshot, ProgramTimes times);
  void publish_statistics();

  CoreProgram& program_;
  OutputSessionFactory sessions_;
  const std::uint32_t max_context_;
  const std::uint32_t lane_count_;
  const std::uint64_t max_pending_;
  const std::uint32_t pending_timeout_ms_;
  const std::optional<std::uint64_t> pressure_work_limit_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<RequestRecord>> queue_;  // guarded by queue_mutex_
  std::uint64_t pending_count_ = 0;                   // guarded by queue_mutex_
  std::uint64_t next_request_id_ = 1;                 // guarded by queue_mutex_
  std::uint64_t next_sequence_ = 1;                   // guarded by queue_mutex_
  bool stop_requested_ = false;                       // guarded by queue_mutex_
  bool unavailable_ = false;                          // guarded by queue_mutex_
  std::atomic<bool> admission_wanted_{false};

  // Scheduler state, execution mutex held.
  mutable std::mutex execution_mutex_;
  std::array<std::shared_ptr<RequestRecord>, kMaxLanes> lanes_;
  std::optional<std::uint32_t> staged_prefill_owner_;
  // The granted request whose context transaction is running.
  struct MaterializationControl {
    std::shared_ptr<RequestRecord> request;
    std::uint32_t lane = 0;
    AdmissionSummary summary;
    bool backfill = false;
    std::uint64_t protection_epoch = 0;
  };
  std::optional<MaterializationControl> materialization_;
  // The lane whose request is capture-pending: the capture a round began
  // for it is still copying, and its transaction is the Program's open one.
  std::optional<std::uint32_t> capture_lane_;
  std::optional<std::uint64_t> protected_head_;
  std::optional<ProtectedAdmission> protected_admission_;
  std::uint64_t protection_epoch_counter_ = 1;
  std::uint8_t phase_ = 2;  // 0 decode, 1 prefill, 2 other
  std::array<std::uint32_t, kMaxLanes> decode_lanes_{};
  std::uint64_t decode_lane_count_ = 0;
  std::uint64_t accounted_ns_ = 0;
  EngineRuntimeStatistics counters_;

  mutable std::mutex publication_mutex_;
  EngineRuntimeStatistics published_;  // guarded by publication_mutex_

  std::function<void()> bind_thread_;
  std::thread thread_;
};

// The handle model of a queued request: waits through the core; dropped
// unwaited, it cancels the request. `owner` keeps the core alive.
std::unique_ptr<GenerationHandle::Concept> make_core_submission(std::shared_ptr<const void> owner,
                                                                EngineCore& core,
                                                                std::shared_ptr<RequestRecord> record);

// Steady-clock nanoseconds.
std::int64_t steady_now_ns();

}  // namespace drelix::runtime
