// The generation core's construction, submission and scheduler loop.
#include "runtime/engine/engine_core.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/engine/core_scopes.h"
#include "runtime/engine/public/request_error.h"

namespace drelix::runtime {
namespace {

// Lanes index arrays of kMaxLanes entries, so a count of 9 would run past their end. max_context
// is not checked here.
void check_limits(const CoreLimits& limits) {
  if (limits.lane_count < 1 || limits.lane_count > kMaxLanes || limits.max_pending_requests == 0 ||
      limits.pending_timeout_ms == 0) {
    throw std::invalid_argument("Engine core bounds are invalid");
  }
}

}  // namespace

// The limits are checked inside the initialiser of max_context_, so bad ones throw before a thread
// exists. The pending bound covers the lanes as well as the queue: 4 lanes and 16 pending requests
// give 20. It is widened to 64 bits first so the sum cannot wrap.
EngineCore::EngineCore(CoreProgram& program, OutputSessionFactory sessions, CoreLimits limits,
                       std::function<void()> bind_thread)
    : program_(program),
      sessions_(std::move(sessions)),
      max_context_((check_limits(limits), limits.max_context)),
      lane_count_(limits.lane_count),
      max_pending_(std::uint64_t{limits.lane_count} + limits.max_pending_requests),
      pending_timeout_ms_(limits.pending_timeout_ms),
      pressure_work_limit_(limits.pressure_work_limit),
      bind_thread_(std::move(bind_thread)) {
  std::promise<int> started;
  std::future<int> result = started.get_future();
  // Started in the body, not the initialiser list, so the scheduler finds every member
  // constructed.
  thread_ = std::thread([this, &started] { scheduler_main(started); });
  try {
    result.get();
  } catch (...) {
    // A throwing constructor does not run ~EngineCore, and destroying a joinable std::thread
    // terminates the process, so the join has to happen here.
    thread_.join();
    throw;
  }
}

EngineCore::~EngineCore() {
  {
    // Setting the flag under the mutex keeps the scheduler from missing it between testing its
    // wait condition and going to sleep. An iteration already running finishes first.
    const std::lock_guard<std::mutex> lock(queue_mutex_);
    stop_requested_ = true;
  }
  queue_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool EngineCore::available() const {
  const std::lock_guard<std::mutex> lock(queue_mutex_);
  return !stop_requested_ && !unavailable_;
}

// Blocks until the current iteration ends. The mutex is not recursive, so `f` must not call this
// again.
void EngineCore::with_execution_lock(const std::function<void()>& f) const {
  const std::lock_guard<std::mutex> lock(execution_mutex_);
  f();
}

void EngineCore::scheduler_main(std::promise<int>& started) {
  try {
    if (bind_thread_) bind_thread_();
  } catch (...) {
    started.set_exception(std::current_exception());
    return;
  }
  // The promise lives on the constructor's stack and the constructor may return from here on, so
  // `started` must not be used after this.
  started.set_value(0);
  run_scheduler();
}

void EngineCore::release_lane(std::uint32_t lane) {
  lanes_[lane].reset();
  // A free lane may let a queued request in, so the next iterations are asked to try admission
  // again.
  admission_wanted_.store(true);
}

std::array<std::uint8_t, kMaxLanes> EngineCore::cancel_snapshot() const {
  std::array<std::uint8_t, kMaxLanes> cancels{};
  // While a context transaction is open no cancellation is reported. The request keeps its flag,
  // so a later snapshot picks it up.
  if (program_.has_context_transaction()) return cancels;
  for (std::uint32_t lane = 0; lane < lane_count_; ++lane) {
    if (lanes_[lane] && lanes_[lane]->cancel_requested.load()) cancels[lane] = 1;
  }
  return cancels;
}

// Lists lanes in ascending order, leaving out those whose capture is still copying. A broken
// invariant throws, which makes run_scheduler fail every request and end the thread.
std::vector<EngineCore::DecodeRow> EngineCore::collect_decode_rows() const {
  std::vector<DecodeRow> rows;
  for (std::uint32_t lane = 0; lane < lane_count_; ++lane) {
    RequestRecord* r = lanes_[lane].get();
    if (r == nullptr || r->state != RequestState::DecodeReady || r->capture_pending) continue;
    if (!r->generation_budget) throw std::logic_error("decode-ready request has no generation budget");
    if (!r->sequence_capability) throw std::logic_error("decode-ready request has no sequence handle");
    const std::uint32_t licensed = r->session.licensed_model_tokens(r->generation_budget->tokens);
    if (licensed == 0) throw std::logic_error("decode-ready request has no licensed model tokens");
    rows.push_back({lane, *r->sequence_capability, licensed});
  }
  return rows;
}

void EngineCore::run_scheduler() {
  bool previous_was_decode = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      if (!stop_requested_) {
        // The lanes and the transaction are read without the execution
        // mutex: only this thread writes them.
        bool busy = materialization_.has_value();
        for (std::uint32_t lane = 0; lane < lane_count_; ++lane) busy = busy || lanes_[lane] != nullptr;
        // Sleeps without a time limit only when the queue, the lanes and the transaction are all
        // empty; otherwise there may be work that no notification announces.
        if (queue_.empty() && !busy) queue_cv_.wait(lock, [&] { return stop_requested_ || !queue_.empty(); });
      }
      if (stop_requested_) {
        // Released first to keep the lock order: the queue mutex is not held while waiting for the
        // execution mutex.
        lock.unlock();
        const std::lock_guard<std::mutex> execution(execution_mutex_);
        try {
          fail_all(std::make_exception_ptr(
              RequestError(RequestErrorKind::Unavailable, "inference engine is shutting down")));
        } catch (...) {
          // Every request has its outcome; the program's own abort failure
          // cannot be reported to anyone at shutdown.
        }
        return;
      }
    }
    std::unique_lock<std::mutex> execution(execution_mutex_);
    try {
      if (!run_iteration(previous_was_decode)) {
        // Idle time is spent without the execution mutex, so with_execution_lock callers can get
        // in.
        execution.unlock();
        idle_wait();
      }
    } catch (...) {
      // Taken before fail_all, while the lanes still stand as the failure left them, for the time
      // accounting below.
      const LaneSnapshot snapshot = LaneSnapshot::take(*this);
      const std::exception_ptr error = std::current_exception();
      try {
        fail_all(error);
      } catch (...) {
        // Every request has its outcome before anything here can throw.
      }
      account_phase_time(snapshot, kMaintenancePhase);
      try {
        publish_statistics();
      } catch (...) {
      }
      return;
    }
  }
}

