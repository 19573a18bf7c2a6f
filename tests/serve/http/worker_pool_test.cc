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

TEST(HttpWorkerPool, AFullQueueHoldsTheAcceptingThread) {
  HttpWorkerPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  pool.enqueue([released, &finished] {
    released.wait();
    ++finished;
  });
  pool.enqueue([&finished] { ++finished; });  // waits in the queue
  std::atomic<bool> third_accepted{false};
  std::thread accept([&] {
    pool.enqueue([&finished] { ++finished; });
    third_accepted = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_accepted);
  release.set_value();
  accept.join();
  pool.shutdown();
  EXPECT_EQ(finished, 3);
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
  do {
    server.stop();
    std::this_thread::sleep_for(5ms);
  } while (client.Get("/json"));
  loop.join();
}

}  // namespace
}  // namespace drelix::serve
