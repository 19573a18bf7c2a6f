// ScoringCore: the core of an engine built for causal scoring. It has no
// queue and no lanes: one worker thread takes one job at a time from a
// single slot, scores the prompt's tokens from `first_target` on and hands
// the log-probabilities back through the job's promise.
//
// Locks: `job_mutex_` guards the slot and the stop flag and is never held
// while `execution_mutex_` is taken; `execution_mutex_` is held while the
// scorer runs and by statistics snapshots.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "models/qwen3_5/frontend/frontend_prompt.h"

namespace drelix::runtime {

struct ScoringJob {
  models::qwen3_5::frontend::FrontendPrompt prompt;
  std::uint32_t first_target = 0;
  std::promise<std::vector<float>> result;
};

class ScoringCore {
 public:
  // The program's causal scoring; runs on the worker, one call at a time.
  using Scorer =
      std::function<std::vector<float>(models::qwen3_5::frontend::FrontendPrompt&&, std::uint32_t)>;

  // Starts the worker, which first runs `bind_thread` (making the device
  // current); its exception is rethrown here.
  ScoringCore(Scorer scorer, std::function<void()> bind_thread);
  // Stops and joins the worker; a job still in the slot is dropped, so its
  // waiter receives a broken promise.
  ~ScoringCore();
  ScoringCore(const ScoringCore&) = delete;
  ScoringCore& operator=(const ScoringCore&) = delete;

  // Waits until the slot is empty, then posts the job; the caller keeps the
  // returned future. A scorer exception reaches the future.
  std::future<std::vector<float>> post(models::qwen3_5::frontend::FrontendPrompt prompt,
                                       std::uint32_t first_target);

  // Runs `f` with the execution mutex held (no scoring in progress).
  void with_execution_lock(const std::function<void()>& f) const;

 private:
  void worker_main(std::promise<int>& started, const std::function<void()>& bind_thread);
  void run_worker();

  Scorer scorer_;
  mutable std::mutex execution_mutex_;
  std::mutex job_mutex_;
  std::condition_variable job_cv_;
  std::unique_ptr<ScoringJob> job_;  // guarded by job_mutex_
  bool stop_requested_ = false;      // guarded by job_mutex_
  std::thread worker_;
};

}  // namespace drelix::runtime
