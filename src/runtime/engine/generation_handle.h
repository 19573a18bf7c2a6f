#pragma once

#include <functional>
#include <memory>

#include "ops/sampling_config.h"
#include "runtime/engine/generation.h"

namespace drelix {

// The caller's handle on one submitted request: usable for one wait, after
// which it is empty. Dropping a handle that was never waited on cancels its
// request. Move-only; the handle keeps the engine alive.
class GenerationHandle {
 public:
  // A submission, type-erased: a result final at submission, or a request
  // queued in an engine core.
  class Concept {
   public:
    virtual ~Concept() = default;
    // Blocks until the request has finished, delivering its events to `sink`
    // on this thread; fills `result`. `cancelled`, when non-empty, is asked
    // at least every 10 ms.
    virtual void wait(GenerationResult& result, OutputSink* sink, const std::function<bool()>& cancelled) = 0;
  };

  struct Impl {
    std::unique_ptr<Concept> model;
    ops::SamplingConfig sampling;  // the request's effective sampling
  };

  GenerationHandle() = default;
  explicit GenerationHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  GenerationHandle(GenerationHandle&&) noexcept = default;
  // Takes the other's Impl first, then destroys the one it held.
  GenerationHandle& operator=(GenerationHandle&& other) noexcept;
  GenerationHandle(const GenerationHandle&) = delete;
  GenerationHandle& operator=(const GenerationHandle&) = delete;
  ~GenerationHandle() = default;

  bool empty() const noexcept { return impl_ == nullptr; }

  // std::logic_error "GenerationHandle is empty" on an empty handle. The
  // handle is empty afterwards, also when the wait throws. `sink` must be
  // non-null exactly when the request was submitted as Streaming.
  GenerationResult wait(OutputSink* sink, std::function<bool()> cancelled = {});

  // The effective sampling, or a static all-zero record when empty.
  const ops::SamplingConfig& sampling() const noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// A submission whose result was final when it was submitted (an output limit
// of 0). Delivers no events; a cancel predicate already true at wait turns
// the finish reason into Cancelled.
struct ImmediateSubmission {
  GenerationResult result;
  OutputConsumerMode mode = OutputConsumerMode::Buffered;
};

// Checks that the sink's presence matches the submitted mode:
// std::invalid_argument "GenerationHandle wait sink does not match its
// submitted consumer mode".
void check_wait_sink(OutputConsumerMode mode, const OutputSink* sink);

// The handle model of an immediate submission; `owner` keeps whatever must
// outlive the handle (the engine implementation) alive.
std::unique_ptr<GenerationHandle::Concept> make_immediate_model(std::shared_ptr<const void> owner,
                                                                ImmediateSubmission submission);

}  // namespace drelix
