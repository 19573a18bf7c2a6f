// How requests end outside a round's commit: expiry and cancellation of
// waiting requests, settlement of cancelled and finished lanes between
// rounds, failure of one request and of everything at once.
#include <stdexcept>

#include "runtime/engine/core_scopes.h"
#include "runtime/engine/public/request_error.h"

namespace drelix::runtime {
namespace {

// Ends requests outside a normal round commit and makes sure each gets an outcome. Waiting
// requests leave the queue through expire_waiting_requests, while settle_aborts and
// settle_terminals clear lanes between rounds, and both return at once while the program has a
// context transaction open. On a lane the order is fixed: the program gives up the sequence, the
// time is charged, the request is completed, and then the lane is released. fail_request and
// fail_all are the error paths; they lean on store_outcome keeping the first outcome, so failing a
// request twice is harmless to its waiter.
constexpr std::uint8_t kCancelledReason = static_cast<std::uint8_t>(FinishReason::Cancelled);

std::exception_ptr expired_error() {
  return std::make_exception_ptr(
      RequestError(RequestErrorKind::Expired, "inference request expired while waiting for admission"));
}

}  // namespace

// Moves cancelled and overdue requests out of the queue under the lock and finishes them after it
// is released, as store_outcome may take queue_mutex_ again to give back a slot. Returns whether
// requests were still waiting when the queue was scanned.
bool EngineCore::expire_waiting_requests() {
  std::vector<std::shared_ptr<RequestRecord>> cancelled;
  std::vector<std::shared_ptr<RequestRecord>> expired;
  bool nonempty = false;
  {
    const std::lock_guard<std::mutex> lock(queue_mutex_);
    const std::int64_t now = steady_now_ns();
    for (auto it = queue_.begin(); it != queue_.end();) {
      // Cancellation is tested first, so a request that is both cancelled and overdue ends as
      // cancelled. A deadline equal to now counts as expired.
      if ((*it)->cancel_requested.load()) {
        cancelled.push_back(std::move(*it));
      } else if ((*it)->deadline_ns <= now) {
        expired.push_back(std::move(*it));
      } else {
        ++it;
        continue;
      }
      // erase returns the following element, so the iterator advances here or in the branch above,
      // but not in both.
      it = queue_.erase(it);
    }
    nonempty = !queue_.empty();
  }
  for (const auto& r : cancelled) clear_protection_for(r->request_id);
  for (const auto& r : expired) clear_protection_for(r->request_id);
  try {
    for (const auto& r : cancelled) finish_cancelled(*r);
    for (const auto& r : expired) fail_request(*r, expired_error());
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // By now these requests are in neither the queue nor a lane, so this is the last chance to
    // give the rest an outcome. Those already finished keep theirs, because store_outcome ignores
    // a second one.
    for (const auto& r : cancelled) fail_request(*r, error);
    for (const auto& r : expired) fail_request(*r, error);
    throw;
  }
  if (!cancelled.empty() || !expired.empty()) {
    // Departures may have changed which request can be admitted next, so admission is asked to
    // look again.
    admission_wanted_.store(true);
    publish_statistics();
  }
  return nonempty;
}

// For requests that hold no lane: the session is terminated, its last output published and the
// request completed as cancelled. If a step throws, the request is failed so its waiter wakes, and
// the exception still goes on to the caller.
void EngineCore::finish_cancelled(RequestRecord& request) {
  try {
    request.session.terminate_between_rounds(kCancelledReason);
    publish_output(request, request.session.commit(), std::nullopt);
    complete_request(request, FinishReason::Cancelled);
  } catch (...) {
    fail_request(request, std::current_exception());
    throw;
  }
}

// Drops the plan, prompt, sequence handle and budget before storing the error, so the waiter wakes
// only after the request is in its terminal state. It does not touch the lane table or tell the
// program to drop the sequence; callers that need this do it themselves.
void EngineCore::fail_request(RequestRecord& request, std::exception_ptr error) {
  request.request_plan.reset();
  request.prompt = models::qwen3_5::frontend::FrontendPrompt();
  request.state = RequestState::Terminal;
  request.sequence_capability.reset();
  request.admitted = false;
  request.generation_budget.reset();
  request.terminal_pending = false;
  store_outcome(request, nullptr, std::move(error));
}

// Empties every place a request can be held here: queue, materialization and lanes. The requests
// are taken out first, the program is aborted next, and only then are the outcomes stored.
void EngineCore::fail_all(std::exception_ptr error) {
  std::deque<std::shared_ptr<RequestRecord>> queued;
  {
    const std::lock_guard<std::mutex> lock(queue_mutex_);
    // Set in the same critical section that empties the queue, so whoever takes the lock next sees
    // both changes together.
    unavailable_ = true;
    queued.swap(queue_);
  }
  staged_prefill_owner_.reset();
  protected_head_.reset();
  protected_admission_.reset();
  std::shared_ptr<RequestRecord> materializing;
  // The request must be moved out before the reset below destroys the materialization that holds
  // it.
  if (materialization_) materializing = std::move(materialization_->request);
  materialization_.reset();
  capture_lane_.reset();
  std::exception_ptr abort_error;
  try {
    program_.abort_all();
  } catch (...) {
    abort_error = std::current_exception();  // every request still gets its outcome first
  }
  for (std::uint32_t lane = 0; lane < lane_count_; ++lane) {
    if (!lanes_[lane]) continue;
    // Moving the pointer out empties the lane, while the local reference keeps the record alive
    // through fail_request.
    const std::shared_ptr<RequestRecord> record = std::move(lanes_[lane]);
    fail_request(*record, error);
  }
  if (materializing) fail_request(*materializing, error);
  for (const auto& record : queued) fail_request(*record, error);
  publish_statistics();
  // Rethrown last, after all requests have their error and the statistics show the empty lanes.
  if (abort_error) std::rethrow_exception(abort_error);
}

// Ends lanes whose cancel flag is set. A lane with a capture pending is skipped and stays as it
// is, to be settled by a later call.
void EngineCore::settle_aborts(const std::array<std::uint8_t, kMaxLanes>& cancels) {
  if (program_.has_context_transaction()) return;
  bool settled = false;
  LaneSnapshot snapshot = LaneSnapshot::take(*this);
  for (std::uint32_t lane = 0; lane < lane_count_; ++lane) {
    const std::shared_ptr<RequestRecord> record = lanes_[lane];
    if (!record || cancels[lane] == 0 || record->capture_pending) continue;
    if (!record->sequence_capability || !record->admitted || record->lane != lane) {
      throw std::logic_error("active cancellation has no sequence binding");
    }
    record->session.terminate_between_rounds(kCancelledReason);
    // Checked again on each lane, since discarding a sequence must not overlap a transaction
    // opened since the method began.
    if (program_.has_context_transaction()) {
      throw std::logic_error("terminal abort overlaps an open resource transaction");
    }
    record->final_summary = program_.discard_sequence(*record->sequence_capability);
    // A request cancelled in the middle of its prompt must give up staging, or run_prefill_chunk
    // would look for it on a lane that has been released.
    if (staged_prefill_owner_ == lane) staged_prefill_owner_.reset();
    publish_output(*record, record->session.commit(), std::nullopt);
    // Charged before complete_request, so the request's times already include this span when it
    // completes.
    account_phase_time(snapshot, kBoundaryPhase);
    complete_request(*record, FinishReason::Cancelled);
    release_lane(lane);
    // A fresh snapshot starts the next span and no longer lists the released lane, so later
    // settlements are not charged to a finished request.
    snapshot = LaneSnapshot::take(*this);
    settled = true;
  }
  if (settled) publish_statistics();
}

// Settles requests that finished in a round but still hold their lane. Each pass searches all
// lanes again and takes the lowest sequence, so sequences 7, 3 and 5 on lanes 0, 1 and 2 are
// settled as 3, 5, 7, whatever their lanes.
void EngineCore::settle_terminals() {
  if (program_.has_context_transaction()) return;
  bool settled = false;
  LaneSnapshot snapshot = LaneSnapshot::take(*this);
  for (;;) {
    std::optional<std::uint32_t> next;
    for (std::uint32_t lane = 0; lane < lane_count_; ++lane) {
      const RequestRecord* r = lanes_[lane].get();
      if (r == nullptr || !r->terminal_pending) continue;
      if (!next || r->sequence < lanes_[*next]->sequence) next = lane;
    }
    if (!next) break;
    const std::uint32_t lane = *next;
    const std::shared_ptr<RequestRecord> record = lanes_[lane];
    if (record->state != RequestState::Terminal || record->capture_pending || !record->sequence_capability ||
        !record->admitted || record->lane != lane) {
      throw std::logic_error("terminal-pending request has invalid ownership");
    }
    record->final_summary = program_.finish_terminal(*record->sequence_capability);
    // Must be cleared for the loop to end, as the search above selects on this flag.
    record->terminal_pending = false;
    account_phase_time(snapshot, kBoundaryPhase);
    complete_request(*record, record->terminal_reason);
    release_lane(lane);
    snapshot = LaneSnapshot::take(*this);
    settled = true;
  }
  if (settled) publish_statistics();
}

}  // namespace drelix::runtime
