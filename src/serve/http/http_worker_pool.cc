#include "serve/http/http_worker_pool.h"

#include <stdexcept>
#include <utility>

namespace drelix::serve {

HttpWorkerPool::HttpWorkerPool(const WorkerPoolLimits& limits) : limits_(limits) {
  if (limits.base_threads == 0 || limits.max_threads < limits.base_threads)
    throw std::invalid_argument("HTTP worker pool sizes must satisfy 1 <= base <= maximum");
  std::unique_lock<std::mutex> lock(mutex_);
  threads_.reserve(limits.max_threads);
  try {
    for (std::size_t i = 0; i < limits.base_threads; ++i) {
      threads_.emplace_back([this] { run(false); });
      ++threads_alive_;
      ++idle_;
    }
  } catch (...) {
    lock.unlock();
    shutdown();
    throw;
  }
}

HttpWorkerPool::~HttpWorkerPool() { shutdown(); }

bool HttpWorkerPool::try_submit(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutdown_) return false;
  reap_finished();
  // Each idle thread takes one queued job; beyond those, jobs wait.
  if (jobs_.size() < idle_) {
    jobs_.push_back(std::move(job));
    work_ready_.notify_one();
    return true;
  }
  if (threads_alive_ < limits_.max_threads) {
    jobs_.push_back(std::move(job));
    threads_.emplace_back([this] { run(true); });
    ++threads_alive_;
    ++idle_;
    return true;
  }
  if (jobs_.size() - idle_ >= limits_.max_queued) return false;
  jobs_.push_back(std::move(job));
  work_ready_.notify_one();
  return true;
}

void HttpWorkerPool::reap_finished() {
  for (const std::thread::id id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() != id) continue;
      it->join();  // the thread has left the pool's code; it only returns
      threads_.erase(it);
      break;
    }
  }
  finished_.clear();
}

void HttpWorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    threads.swap(threads_);
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t HttpWorkerPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_alive_;
}

void HttpWorkerPool::run(bool above_base) {
  // A thread counts as idle from its creation until it takes a job, so that
  // a job submitted before the thread first waits is not given a new thread.
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    const auto ready = [this] { return shutdown_ || !jobs_.empty(); };
    bool woke = true;
    if (above_base) {
      woke = work_ready_.wait_for(lock, limits_.idle_timeout, ready);
    } else {
      work_ready_.wait(lock, ready);
    }
    --idle_;
    if (!woke || jobs_.empty()) {
      // Idle too long above the base, or shut down with nothing queued.
      --threads_alive_;
      if (above_base && !shutdown_) finished_.push_back(std::this_thread::get_id());
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace drelix::serve
