// The waiting side of the generation core: the submission model behind a
// GenerationHandle, the wait loop that delivers a request's events on the
// waiter's thread, and the hand-back of the request's queue slot.
#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

#include "runtime/engine/engine_core.h"

namespace drelix::runtime {
namespace {

// Lets a waiter collect a request's events and outcome on its own thread, and gives the request's
// queue slot back once. CoreSubmission passes wait() on to EngineCore::wait, which drains the
// record under its mutex and calls the sink outside it, until store_outcome marks the request
// finished. Cancelling only sets a flag and wakes the scheduler; the waiter still stays for the
// outcome. The slot is due when the request is both finished and detached: whichever side comes
// second returns it, and the released flag stops a second return.
class CoreSubmission final : public GenerationHandle::Concept {
 public:
  CoreSubmission(std::shared_ptr<const void> owner, EngineCore& core, std::shared_ptr<RequestRecord> record)
      : owner_(std::move(owner)), core_(&core), record_(std::move(record)) {}

  // Dropped unwaited: cancel the request and detach from it.
  ~CoreSubmission() override {
    if (core_ == nullptr || record_ == nullptr) return;
    core_->request_cancel(*record_);
    core_->release_waiter(*record_);
  }

  void wait(GenerationResult& result, OutputSink* sink, const std::function<bool()>& cancelled) override {
    if (core_ == nullptr || record_ == nullptr) throw std::logic_error("concurrent submission is empty");
    // Checked while the members are still set; if this throws, the destructor still cancels the
    // request and detaches from it.
    check_wait_sink(record_->mode, sink);
    // Emptying both members makes a second wait() fail as empty and leaves the destructor nothing
    // to cancel. owner_ stays in place for the whole wait.
    EngineCore* core = std::exchange(core_, nullptr);
    const std::shared_ptr<RequestRecord> record = std::move(record_);
    core->wait(record, sink, cancelled, result);
  }

 private:
  std::shared_ptr<const void> owner_;  // declared first: destroyed last
  EngineCore* core_;
  std::shared_ptr<RequestRecord> record_;
};

}  // namespace

std::unique_ptr<GenerationHandle::Concept> make_core_submission(std::shared_ptr<const void> owner,
                                                                EngineCore& core,
                                                                std::shared_ptr<RequestRecord> record) {
  return std::make_unique<CoreSubmission>(std::move(owner), core, std::move(record));
}

// The flag is stored before the notify, so a pass of the scheduler woken by it finds the request
// cancelled. Repeated calls do no harm.
void EngineCore::request_cancel(RequestRecord& record) {
  record.cancel_requested.store(true);
  admission_wanted_.store(true);
  queue_cv_.notify_one();
}

void EngineCore::wait(const std::shared_ptr<RequestRecord>& record, OutputSink* sink,
                      const std::function<bool()>& cancelled, GenerationResult& result) {
  // Detaches on every way out, exceptions included. Declared first in the method, it runs after
  // the result or error has been taken from the record.
  struct Detach {
    EngineCore& core;
    RequestRecord& record;
    ~Detach() { core.release_waiter(record); }
  } detach{*this, *record};

  std::exception_ptr delivery_error;
  // An exception from the sink or the cancel callback is kept rather than thrown at once: the
  // request is cancelled, and the loop runs on until the scheduler has finished it.
  auto hold = [&](std::exception_ptr error) {
    delivery_error = std::move(error);
    request_cancel(*record);
  };
  for (;;) {
    std::optional<GenerationStart> start;
    std::optional<PromptProgress> progress;
    std::vector<OutputEvent> events;
    bool finished = false;
    {
      std::unique_lock<std::mutex> lock(record->mutex);
      // The 10 ms limit matters even without events, because the cancelled callback is polled once
      // per turn of the loop.
      record->cv.wait_for(lock, std::chrono::milliseconds(10), [&] {
        return record->finished || record->pending_start || record->pending_progress ||
               !record->events.empty();
      });
      start = std::exchange(record->pending_start, std::nullopt);
      progress = std::exchange(record->pending_progress, std::nullopt);
      // Events and the finished flag are read under one lock, so whatever was queued when the
      // request finished is still delivered below before the loop ends.
      events.swap(record->events);
      finished = record->finished;
    }
    // After a delivery error the events are still drained but no longer passed to the sink.
    if (!delivery_error && sink != nullptr) {
      try {
        if (start) sink->on_generation_start(*start);
        if (progress) sink->on_prompt_progress(*progress);
        for (OutputEvent& event : events) {
          if (auto* timing = std::get_if<GenerationTimingObservation>(&event)) {
            sink->on_timing(*timing);
          } else {
            sink->on_text(std::move(std::get<OutputText>(event)));
          }
        }
      } catch (...) {
        hold(std::current_exception());
      }
    }
    if (!delivery_error && cancelled) {
      try {
        if (cancelled()) request_cancel(*record);
      } catch (...) {
        hold(std::current_exception());
      }
    }
    if (finished) break;
  }
  // The waiter's own exception takes precedence over the request's outcome, which by now may be no
  // more than the cancellation it caused.
  if (delivery_error) std::rethrow_exception(delivery_error);
  std::exception_ptr error;
  {
    const std::lock_guard<std::mutex> lock(record->mutex);
    // Taken out, so that the exception is released on this thread.
    error = std::move(record->error);
    if (!error) result = std::move(record->result);
  }
  if (error) std::rethrow_exception(std::move(error));
}

// Covers the case where the request finished first. If it is still running, only detached is set,
// and the slot is returned when the outcome is stored or through claim_release.
void EngineCore::release_waiter(RequestRecord& record) {
  bool give_back = false;
  {
    const std::lock_guard<std::mutex> lock(record.mutex);
    record.detached = true;
    if (record.finished && !record.released) {
      record.released = true;
      give_back = true;
    }
  }
  if (give_back) release_pending_slot();
}

// Returns true at most once, and only after the waiter has gone; a caller that gets true has taken
// over the duty to return the slot.
bool EngineCore::claim_release(RequestRecord& record) {
  const std::lock_guard<std::mutex> lock(record.mutex);
  if (record.detached && !record.released) {
    record.released = true;
    return true;
  }
  return false;
}

void EngineCore::release_pending_slot() {
  const std::lock_guard<std::mutex> lock(queue_mutex_);
  if (pending_count_ > 0) --pending_count_;
}

// Stores a request's first outcome and wakes its waiter; gives the queue slot
// back when the waiter has already gone.
void EngineCore::store_outcome(RequestRecord& request, GenerationResult* result, std::exception_ptr error) {
  bool give_back = false;
  {
    const std::lock_guard<std::mutex> lock(request.mutex);
    // Later outcomes are dropped, which lets the error paths fail a request again without
    // replacing a result already stored.
    if (request.finished) return;
    if (result != nullptr) {
      request.result = std::move(*result);
    } else {
      request.error = std::move(error);
    }
    request.finished = true;
    if (request.detached && !request.released) {
      request.released = true;
      give_back = true;
    }
  }
  // Called after the record's mutex is released, so queue_mutex_ is not taken while holding it.
  if (give_back) release_pending_slot();
  request.cv.notify_all();
}

}  // namespace drelix::runtime
