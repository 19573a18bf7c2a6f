// The fixed worker pool of the HTTP server: a set number of threads and a
// bounded queue of accepted connections. This HTTP library's task queue
// cannot refuse a connection (the job owns the socket and must run to close
// it), so a full queue makes the accept loop wait for room instead; further
// clients wait in the kernel's listen backlog. Any thread may enqueue;
// mutex_ guards jobs_ and shutdown_.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace drelix::serve {

class HttpWorkerPool final : public httplib::TaskQueue {
 public:
  // threads >= 1; max_queued >= 1.
  HttpWorkerPool(std::size_t threads, std::size_t max_queued);
  ~HttpWorkerPool() override;

  // Blocks while max_queued jobs are waiting. After shutdown the job runs on
  // the caller so that its connection is still closed.
  void enqueue(std::function<void()> job) override;
  // Runs the queued jobs, then joins the threads. Idempotent.
  void shutdown() override;

  std::size_t thread_count() const { return threads_.size(); }

 private:
  void run();

  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable room_ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool shutdown_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace drelix::serve
