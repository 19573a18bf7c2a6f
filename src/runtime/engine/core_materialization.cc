// The admission grant and the context transaction it opens: the granted
// request leaves the FIFO, its materialization runs over the following
// scheduler passes, and its outcome binds the request to its lane or ends
// it as cancelled.
#include <algorithm>
#include <stdexcept>

#include "runtime/engine/core_scopes.h"
#include "runtime/engine/public/request_error.h"

namespace drelix::runtime {

// Moves a request from the FIFO into a lane through a context transaction that takes several
// steps. The grant checks expiry, cancellation and its own validity, begins the materialization,
// dequeues the request and takes the first step at once. Later steps go through
// progress_context_transactions, which also drives captures offered by a committed round; a
// materialization and a capture are never open together. The target lane stays empty until the
// materialization is published, and an aborted one ends the request as cancelled. A true return
// means that the call handled something.
bool EngineCore::grant_admission(const std::shared_ptr<RequestRecord>& request, std::uint32_t lane,
                                 const AdmissionChoice& choice, bool backfill, std::uint64_t protection_epoch,
                                 std::uint64_t program_epoch) {
  if (steady_now_ns() >= request->deadline_ns) {
    const bool handled = fail_queued_request(
        request, std::make_exception_ptr(RequestError(
                     RequestErrorKind::Expired, "inference request expired while waiting for admission")));
    if (handled) admission_wanted_.store(true);
    return handled;
  }
  // Ends the request as cancelled while it is still queued. It returns false and changes nothing
  // further if the request was no longer in the queue.
  const auto finish_cancelled_in_queue = [&] {
    if (!remove_queued_request(request)) return false;
    clear_protection_for(request->request_id);
    finish_cancelled(*request);
    admission_wanted_.store(true);
    publish_statistics();
    return true;
  };
  if (request->cancel_requested.load()) return finish_cancelled_in_queue();
  // Tells whether the grant still matches the scheduler's protection. A head grant carries zero
  // for both epochs and must be for the protected head; a backfill must match both epochs of the
  // protected admission and be for some other request.
  const auto current = [&] {
    if (request->request_id == 0 || choice.reservation == 0) return false;
    if (!backfill)
      return protection_epoch == 0 && program_epoch == 0 && protected_head_ == request->request_id;
    return protected_head_ && protected_admission_ && protected_admission_->head_id() == *protected_head_ &&
           protected_admission_->epoch_id() == protection_epoch &&
           protected_admission_->program_epoch() == program_epoch && request->request_id != *protected_head_;
  };
  if (!current()) throw std::logic_error("admission choice lost its Scheduler grant");
  const BeginAnswer answer = program_.begin_materialization(
      request->prompt, request->request_plan, request->options, lane, choice, &request->cancel_requested);
  // The request keeps its place and its plan; admission is asked to run again so that a new choice
  // can be planned.
  if (answer == BeginAnswer::NotStarted) {
    admission_wanted_.store(true);
    return true;
  }
  if (answer == BeginAnswer::Cancelled) {
    if (!finish_cancelled_in_queue())
      throw std::logic_error("aborted materialization lost its waiting request");
    return true;
  }
  // Dequeued only after the program has installed the transaction, so the answers above leave the
  // request waiting where it was.
  if (!remove_queued_request(request))
    throw std::logic_error("admitted request disappeared from the FIFO queue");
  request->request_plan.reset();
  if (materialization_ || lanes_[lane])
    throw std::logic_error("reserved materialization destination is not empty");
  request->state = RequestState::Materializing;
  // Keeps what publication will need later: the lane, the granted summary and whether this was a
  // backfill.
  materialization_ = MaterializationControl{request, lane, choice.summary, backfill, protection_epoch};
  // Checked again after the program call and the dequeue, and before the protection that the check
  // reads is cleared.
  if (!current()) throw std::logic_error("admission grant is stale or inconsistent");
  // A head that is admitted no longer needs protection. A backfill leaves it in place, since the
  // protected head is still waiting.
  if (!backfill) {
    protected_head_.reset();
    protected_admission_.reset();
  }
  if (request->admission_summary)
    throw std::logic_error("request admission published generation start twice");
  request->admission_summary = choice.summary;
  request->materialization = choice.measures;
  // Stamped only for requests that observe something; record_output_time throws for an observing
  // request without it.
  if (request->observes_anything() && !request->admitted_ns) request->admitted_ns = steady_now_ns();
  if (request->mode == OutputConsumerMode::Streaming) {
    {
      // The start event is set under the request's mutex and may be published only once, before
      // any finish.
      const std::lock_guard<std::mutex> lock(request->mutex);
      if (request->pending_start || request->finished || request->generation_start_published) {
        throw std::logic_error("streaming request has an invalid generation-start state");
      }
      request->pending_start = GenerationStart{request->summary, choice.summary.reused_tokens};
      request->generation_start_published = true;
    }
    request->cv.notify_all();
  }
  publish_statistics();
  // Takes the first step now instead of waiting for the next scheduler pass.
  return progress_context_transactions();
}

// Records that the request's lane has a capture in flight. It refuses if any context transaction
// is already open or the lane does not hold this very request.
void EngineCore::mark_capture_pending(RequestRecord& request) {
  if (capture_lane_ || materialization_ || !request.admitted || request.lane >= lane_count_ ||
      lanes_[request.lane].get() != &request || request.capture_pending) {
    throw std::logic_error("committed capture offer has invalid Engine ownership");
  }
  request.capture_pending = true;
  capture_lane_ = request.lane;
}

// Steps the one open context transaction, if any. It returns false only when there is none; a step
// that is still running also returns true.
bool EngineCore::progress_context_transactions() {
  // Both sides must agree: an open transaction known to only one of them is an error.
  if ((materialization_.has_value() || capture_lane_.has_value()) != program_.has_context_transaction()) {
    throw std::logic_error("Engine and Program disagree on context-transaction ownership");
  }
  if (capture_lane_) {
    ScopedCounterTimer timer(TraceMessage::EngineContextProgress, counters_.context_progress_ns,
                             counters_.context_progress_invocations);
    const std::shared_ptr<RequestRecord>& request = lanes_[*capture_lane_];
    if (!request || !request->capture_pending)
      throw std::logic_error("capture-pending request has invalid Engine ownership");
    // The capturing request's own cancel flag is passed, so its cancellation may abort the copies.
    CaptureStep step = program_.progress_capture(&request->cancel_requested);
    if (!step.ended) return true;
    accumulate_phase_costs(counters_, step.observations);
    // The request takes its rounds again in the state its round left.
    request->capture_pending = false;
    capture_lane_.reset();
    admission_wanted_.store(true);
    publish_statistics();
    return true;
  }
  if (!materialization_) return false;
  ScopedCounterTimer timer(TraceMessage::EngineContextProgress, counters_.context_progress_ns,
                           counters_.context_progress_invocations);
  // A copy, because resetting materialization_ below drops the engine's own reference while the
  // request is still in use.
  const std::shared_ptr<RequestRecord> request = materialization_->request;
  const std::uint32_t lane = materialization_->lane;
  if (!request || request->state != RequestState::Materializing || request->capture_pending ||
      request->terminal_pending || lane >= lane_count_ || lanes_[lane]) {
    throw std::logic_error("materializing request has invalid Engine ownership");
  }
  const MaterializationStep step = program_.progress_context_transaction(&request->cancel_requested);
  if (step.status == MaterializationStep::Status::Running) return true;
  // Copied out before the reset, since the backfill flag, epoch and summary are read afterwards.
  const MaterializationControl control = *materialization_;
  accumulate_phase_costs(counters_, step.observations);
  // No lane was bound yet, so ending the request is enough and no lane has to be cleared.
  if (step.status == MaterializationStep::Status::Aborted) {
    if (step.activation) throw std::logic_error("aborted materialization retained an activation");
    materialization_.reset();
    finish_cancelled(*request);
    admission_wanted_.store(true);
    publish_statistics();
    return true;
  }
  if (!step.activation) throw std::logic_error("published materialization has no adoption token");
  materialization_.reset();
  const Materialization& bound = *step.activation;
  request->sequence_capability = bound.sequence;
  request->generation_budget = bound.budget;
  request->service_quanta = bound.service_quanta;
  // A backfilled request remembers the protection epoch it was admitted under; zero marks one
  // admitted as the head.
  request->protection_owner = control.backfill ? control.protection_epoch : 0;
  request->admission_role = control.backfill ? 1 : 0;
  // The wait runs until the lane is bound, so it includes the materialization and not just the
  // time in the FIFO.
  request->queue_wait_ns =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, steady_now_ns() - request->submitted_ns));
  request->lane = lane;
  request->admitted = true;
  request->state = RequestState::Prefilling;
  // From here the lane counts as occupied, and the request is found through it.
  lanes_[lane] = request;
  // Paths above 5 share the last index: path 3 counts at 3, path 7 at 5.
  const std::uint8_t path = std::min<std::uint8_t>(control.summary.reuse_path, 5);
  counters_.selections[path] += 1;
  counters_.reused_prompt_tokens += control.summary.reused_tokens;
  counters_.last_selection_frontier_tokens = control.summary.reused_tokens;
  // Only one request may own the staged prefill, so the previous owner must have been cleared
  // before another materialization is published.
  if (staged_prefill_owner_) throw std::logic_error("multiple requests own staged prefill");
  staged_prefill_owner_ = lane;
  admission_wanted_.store(true);
  publish_statistics();
  return true;
}

}  // namespace drelix::runtime
