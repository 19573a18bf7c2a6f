#pragma once
// A request's output sink that opens once its prefill has passed a position
// (or its first text arrives), so a test can submit a second request while
// the first still runs.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/engine/engine.h"

namespace drelix::testing {

// Signals once a streaming request's prefill has passed a position.
class ProgressGate : public OutputSink {
 public:
  explicit ProgressGate(std::uint32_t position) : position_(position) {}
  void on_generation_start(const GenerationStart&) override {}
  void on_prompt_progress(const PromptProgress& progress) override {
    if (progress.processed_tokens >= position_) open();
  }
  void on_timing(const GenerationTimingObservation&) override {}
  void on_text(OutputText) override { open(); }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  void open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  std::uint32_t position_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace drelix::testing
