// The worker pool of the HTTP server: between a base and a maximum number of
// threads and bounded queues of jobs (requests ready to be served). A job
// that finds every thread busy and its queue full is refused, never waited
// for; threads above the base end after an idle time-out. Jobs come in two
// classes: light jobs (cheap informational answers) may run on any thread,
// ordinary jobs on all but `reserved_threads` of them at once, so that light
// jobs are served however many ordinary ones wait on slow work. Light jobs
// are taken first. Any thread may submit; mutex_ guards everything below it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace drelix::serve {

struct WorkerPoolLimits {
  std::size_t base_threads = 1;
  std::size_t max_threads = 1;
  std::size_t max_queued = 1;  // waiting jobs of each class
  std::chrono::milliseconds idle_timeout{3000};
  std::size_t reserved_threads = 0;  // kept from ordinary jobs for light ones
};

enum class JobClass : std::uint8_t { Ordinary, Light };

class HttpWorkerPool {
 public:
  // std::invalid_argument unless 1 <= base_threads <= max_threads and
  // reserved_threads < max_threads.
  explicit HttpWorkerPool(const WorkerPoolLimits& limits);
  ~HttpWorkerPool();
  HttpWorkerPool(const HttpWorkerPool&) = delete;
  HttpWorkerPool& operator=(const HttpWorkerPool&) = delete;

  // Hands the job to an idle thread, a new thread (below the maximum) or
  // its queue; false (the job dropped unrun) when none has room or after
  // shutdown.
  bool try_submit(std::function<void()> job, JobClass job_class = JobClass::Ordinary);
  // Runs the queued jobs, then joins every thread. Idempotent.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void run(bool above_base);
  // Requires mutex_: the queued jobs a thread could start now, and whether
  // one can.
  std::size_t startable_jobs() const;
  // Ordinary jobs that may run at once (all threads once shutting down).
  std::size_t ordinary_cap() const;
  // Joins the threads above the base that ended idle. Requires mutex_.
  void reap_finished();

  const WorkerPoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> light_jobs_;
  std::size_t running_ordinary_ = 0;
  std::size_t threads_alive_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;       // joined when reaped or at shutdown
  std::vector<std::thread::id> finished_;  // ended idle, not yet reaped
};

}  // namespace drelix::serve
