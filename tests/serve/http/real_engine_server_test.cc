// The HTTP server over the real engine and the tiny model: answers survive a
// stop that comes while they are being generated, and a client that only
// half-closes its connection after its request still gets its answer.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "serve/generation_service.h"
#include "serve/http/http_server.h"
#include "serve/http/raw_connection.h"
#include "serve/serve_options.h"
#include "support/temp_dir.h"
#include "support/test_model_cache.h"

namespace drelix::serve {
namespace {

using nlohmann::json;
using raw_http::Connection;
using namespace std::chrono_literals;

class RealServer {
 public:
  RealServer() {
    const std::string model = drelix::testing::cached_test_model(tools::TestModelOptions{}).string();
    std::vector<std::string> args = {"drelix-serve",
                                     model,
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     "1",
                                     "--max-context",
                                     "512",
                                     "--max-concurrency",
                                     "1",
                                     "--max-pending-requests",
                                     "8",
                                     "--no-cuda-graph"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    options = parse_serve_options(static_cast<int>(argv.size()), argv.data());
    options.port = 0;
    options.request_log_path = (dir.path() / "requests.jsonl").string();
    options.log_stats_interval_ms = 0;
    logger = std::make_shared<spdlog::logger>("real-engine-test",
                                              std::make_shared<spdlog::sinks::ostream_sink_mt>(console));
    server = std::make_unique<HttpServer>(options, logger);
    if (!server->bind()) throw std::runtime_error("bind failed");
    service = std::make_unique<GenerationService>(options, StartupObserver{});
    server->attach(*service);
    thread_ = std::thread([this] { clean_stop_ = server->listen(); });
  }
  ~RealServer() { stop(); }

  // Returns once the accept loop has ended and the workers are joined.
  bool stop() {
    if (thread_.joinable()) {
      server->stop();
      thread_.join();
    }
    return clean_stop_;
  }

  std::vector<json> records(const std::string& event) const {
    std::vector<json> out;
    std::ifstream in(options.request_log_path);
    for (std::string line; std::getline(in, line);) {
      json record = json::parse(line);
      if (record["event"] == event) out.push_back(std::move(record));
    }
    return out;
  }

  int port() const { return server->bound_port(); }

  drelix::testing::TempDir dir;
  ServeOptions options;
  std::ostringstream console;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<GenerationService> service;

 private:
  std::thread thread_;
  bool clean_stop_ = false;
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
    clients.back()->send(chat_request(server.server->public_model_id(), false, i == 0 ? 160 : 16));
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
    buffered.send(chat_request(server.server->public_model_id(), false, 8));
    buffered.half_close();
    const auto [status, body] = final_response(buffered);
    EXPECT_EQ(status, 200) << body;
    EXPECT_GT(json::parse(body)["usage"]["completion_tokens"].get<int>(), 0);
  }
  {
    Connection streamed(server.port());
    streamed.send(chat_request(server.server->public_model_id(), true, 8, "Connection: close\r\n"));
    streamed.half_close();
    const std::string text = streamed.read_to_end();
    EXPECT_NE(text.find("200 OK"), std::string::npos) << text;
    EXPECT_NE(text.find("data: [DONE]"), std::string::npos) << text;
  }
  EXPECT_TRUE(server.stop());
  EXPECT_EQ(server.records("request_done").size(), 2u);
  EXPECT_TRUE(server.records("request_error").empty()) << server.console.str();
}

}  // namespace
}  // namespace drelix::serve
