/*
 * Runs queued closures on a fixed set of threads, first in, first out. submit_task appends under
 * the mutex and wakes a worker; worker_loop pops, runs the closure unlocked and wakes one blocked
 * submitter. Shutdown sets the stop flag under the same mutex, wakes both sides and joins, and
 * workers leave only once the queue is empty, so work already queued still runs.
 */
#include "core/host_worker_pool.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace drelix {

namespace {
constexpr auto kSubmitSlice = std::chrono::milliseconds(10);
}  // namespace

HostWorkerPool::HostWorkerPool(std::uint32_t worker_count, std::uint64_t queue_capacity)
    : worker_count_(worker_count), queue_capacity_(queue_capacity) {
  if (worker_count == 0) throw std::invalid_argument("host worker count must be nonzero");
  if (queue_capacity == 0) {
    throw std::invalid_argument("host worker queue capacity must be nonzero");
  }
  workers_.reserve(worker_count);
  try {
    for (std::uint32_t i = 0; i < worker_count; ++i) {
      workers_.emplace_back([this] { worker_loop(); });
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // calls std::terminate, so threads already started are joined here.
    stop_and_join();
    throw;
  }
}

HostWorkerPool::~HostWorkerPool() {
  const std::thread::id self = std::this_thread::get_id();
  for (const std::thread& worker : workers_) {
    if (worker.get_id() == self) {
      std::fputs("host worker pool destroyed from one of its own workers\n", stderr);
      std::abort();
    }
  }
  stop_and_join();
}

void HostWorkerPool::stop_and_join() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_available_.notify_all();
  not_full_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void HostWorkerPool::submit_task(std::function<void()> task, const std::function<void()>& check) {
  if (!task) throw std::invalid_argument("host worker task must not be empty");
  for (;;) {
    // The slice is measured from before the check, so the check's own time counts: after a 4 ms
    // check the wait lasts at most about 6 ms.
    const auto pass_start = std::chrono::steady_clock::now();
    if (check) check();
    std::unique_lock lock(mutex_);
    if (stopping_) throw std::runtime_error("host worker pool is stopping");
    if (queue_.size() < queue_capacity_) {
      queue_.push_back(std::move(task));
      lock.unlock();
      work_available_.notify_one();
      return;
    }
    not_full_.wait_until(lock, pass_start + kSubmitSlice);
  }
}

HostWorkerPool::Statistics HostWorkerPool::statistics() const {
  std::lock_guard lock(mutex_);
  return Statistics{worker_count_, queue_.size(), running_};
}

void HostWorkerPool::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      work_available_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted in the same critical section as the pop, so statistics() never misses a task
      // between queue and execution.
      ++running_;
    }
    not_full_.notify_one();
    task();
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
  }
}

std::shared_ptr<HostWorkerPool> make_host_worker_pool(std::uint32_t worker_count,
                                                      std::uint64_t queue_capacity) {
  return std::make_shared<HostWorkerPool>(worker_count, queue_capacity);
}

}  // namespace drelix
