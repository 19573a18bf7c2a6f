#pragma once
// HostWorkerPool: a fixed set of host threads draining a bounded FIFO of
// tasks. The media preprocessing cache owns one and runs CPU-heavy image and
// video preparation on it; request threads submit and wait on futures.
// Submitters facing a full queue wait in 10 ms slices and re-run their own
// check (cancellation, deadline) between slices, so a cancelled request never
// blocks on a busy pool.
//
// Thread-safety: every member function is thread-safe. One mutex (`mutex_`)
// guards the queue, the running count and the stop flag; tasks run without it.
// The pool must not be destroyed from one of its own tasks.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace drelix {

class HostWorkerPool {
 public:
  struct Statistics {
    std::uint32_t worker_count = 0;
    std::uint64_t queued = 0;
    std::uint64_t running = 0;
  };

  // Starts `worker_count` threads. Throws std::invalid_argument for a zero
  // count or capacity, and the thread library's std::system_error when a
  // thread cannot start (after joining the ones already started).
  HostWorkerPool(std::uint32_t worker_count, std::uint64_t queue_capacity);
  // Stops accepting work, runs every task still queued and joins the workers.
  // Destroying the pool from one of its own workers is a programming error
  // that is reported on standard error and aborts (it could never finish).
  ~HostWorkerPool();
  HostWorkerPool(const HostWorkerPool&) = delete;
  HostWorkerPool& operator=(const HostWorkerPool&) = delete;

  // Queues `fn` and returns the future of its result; the task's exceptions
  // travel in the future. `check` (may be empty) is called before every
  // attempt to queue; what it throws reaches the caller and nothing is queued.
  // Throws std::runtime_error "host worker pool is stopping" once destruction
  // has begun.
  template <typename Fn>
  auto submit(Fn&& fn, const std::function<void()>& check = {})
      -> std::future<std::invoke_result_t<std::decay_t<Fn>>> {
    using Result = std::invoke_result_t<std::decay_t<Fn>>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Fn>(fn));
    std::future<Result> future = task->get_future();
    submit_task([task] { (*task)(); }, check);
    return future;
  }

  // The untyped form: `task` must not be empty and must not throw.
  void submit_task(std::function<void()> task, const std::function<void()>& check);

  Statistics statistics() const;
  std::uint32_t worker_count() const { return worker_count_; }
  std::uint64_t queue_capacity() const { return queue_capacity_; }

 private:
  void worker_loop();
  void stop_and_join();

  const std::uint32_t worker_count_;
  const std::uint64_t queue_capacity_;
  mutable std::mutex mutex_;
  std::condition_variable work_available_;
  std::condition_variable not_full_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::uint64_t running_ = 0;                // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> workers_;         // written only by the constructor
};

std::shared_ptr<HostWorkerPool> make_host_worker_pool(std::uint32_t worker_count,
                                                      std::uint64_t queue_capacity);

}  // namespace drelix
