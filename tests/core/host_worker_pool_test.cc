#include "core/host_worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace drelix {
namespace {

using namespace std::chrono_literals;

// A latch the test opens to let a blocking task finish.
struct Gate {
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  void open() { open_promise.set_value(); }
};

TEST(HostWorkerPool, RejectsBadArguments) {
  EXPECT_THROW(
      {
        try {
          HostWorkerPool(0, 1);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "host worker count must be nonzero");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_THROW(
      {
        try {
          HostWorkerPool(1, 0);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "host worker queue capacity must be nonzero");
          throw;
        }
      },
      std::invalid_argument);
  HostWorkerPool pool(1, 1);
  try {
    pool.submit_task({}, {});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "host worker task must not be empty");
  }
}

TEST(HostWorkerPool, ResultsAndExceptionsTravelInFutures) {
  auto pool = make_host_worker_pool(2, 4);
  auto value = pool->submit([] { return 42; });
  auto failure = pool->submit([]() -> int { throw std::out_of_range("task failed"); });
  EXPECT_EQ(value.get(), 42);
  EXPECT_THROW(failure.get(), std::out_of_range);
}

TEST(HostWorkerPool, BackPressureReChecksCancellationBetweenSlices) {
  HostWorkerPool pool(1, 1);
  Gate gate;
  std::atomic<bool> started{false};
  auto first = pool.submit([&] {
    started = true;
    gate.opened.wait();
  });
  while (!started) std::this_thread::yield();
  auto second = pool.submit([] {});  // queued behind the running task
  auto stats = pool.statistics();
  EXPECT_EQ(stats.worker_count, 1u);
  EXPECT_EQ(stats.running, 1u);
  EXPECT_EQ(stats.queued, 1u);

  // The third submitter waits for room; once its check throws it gives up
  // within about one 10 ms slice, and nothing was queued.
  std::atomic<int> checks{0};
  std::atomic<bool> cancelled{false};
  auto third = std::async(std::launch::async, [&] {
    pool.submit([] {}, [&] {
      ++checks;
      if (cancelled) throw std::runtime_error("request cancelled");
    });
  });
  // The submitter re-runs its check after each 10 ms slice.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (checks.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(checks.load(), 3);
  EXPECT_EQ(pool.statistics().queued, 1u);
  const int checks_before_cancel = checks.load();
  cancelled = true;
  EXPECT_THROW(third.get(), std::runtime_error);
  // It gave up at the first check that saw the cancellation (one more may
  // have been running as it was set), not once room came.
  EXPECT_LE(checks.load() - checks_before_cancel, 2);
  EXPECT_EQ(pool.statistics().queued, 1u);

  gate.open();
  first.get();
  second.get();
}

TEST(HostWorkerPool, QueuedSubmitterProceedsWhenWorkerTakesTask) {
  HostWorkerPool pool(1, 1);
  Gate gate;
  auto first = pool.submit([&] { gate.opened.wait(); });
  auto second = pool.submit([] { return 2; });
  auto third = std::async(std::launch::async, [&] { return pool.submit([] { return 3; }); });
  EXPECT_EQ(third.wait_for(30ms), std::future_status::timeout);
  gate.open();
  EXPECT_EQ(second.get(), 2);
  EXPECT_EQ(third.get().get(), 3);
}

TEST(HostWorkerPool, DestructorRunsQueuedTasksAndRefusesLateSubmissions) {
  std::atomic<int> ran{0};
  std::atomic<int> accepted{0};
  std::promise<std::string> late_submit;
  {
    Gate gate;  // outlives the pool, whose destructor still runs the task waiting on it
    auto pool = make_host_worker_pool(1, 8);
    // The first task keeps submitting until the destructor has set stopping;
    // the submissions accepted before that still run.
    HostWorkerPool* raw = pool.get();
    pool->submit([&, raw] {
      gate.opened.wait();
      for (;;) {
        try {
          raw->submit([&] { ++ran; });
          ++accepted;
          std::this_thread::sleep_for(1ms);
        } catch (const std::runtime_error& e) {
          late_submit.set_value(e.what());
          break;
        }
      }
      ++ran;
    });
    for (int i = 0; i < 5; ++i) pool->submit([&] { ++ran; });
    gate.open();
  }  // destructor: stop, drain, join
  EXPECT_EQ(ran.load(), 6 + accepted.load());
  EXPECT_EQ(late_submit.get_future().get(), "host worker pool is stopping");
}

TEST(HostWorkerPoolDeathTest, DestroyedFromOwnWorkerFailsClearly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto pool = make_host_worker_pool(1, 1);
        HostWorkerPool* raw = pool.get();
        raw->submit([p = std::move(pool)]() mutable { p.reset(); });
        std::this_thread::sleep_for(1s);
      },
      "destroyed from one of its own workers");
}

}  // namespace
}  // namespace drelix
