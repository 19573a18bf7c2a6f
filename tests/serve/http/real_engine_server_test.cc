// The HTTP server over the real engine and the tiny model: answers survive a
// stop that comes while they are being generated, and a client that only
// half-closes its connection after its request still gets its answer.
#include "serve/http/real_engine_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "serve/http/raw_connection.h"

namespace drelix::serve {
namespace {
namespace real_engine_server_test {

using nlohmann::json;
using raw_http::Connection;
using namespace std::chrono_literals;

// One generation at a time, so that several requests are in flight at once.
class RealServer : public RealEngineServer {
 public:
  RealServer()
      : RealEngineServer(tools::TestModelOptions{}, [](ServeOptions& o) {
          o.max_context = 512;
          o.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, 512, 0};
          o.max_concurrency = 1;
          o.max_pending_requests = 8;
        }) {}
};

std::string chat_request(const std::string& model, bool stream, int max_tokens,
                         const std::string& extra_headers = "") {
  const std::string body = json{{"model", model},
                                {"stream", stream},
                                {"max_tokens", max_tokens},
                                {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}
                               .dump();
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The final answer, past any interim "100 Continue".
std::pair<int, std::string> final_response(Connection& connection) {
  auto answer = connection.response();
  while (answer.first == 100) answer = connection.response();
  return answer;
}

// Every buffered answer whose generation was admitted before the stop is
// written whole before the workers stop, and is then recorded as done.
TEST(RealEngineServer, AStopDuringGenerationsStillWritesEveryAnswerWhole) {
  RealServer server;
  constexpr int kClients = 5;
  std::vector<std::unique_ptr<Connection>> clients;
  // One generation runs at a time, the first a long one: stop once all are
  // admitted, while every one is still to finish.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Connection>(server.port()));
    clients.back()->send(chat_request(server.model_id(), false, i == 0 ? 160 : 16));
  }
  const auto sent = std::chrono::steady_clock::now();
  while (server.service->active_requests() < kClients && std::chrono::steady_clock::now() - sent < 20s)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server.service->active_requests(), static_cast<std::uint64_t>(kClients));
  EXPECT_TRUE(server.stop());
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const auto [status, body] = clients[static_cast<std::size_t>(i)]->response();
    ASSERT_EQ(status, 200);
    const json answer = json::parse(body);
    EXPECT_GT(answer["usage"]["completion_tokens"].get<int>(), 0);
  }
  EXPECT_EQ(server.records("request_done").size(), static_cast<std::size_t>(kClients));
  EXPECT_TRUE(server.records("request_error").empty());
}

// HTTP/1.1 allows a client to end its sending half once the request is out;
// it still reads its answer, buffered or streamed.
TEST(RealEngineServer, AClientThatHalfClosesAfterItsRequestGetsItsAnswer) {
  RealServer server;
  {
    Connection buffered(server.port());
    buffered.send(chat_request(server.model_id(), false, 8));
    buffered.half_close();
    const auto [status, body] = final_response(buffered);
    EXPECT_EQ(status, 200) << body;
    EXPECT_GT(json::parse(body)["usage"]["completion_tokens"].get<int>(), 0);
  }
  {
    Connection streamed(server.port());
    streamed.send(chat_request(server.model_id(), true, 8, "Connection: close\r\n"));
    streamed.half_close();
    const std::string text = streamed.read_to_end();
    EXPECT_NE(text.find("200 OK"), std::string::npos) << text;
    EXPECT_NE(text.find("data: [DONE]"), std::string::npos) << text;
  }
  EXPECT_TRUE(server.stop());
  EXPECT_EQ(server.records("request_done").size(), 2u);
  EXPECT_TRUE(server.records("request_error").empty()) << server.console.str();
}

}  // namespace real_engine_server_test
}  // namespace
}  // namespace drelix::serve
