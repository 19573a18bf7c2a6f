#include "serve/http/http_worker_pool.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace drelix::serve {

HttpWorkerPool::HttpWorkerPool(const WorkerPoolLimits& limits) : limits_(limits) {
  if (limits.base_threads == 0 || limits.max_threads < limits.base_threads)
    throw std::invalid_argument("HTTP worker pool sizes must satisfy 1 <= base <= maximum");
  if (limits.reserved_threads >= limits.max_threads)
    throw std::invalid_argument("HTTP worker pool must leave ordinary jobs a thread");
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

std::size_t HttpWorkerPool::ordinary_cap() const {
  return shutdown_ ? limits_.max_threads : limits_.max_threads - limits_.reserved_threads;
}

std::size_t HttpWorkerPool::startable_jobs() const {
  const std::size_t free_slots = ordinary_cap() - std::min(ordinary_cap(), running_ordinary_);
  return light_jobs_.size() + std::min(jobs_.size(), free_slots);
}

bool HttpWorkerPool::try_submit(std::function<void()> job, JobClass job_class) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutdown_) return false;
  reap_finished();
  if (job_class == JobClass::Light) {
    // Light jobs beyond the idle threads wait, up to the queue bound.
    if (light_jobs_.size() >= idle_ + limits_.max_queued) return false;
    light_jobs_.push_back(std::move(job));
  } else {
    // Ordinary jobs beyond the ones that may start wait, up to the bound.
    const std::size_t free_slots = ordinary_cap() - std::min(ordinary_cap(), running_ordinary_);
    if (jobs_.size() >= free_slots + limits_.max_queued) return false;
    jobs_.push_back(std::move(job));
  }
  // Each idle thread takes one startable job; beyond those, a new thread
  // while below the maximum.
  if (startable_jobs() > idle_ && threads_alive_ < limits_.max_threads) {
    threads_.emplace_back([this] { run(true); });
    ++threads_alive_;
    ++idle_;
    return true;
  }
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
    const auto ready = [this] {
      return startable_jobs() != 0 || (shutdown_ && jobs_.empty() && light_jobs_.empty());
    };
    bool woke = true;
    if (above_base) {
      woke = work_ready_.wait_for(lock, limits_.idle_timeout, ready);
    } else {
      work_ready_.wait(lock, ready);
    }
    --idle_;
    if (!woke || startable_jobs() == 0) {
      // Idle too long above the base, or shut down with nothing queued.
      --threads_alive_;
      if (above_base && !shutdown_) finished_.push_back(std::this_thread::get_id());
      return;
    }
    const bool light = !light_jobs_.empty();
    std::deque<std::function<void()>>& queue = light ? light_jobs_ : jobs_;
    std::function<void()> job = std::move(queue.front());
    queue.pop_front();
    if (!light) ++running_ordinary_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    if (!light) --running_ordinary_;
    ++idle_;
  }
}

}  // namespace drelix::serve
