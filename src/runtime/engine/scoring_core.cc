/*
 * Runs scoring jobs on one worker thread, fed through a slot that holds a single job. `post` fills
 * the slot and returns a future; the worker empties it, runs the scorer under the execution mutex
 * and settles the job's promise with scores or an exception. Posters and the worker wait on the
 * same condition variable with different predicates, so each change of the slot or the stop flag
 * notifies all.
 */
#include "runtime/engine/scoring_core.h"

#include <utility>

namespace drelix::runtime {

ScoringCore::ScoringCore(Scorer scorer, std::function<void()> bind_thread) : scorer_(std::move(scorer)) {
  std::promise<int> started;
  std::future<int> ready = started.get_future();
  worker_ = std::thread([this, &started, &bind_thread] { worker_main(started, bind_thread); });
  try {
    // Blocks until the worker reports, which keeps the two locals it captured by reference alive
    // while `bind_thread` runs.
    ready.get();
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread
    // would terminate the process.
    worker_.join();
    throw;
  }
}

ScoringCore::~ScoringCore() {
  {
    const std::lock_guard<std::mutex> lock(job_mutex_);
    stop_requested_ = true;
  }
  job_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  job_.reset();
}

void ScoringCore::worker_main(std::promise<int>& started, const std::function<void()>& bind_thread) {
  try {
    if (bind_thread) bind_thread();
  } catch (...) {
    started.set_exception(std::current_exception());
    return;
  }
  started.set_value(0);
  run_worker();
}

void ScoringCore::run_worker() {
  for (;;) {
    std::unique_ptr<ScoringJob> job;
    {
      std::unique_lock<std::mutex> lock(job_mutex_);
      job_cv_.wait(lock, [&] { return stop_requested_ || job_ != nullptr; });
      // Stop alone does not end the loop: a job found in the slot is still taken and scored, and
      // the worker leaves once the slot is empty.
      if (job_ == nullptr) return;
      job = std::move(job_);
    }
    job_cv_.notify_all();  // a poster may be waiting for the slot
    try {
      std::vector<float> scores;
      {
        const std::lock_guard<std::mutex> lock(execution_mutex_);
        scores = scorer_(std::move(job->prompt), job->first_target);
      }
      job->result.set_value(std::move(scores));
    } catch (...) {
      // The exception goes to this job's future only; the worker carries on with the next job.
      job->result.set_exception(std::current_exception());
    }
  }
}

std::future<std::vector<float>> ScoringCore::post(models::qwen3_5::frontend::FrontendPrompt prompt,
                                                  std::uint32_t first_target) {
  auto job = std::make_unique<ScoringJob>();
  job->prompt = std::move(prompt);
  job->first_target = first_target;
  // The future is taken before the job is moved into the slot, since the worker may own and
  // destroy the job right after.
  std::future<std::vector<float>> future = job->result.get_future();
  {
    std::unique_lock<std::mutex> lock(job_mutex_);
    job_cv_.wait(lock, [&] { return job_ == nullptr || stop_requested_; });
    // After stop the job stays unposted: its promise breaks when it goes.
    if (!stop_requested_) job_ = std::move(job);
  }
  job_cv_.notify_all();
  return future;
}

void ScoringCore::with_execution_lock(const std::function<void()>& f) const {
  const std::lock_guard<std::mutex> lock(execution_mutex_);
  f();
}

}  // namespace drelix::runtime
