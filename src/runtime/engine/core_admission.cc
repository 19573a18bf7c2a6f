// Admission: which waiting request gets the next free lane. The FIFO head is
// planned first; a head blocked by the running requests becomes the
// protected head, and a later request may be admitted in its place only as
// a borrower that the program confirms does not take what the head waits
// for.
#include <algorithm>
#include <stdexcept>

#include "runtime/engine/core_scopes.h"
#include "runtime/engine/public/request_error.h"

namespace drelix::runtime {
namespace {

std::exception_ptr expired_error() {
  return std::make_exception_ptr(
      RequestError(RequestErrorKind::Expired, "inference request expired while waiting for admission"));
}

std::exception_ptr infeasible_error() {
  return std::make_exception_ptr(
      RequestError(RequestErrorKind::ContextLength, "request reservation exceeds Engine shared KV capacity"));
}

bool is_ready(AdmissionStatus status) {
  return status == AdmissionStatus::Ready || status == AdmissionStatus::ReadyWithRestore;
}

}  // namespace

// The lowest free lane wins. An empty result doesn't stop planning; it only rules out a grant.
std::optional<std::uint32_t> EngineCore::free_lane() const {
  for (std::uint32_t lane = 0; lane < lane_count_; ++lane) {
    if (!lanes_[lane]) return lane;
  }
  return std::nullopt;
}

// Counts queued requests plus those holding a lane that are not terminal-pending, so running
// requests are included. With 3 queued and 2 such lanes the result is 5. The sum is kept in 64
// bits and capped at the 32-bit maximum, so it can't wrap.
std::uint32_t EngineCore::waiting_requests() const {
  std::uint64_t waiting = 0;
  {
    const std::lock_guard<std::mutex> lock(queue_mutex_);
    waiting = queue_.size();
  }
  for (std::uint32_t lane = 0; lane < lane_count_; ++lane) {
    if (lanes_[lane] && !lanes_[lane]->terminal_pending) ++waiting;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(waiting, 0xFFFFFFFFu));
}

// Both fields are reset together, so a protection record doesn't outlive its head. For a request
// that is not the protected head this does nothing.
void EngineCore::clear_protection_for(std::uint64_t request_id) {
  if (protected_head_ == request_id) {
    protected_head_.reset();
    protected_admission_.reset();
  }
}

// The budget holds a pointer to the request's cancel flag, so the request must outlive every use
// of the budget.
PlanningBudget EngineCore::planning_budget(const RequestRecord& request, std::int64_t start_ns,
                                           std::int64_t budget_ns, std::uint32_t concurrency) const {
  return PlanningBudget{
      start_ns, budget_ns, concurrency, &request.cancel_requested, request.deadline_ns, pressure_work_limit_};
}

// The plan is made once and kept on the request, so a request that waits through many passes isn't
// planned from its prompt each time. An exception thrown here is caught by run_admission, which
// fails that request alone.
void EngineCore::prepare_request_plan(RequestRecord& request) {
  if (request.request_plan) return;
  request.request_plan = program_.plan_request(request.prompt, request.options);
  if (!request.request_plan) throw std::logic_error("target request plan has invalid admission accounting");
}

// False means the request had already left the queue; the callers here then leave it alone, so it
// isn't finished twice.
bool EngineCore::remove_queued_request(const std::shared_ptr<RequestRecord>& request) {
  const std::lock_guard<std::mutex> lock(queue_mutex_);
  const auto it = std::find(queue_.begin(), queue_.end(), request);
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

bool EngineCore::fail_queued_request(const std::shared_ptr<RequestRecord>& request,
                                     std::exception_ptr error) {
  if (!remove_queued_request(request)) return false;
  clear_protection_for(request->request_id);
  fail_request(*request, std::move(error));
  publish_statistics();
  return true;
}

// Each call grants at most one request. Settling the head by cancelling or failing it restarts the
// loop with a fresh view of the queue; a grant, an empty queue or a head that stays blocked ends
// the call.
void EngineCore::run_admission() {
  std::uint32_t generating = 0;
  for (std::uint32_t lane = 0; lane < lane_count_; ++lane) {
    const RequestRecord* r = lanes_[lane].get();
    if (r != nullptr && !r->capture_pending &&
        (r->state == RequestState::Prefilling || r->state == RequestState::DecodeReady)) {
      ++generating;
    }
  }
  const std::int64_t start_ns = steady_now_ns();
  // Planning gets 10 ms while requests are generating and 50 ms when none is. Every plan in this
  // call receives the same start time, so the head and later candidates don't each start a new
  // budget.
  const std::int64_t budget_ns = generating > 0 ? 10'000'000 : 50'000'000;
  ScopedCounterTimer timer(TraceMessage::EngineAdmissionPolicy, counters_.admission_policy_ns,
                           counters_.admission_policy_invocations);
  for (;;) {
    std::vector<std::shared_ptr<RequestRecord>> waiting;
    {
      const std::lock_guard<std::mutex> lock(queue_mutex_);
      // The copy lets planning run without the queue lock, and its shared pointers keep requests
      // alive if they leave the queue meanwhile. That is why every removal below searches the live
      // queue again.
      waiting.assign(queue_.begin(), queue_.end());
    }
    if (waiting.empty()) {
      protected_head_.reset();
      protected_admission_.reset();
      return;
    }
    const std::shared_ptr<RequestRecord> head = waiting.front();
    // A new head must not inherit the protection opened for the previous one.
    if (protected_head_ != head->request_id) {
      protected_head_ = head->request_id;
      protected_admission_.reset();
    }
    if (head->cancel_requested.load()) {
      if (remove_queued_request(head)) {
        clear_protection_for(head->request_id);
        finish_cancelled(*head);
        publish_statistics();
      }
      continue;
    }
    if (steady_now_ns() >= head->deadline_ns) {
      fail_queued_request(head, expired_error());
      continue;
    }
    try {
      prepare_request_plan(*head);
    } catch (...) {
      fail_queued_request(head, std::current_exception());
      continue;
    }
    // Planned also while every lane is busy: a request that can never fit
    // is refused now, not once a lane frees.
    const std::optional<std::uint32_t> lane = free_lane();
    const AdmissionPlan plan =
        program_.plan_admission(head->prompt, head->request_plan, head->sequence, lane,
                                planning_budget(*head, start_ns, budget_ns, generating + 1));
    if (plan.status == AdmissionStatus::Infeasible) {
      fail_queued_request(head, infeasible_error());
      continue;
    }
    if (is_ready(plan.status)) {
      if (!plan.choice) throw std::logic_error("ready resource inspection has no admission choice");
      if (!lane) throw std::logic_error("admission is ready with no free lane");
      if (protected_head_ != head->request_id || head->request_id == 0 || plan.choice->reservation == 0) {
        throw std::logic_error("head admission is not bound to the observed FIFO head");
      }
      // The head is admitted in its own right, so it gets no protection epoch and is not marked as
      // a borrower.
      grant_admission(head, *lane, *plan.choice, false, 0, 0);
      return;
    }
    // Blocked: the head fits in isolation but not beside the running requests.
    std::vector<AdmissionEntry> entries;
    for (std::uint32_t l = 0; l < lane_count_; ++l) {
      const RequestRecord* r = lanes_[l].get();
      if (r == nullptr) continue;
      if (r->service_quanta == 0) throw std::logic_error("active request has no admission accounting");
      entries.push_back({r->request_id, r->protection_owner, r->admission_role});
    }
    if (entries.empty()) {
      // Nothing runs that could ever make room: waiting would block the
      // engine for good, so only this request fails.
      fail_queued_request(head, std::make_exception_ptr(std::logic_error(
                                    "isolated-feasible request is blocked in an idle Engine")));
      continue;
    }
    const std::uint64_t program_epoch = program_.epoch();
    if (protected_head_ != head->request_id) {
      throw std::logic_error("blocked admission does not match the observed FIFO head");
    }
    // While the same head stays blocked, its protection keeps its epoch ID and is only rebound to
    // the current lanes. Borrowers admitted in earlier passes are recognised by that ID below; a
    // new ID on each pass would lose them. A new head takes the next counter value.
    if (protected_admission_) {
      if (protected_admission_->head_id() != head->request_id) {
        throw std::logic_error("protected head changed without a FIFO transition");
      }
      protected_admission_->rebind(entries, program_epoch);
    } else {
      protected_admission_.emplace(protection_epoch_counter_++, head->request_id, program_epoch, entries);
    }
    if (!protected_admission_) throw std::logic_error("blocked FIFO head has no protection epoch");
    if (!protected_admission_->contains_any(entries)) return;
    std::vector<SequenceCapability> borrowers;
    for (std::uint32_t l = 0; l < lane_count_; ++l) {
      const RequestRecord* r = lanes_[l].get();
      // Only borrowers of the current protection count; those admitted under an earlier head carry
      // a different epoch ID and are skipped.
      if (r == nullptr || r->admission_role != 1 || r->protection_owner != protected_admission_->epoch_id())
        continue;
      if (!r->sequence_capability) throw std::logic_error("persistent borrower has no sequence reservation");
      borrowers.push_back(*r->sequence_capability);
    }
    // Index 0 is the head, so the scan starts at 1 and the first candidate that qualifies wins. A
    // candidate that fails or is cancelled only moves the scan on, since the head and the running
    // entries are unchanged by it.
    for (std::size_t i = 1; i < waiting.size(); ++i) {
      const std::shared_ptr<RequestRecord>& candidate = waiting[i];
      if (candidate->cancel_requested.load()) {
        if (remove_queued_request(candidate)) {
          clear_protection_for(candidate->request_id);
          finish_cancelled(*candidate);
          publish_statistics();
        }
        continue;
      }
      if (steady_now_ns() >= candidate->deadline_ns) {
        fail_queued_request(candidate, expired_error());
        continue;
      }
      try {
        prepare_request_plan(*candidate);
      } catch (...) {
        fail_queued_request(candidate, std::current_exception());
        continue;
      }
      // Planned also while every lane is busy, as the head is.
      const std::optional<std::uint32_t> candidate_lane = free_lane();
      const AdmissionPlan candidate_plan = program_.plan_admission(
          candidate->prompt, candidate->request_plan, candidate->sequence, candidate_lane,
          planning_budget(*candidate, start_ns, budget_ns, generating + 1));
      if (candidate_plan.status == AdmissionStatus::Infeasible) {
        fail_queued_request(candidate, infeasible_error());
        continue;
      }
      // The plan must have been made against the program's current epoch. If the epoch has moved
      // on since, the choice may no longer hold, so the candidate is passed over for this call.
      if (!candidate_lane || !is_ready(candidate_plan.status) || !candidate_plan.choice ||
          !candidate_plan.choice->planned_epoch ||
          *candidate_plan.choice->planned_epoch != program_.epoch()) {
        continue;
      }
      // The existing borrowers are checked together with the new choice, because candidates that
      // each fit alone could still take the head's room between them.
      const std::optional<std::uint64_t> epoch =
          program_.check_persistent_backfill(head->request_plan, *candidate_plan.choice, borrowers);
      if (!epoch) continue;
      if (!protected_head_ || !protected_admission_ || protected_admission_->head_id() != *protected_head_) {
        throw std::logic_error("backfill qualification has no open protected head");
      }
      if (candidate->request_id == 0 || candidate->request_id == head->request_id ||
          candidate_plan.choice->reservation == 0) {
        throw std::logic_error("backfill candidate has invalid scheduling identity");
      }
      if (protected_admission_->admits(candidate->request_id, entries, *epoch)) {
        grant_admission(candidate, *candidate_lane, *candidate_plan.choice, true,
                        protected_admission_->epoch_id(), *epoch);
        // Returning here matters because the grant fills a lane, which leaves the entries and
        // borrowers gathered above out of date.
        return;
      }
    }
    // Nobody qualified. The head keeps its protection, and the next call picks it up again if it
    // is still first.
    return;
  }
}

}  // namespace drelix::runtime
