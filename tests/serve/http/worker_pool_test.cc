/*
 * Drives a worker pool through its limits by parking jobs on a shared future, so the number of
 * busy threads is known when a submission is judged. The jobs hold the test's counters by
 * reference, and the counts after shutdown show that accepted jobs have run by the time it
 * returns. The last test sends one JSON answer through a real loopback server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "serve/http/http_transport.h"
#include "serve/http/http_worker_pool.h"

namespace drelix::serve {
namespace {

using namespace std::chrono_literals;

TEST(HttpWorkerPool, GrowsToItsMaximumQueuesToItsBoundAndRefusesBeyond) {
  // Base 1, maximum 2, queue 1, idle time 50 ms: two blocked jobs take both threads, the third
  // fills the queue and the fourth finds no room.
  HttpWorkerPool pool(WorkerPoolLimits{1, 2, 1, 50ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  const auto blocked = [released, &finished] {
    released.wait();
    ++finished;
  };
  EXPECT_TRUE(pool.try_submit(blocked));  // the base thread
  EXPECT_TRUE(pool.try_submit(blocked));  // a thread above the base
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_TRUE(pool.try_submit(blocked));   // waits in the queue
  EXPECT_FALSE(pool.try_submit(blocked));  // refused at once, never run
  release.set_value();
  while (finished < 3) std::this_thread::sleep_for(1ms);
  // The thread above the base ends after its idle time.
  for (int i = 0; i < 200 && pool.thread_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 1u);
  // A pool that has shrunk still accepts work. This job makes the count 3 + 1 = 4, which is read
  // only after shutdown.
  EXPECT_TRUE(pool.try_submit([&finished] { ++finished; }));
  pool.shutdown();
  EXPECT_EQ(finished, 4);
  EXPECT_FALSE(pool.try_submit([] {}));
}

TEST(HttpWorkerPool, AReservedThreadServesLightJobsWhileOrdinaryOnesWait) {
  // The fifth value keeps one of the two threads for light jobs, so ordinary jobs can occupy just
  // one.
  HttpWorkerPool pool(WorkerPoolLimits{2, 2, 1, 50ms, 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ordinary{0};
  const auto blocked = [released, &ordinary] {
    released.wait();
    ++ordinary;
  };
  EXPECT_TRUE(pool.try_submit(blocked));   // runs
  EXPECT_TRUE(pool.try_submit(blocked));   // waits: the other thread is kept
  EXPECT_FALSE(pool.try_submit(blocked));  // its queue is full
  for (int i = 0; i < 3; ++i) {
    std::promise<void> ran;
    EXPECT_TRUE(pool.try_submit([&ran] { ran.set_value(); }, JobClass::Light));
    // Waiting here keeps the promise alive while the job uses it, and frees the reserved thread
    // for the next round.
    EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  }
  EXPECT_EQ(ordinary, 0);
  release.set_value();
  pool.shutdown();
  EXPECT_EQ(ordinary, 2);
  // Reserving the only thread would leave none for ordinary jobs, so the constructor refuses these
  // limits.
  EXPECT_THROW(HttpWorkerPool(WorkerPoolLimits{1, 1, 1, 50ms, 1}), std::invalid_argument);
}

TEST(HttpTransport, JsonAnswerGoesOverTheWire) {
  httplib::Server server;
  server.Get("/json", [](const httplib::Request&, httplib::Response& response) {
    set_json_response(response, std::string(100000, 'x'), nullptr);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread loop([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  auto result = client.Get("/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body.size(), 100000u);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  // Stopping is repeated until a request fails, so the join starts only once the server no longer
  // answers.
  do {
    server.stop();
    std::this_thread::sleep_for(5ms);
  } while (client.Get("/json"));
  loop.join();
}

}  // namespace
}  // namespace drelix::serve