// One iteration with the execution mutex held; false when it found no work
// and the caller should wait a little.
bool EngineCore::run_iteration(bool& previous_was_decode) {
  phase_ = 2;
  decode_lane_count_ = 0;
  const LaneSnapshot snapshot = LaneSnapshot::take(*this);
  // Expiry comes before admission, so a request past its deadline is not given a lane.
  const bool queue_nonempty = expire_waiting_requests();
  progress_context_transactions();
  settle_terminals();
  settle_aborts(cancel_snapshot());
  std::vector<DecodeRow> rows = collect_decode_rows();
  // Admission needs a closed transaction and no staged prefill. While lanes are decoding it also
  // waits until the last round was a decode, so admissions cannot starve them.
  if (queue_nonempty && admission_wanted_.load() && !program_.has_context_transaction() &&
      !staged_prefill_owner_ && (rows.empty() || previous_was_decode)) {
    // The flag is cleared before admission runs, so a submission or freed lane arriving meanwhile
    // sets it again and is not lost.
    if (admission_wanted_.exchange(false)) {
      run_admission();
      rows = collect_decode_rows();
    }
  }
  // Admission may have taken a while, so cancellations are read afresh. This one snapshot then
  // serves both the settlement and the round.
  const std::array<std::uint8_t, kMaxLanes> cancels = cancel_snapshot();
  settle_aborts(cancels);
  const ControlRows control = collect_control_rows();
  if (control.count > 0) {
    phase_ = 2;
    account_phase_time(snapshot, kBoundaryPhase);
    run_control_round(control);
    // Counts as a decode, so a waiting prefill gets the next turn.
    previous_was_decode = true;
    return true;
  }
  rows = collect_decode_rows();
  bool prefill = false;
  if (staged_prefill_owner_) {
    const RequestRecord* owner = lanes_[*staged_prefill_owner_].get();
    if (owner == nullptr || owner->state != RequestState::Prefilling) {
      throw std::logic_error("prefill owner has no active Engine request");
    }
    // Alternates the two kinds of work: with lanes decoding, a prefill chunk clears
    // previous_was_decode, the next round decodes and sets it, and then prefill runs again. With
    // no decode rows, chunks follow one another directly.
    prefill = !owner->capture_pending && (rows.empty() || previous_was_decode);
  }
  if (prefill) {
    phase_ = 1;
    account_phase_time(snapshot, kBoundaryPhase);
    run_prefill_chunk(cancels);
    previous_was_decode = false;
    return true;
  }
  if (!rows.empty()) {
    phase_ = 0;
    // Only the first decode_lane_count_ entries of decode_lanes_ are meaningful; later ones may be
    // left from earlier rounds.
    decode_lane_count_ = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) decode_lanes_[i] = rows[i].lane;
    account_phase_time(snapshot, kBoundaryPhase);
    run_decode_round(rows, cancels);
    previous_was_decode = true;
    return true;
  }
  phase_ = 2;
  account_phase_time(snapshot, kBoundaryPhase);
  return false;
}

void EngineCore::idle_wait() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (stop_requested_) return;
  // No predicate is needed: an early or spurious wake-up only starts the next iteration sooner.
  queue_cv_.wait_for(lock, std::chrono::milliseconds(1));
}

