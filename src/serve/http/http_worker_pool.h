// The worker pool of the HTTP server: between a base and a maximum number of
// threads and a bounded queue of jobs (requests ready to be served). A job
// that finds every thread busy and the queue full is refused, never waited
// for; threads above the base end after an idle time-out. Any thread may
// submit; mutex_ guards everything below it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace drelix::serve {

struct WorkerPoolLimits {
  std::size_t base_threads = 1;
  std::size_t max_threads = 1;
  std::size_t max_queued = 1;
  std::chrono::milliseconds idle_timeout{3000};
};

class HttpWorkerPool {
 public:
  // std::invalid_argument unless 1 <= base_threads <= max_threads.
  explicit HttpWorkerPool(const WorkerPoolLimits& limits);
  ~HttpWorkerPool();
  HttpWorkerPool(const HttpWorkerPool&) = delete;
  HttpWorkerPool& operator=(const HttpWorkerPool&) = delete;

  // Hands the job to an idle thread, a new thread (below the maximum) or
  // the queue; false (the job dropped unrun) when none has room or after
  // shutdown.
  bool try_submit(std::function<void()> job);
  // Runs the queued jobs, then joins every thread. Idempotent.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void run(bool above_base);
  // Joins the threads above the base that ended idle. Requires mutex_.
  void reap_finished();

  const WorkerPoolLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_alive_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;       // joined when reaped or at shutdown
  std::vector<std::thread::id> finished_;  // ended idle, not yet reaped
};

}  // namespace drelix::serve
