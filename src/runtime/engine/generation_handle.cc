/*
 * Implements the one-shot handle and the model for requests already finished at submission. A wait
 * takes the Impl out of the handle, lets its model fill the result, and destroys it before
 * returning.
 */
#include "runtime/engine/generation_handle.h"

#include <stdexcept>
#include <utility>

namespace drelix {
namespace {

class ImmediateModel final : public GenerationHandle::Concept {
 public:
  ImmediateModel(std::shared_ptr<const void> owner, ImmediateSubmission submission)
      : owner_(std::move(owner)), submission_(std::move(submission)) {}

  void wait(GenerationResult& result, OutputSink* sink, const std::function<bool()>& cancelled) override {
    // Checked first, so a mismatched sink throws before the result is touched.
    check_wait_sink(submission_.mode, sink);
    result = submission_.result;
    if (cancelled && cancelled()) result.finish_reason = FinishReason::Cancelled;
  }

 private:
  // Never read; holding it is what extends the owner's lifetime.
  std::shared_ptr<const void> owner_;
  ImmediateSubmission submission_;
};

}  // namespace

GenerationHandle& GenerationHandle::operator=(GenerationHandle&& other) noexcept {
  if (this != &other) {
    // The old Impl is destroyed only after the member holds the new one, so its destructor never
    // runs on a half-assigned handle.
    std::unique_ptr<Impl> previous = std::move(impl_);
    impl_ = std::move(other.impl_);
    previous.reset();
  }
  return *this;
}

GenerationResult GenerationHandle::wait(OutputSink* sink, std::function<bool()> cancelled) {
  if (!impl_) throw std::logic_error("GenerationHandle is empty");
  // Held in a local, so an exception from the model still releases the Impl.
  std::unique_ptr<Impl> impl = std::move(impl_);
  GenerationResult result;
  impl->model->wait(result, sink, cancelled);
  impl.reset();
  return result;
}

const ops::SamplingConfig& GenerationHandle::sampling() const noexcept {
  // Static, so the returned reference stays valid. A reference into a held Impl ends with that
  // Impl and must not be kept across a wait.
  static const ops::SamplingConfig kEmpty{};
  return impl_ ? impl_->sampling : kEmpty;
}

void check_wait_sink(OutputConsumerMode mode, const OutputSink* sink) {
  if ((mode == OutputConsumerMode::Streaming) != (sink != nullptr)) {
    throw std::invalid_argument("GenerationHandle wait sink does not match its submitted consumer mode");
  }
}

std::unique_ptr<GenerationHandle::Concept> make_immediate_model(std::shared_ptr<const void> owner,
                                                                ImmediateSubmission submission) {
  return std::make_unique<ImmediateModel>(std::move(owner), std::move(submission));
}

}  // namespace drelix