void EngineCore::run_decode_round(const std::vector<DecodeRow>& rows,
                                  const std::array<std::uint8_t, kMaxLanes>& cancels) {
  const TraceRange range(TraceMessage::Decode, TraceCategory::Decode, rows.size());
  // The three vectors run in parallel: entry i of each describes the same row, and `lanes` lets
  // the commit find the request behind it.
  std::vector<SequenceCapability> sequences;
  std::vector<std::uint32_t> licensed;
  std::vector<std::uint32_t> lanes;
  for (const DecodeRow& row : rows) {
    sequences.push_back(row.sequence);
    licensed.push_back(row.licensed);
    lanes.push_back(row.lane);
  }
  PendingBatch batch;
  {
    RoundTimeScope round(*this);
    batch = program_.decode(sequences, licensed, round.accumulator());
    round.account(batch.times);
  }
  commit_round_output(batch, lanes, true, cancels);
  publish_statistics();
}

// Reserves a pending slot under the lock, builds the session and record without it, then locks
// again to queue the record. Slow session building thus holds up neither the scheduler nor other
// submitters.
std::unique_ptr<GenerationHandle::Concept> EngineCore::enqueue(
    std::shared_ptr<const void> owner, models::qwen3_5::frontend::FrontendPrompt prompt,
    const PromptSummary& summary, double preparation_seconds, ResolvedRequestOptions options,
    OutputConsumerMode mode, GenerationObservationOptions observations, SteadyTimePoint deadline) {
  const std::int64_t now = steady_now_ns();
  std::int64_t deadline_ns = deadline.time_since_epoch().count();
  if (deadline_ns == 0) {
    const std::int64_t timeout = std::int64_t{pending_timeout_ms_} * 1'000'000;
    // Saturates instead of overflowing. A timeout of 30000 ms adds 30,000,000,000 ns to now.
    deadline_ns = now > std::numeric_limits<std::int64_t>::max() - timeout
                      ? std::numeric_limits<std::int64_t>::max()
                      : now + timeout;
  }
  if (now >= deadline_ns) {
    throw RequestError(RequestErrorKind::Expired, "inference request expired before submission");
  }
  std::uint64_t request_id = 0;
  std::uint64_t sequence = 0;
  {
    const std::lock_guard<std::mutex> lock(queue_mutex_);
    if (stop_requested_ || unavailable_) {
      throw RequestError(RequestErrorKind::Unavailable, "inference engine is unavailable");
    }
    // Counting the slot before the session is built keeps concurrent submitters from passing the
    // bound together. A throw in this block leaves the count unchanged.
    if (pending_count_ >= max_pending_)
      throw RequestError(RequestErrorKind::QueueFull, "inference request queue is full");
    // Both counters start at 1, so 0 means they have wrapped.
    if (next_request_id_ == 0 || next_sequence_ == 0)
      throw std::overflow_error("request identity space exhausted");
    request_id = next_request_id_++;
    sequence = next_sequence_++;
    ++pending_count_;
  }
  std::shared_ptr<RequestRecord> record;
  bool slot_returned = false;
  try {
    OutputSession session =
        sessions_(prompt, options.stop_policy, options.decode_options, options.thinking_budget);
    // With max_context 4096, a 4000-token prompt leaves 97 tokens, and a full 4096-token prompt
    // still leaves 1. The prompt must not exceed max_context or the unsigned subtraction wraps;
    // Engine::submit checks that.
    const std::uint32_t capacity =
        std::min<std::uint32_t>(max_context_ - summary.prompt_tokens + 1, options.max_new_tokens);
    try {
      session.check_effective_capacity(capacity);
    } catch (const std::invalid_argument& e) {
      throw RequestError(RequestErrorKind::ThinkingBudgetCapacity, e.what());
    }
    record = std::make_shared<RequestRecord>();
    record->request_id = request_id;
    record->generate_range =
        CrossThreadTraceRange(TraceMessage::Generate, TraceCategory::Runtime, request_id);
    record->sequence = sequence;
    record->deadline_ns = deadline_ns;
    record->submitted_ns = now;
    record->summary = summary;
    record->preparation_seconds = preparation_seconds;
    record->options = std::move(options);
    record->mode = mode;
    record->observations = observations;
    record->prompt = std::move(prompt);
    record->session = std::move(session);
    record->token_ids.reserve(capacity);
    std::unique_lock<std::mutex> lock(queue_mutex_);
    // The engine may have stopped or failed while the session was built. The slot is given back
    // here under the lock, and slot_returned keeps the handler from giving it back twice.
    if (stop_requested_ || unavailable_) {
      --pending_count_;
      slot_returned = true;
      throw RequestError(RequestErrorKind::Unavailable, "inference engine is unavailable");
    }
    queue_.push_back(record);
  } catch (...) {
    if (!slot_returned) release_pending_slot();
    throw;
  }
  // Set before the notification, so the woken scheduler finds admission requested.
  admission_wanted_.store(true);
  queue_cv_.notify_one();
  return make_core_submission(std::move(owner), *this, std::move(record));
}

}  // namespace drelix::runtime
