#include "serve/http/http_worker_pool.h"

#include <stdexcept>
#include <utility>

namespace drelix::serve {

HttpWorkerPool::HttpWorkerPool(std::size_t threads, std::size_t max_queued) : max_queued_(max_queued) {
  if (threads == 0 || max_queued == 0) throw std::invalid_argument("HTTP worker pool sizes must be positive");
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

HttpWorkerPool::~HttpWorkerPool() { shutdown(); }

void HttpWorkerPool::enqueue(std::function<void()> job) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    room_ready_.wait(lock, [this] { return shutdown_ || jobs_.size() < max_queued_; });
    if (!shutdown_) {
      jobs_.push_back(std::move(job));
      work_ready_.notify_one();
      return;
    }
  }
  job();
}

void HttpWorkerPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
  }
  work_ready_.notify_all();
  room_ready_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void HttpWorkerPool::run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    room_ready_.notify_one();
    job();
  }
}

}  // namespace drelix::serve
