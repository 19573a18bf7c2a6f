// The generation routes of a real HttpServer over the real engine and the
// tiny test model: long stored-response conversations keep working turn
// after turn, and the host device runtime's call log stays at its capacity.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "device/host_control.h"
#include "serve/generation_service.h"
#include "serve/http/http_server.h"
#include "support/temp_dir.h"
#include "support/test_model_cache.h"

namespace drelix::serve {
namespace {

using nlohmann::json;

// drelix-serve's server and service in this process, on 127.0.0.1.
class RealServer {
 public:
  RealServer() {
    tools::TestModelOptions model;
    model.matrix_format = QType::Q8_G32_FP16;
    options.artifact_path = testing::cached_test_model(model).string();
    options.host = "127.0.0.1";
    options.port = 0;
    options.request_log_path = (dir.path() / "requests.jsonl").string();
    options.log_stats_interval_ms = 0;
    options.model_id = "m";
    options.max_context = 2048;
    options.kv_capacity.tokens = 2048;
    options.cuda_graphs = false;
    service = std::make_unique<GenerationService>(options, StartupObserver{});
    logger = std::make_shared<spdlog::logger>("real-engine",
                                              std::make_shared<spdlog::sinks::ostream_sink_mt>(console));
    server = std::make_unique<HttpServer>(options, logger);
    if (!server->bind()) throw std::runtime_error("bind failed");
    server->attach(*service);
    thread_ = std::thread([this] { server->listen(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server->bound_port());
    client->set_read_timeout(60, 0);
  }
  ~RealServer() {
    server->stop();
    thread_.join();
  }

  httplib::Result post(const std::string& path, const json& body) {
    return client->Post(path.c_str(), body.dump(), "application/json");
  }

  testing::TempDir dir;
  ServeOptions options;
  std::ostringstream console;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<GenerationService> service;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<httplib::Client> client;

 private:
  std::thread thread_;
};

// The response object of a stream's last event that carries one.
json last_response_of(const std::string& stream) {
  json last;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data: ", 0) != 0) continue;
    const json event = json::parse(line.substr(6));
    if (event.contains("response")) last = event["response"];
  }
  return last;
}

TEST(RealEngineServer, AStoredResponseChainOfTwentyTurnsAnswersEveryTurn) {
  // Each stored turn keeps its breakpoints (the request-level one at its
  // end, and a client breakpoint on every third turn); the chain replays
  // them all, and no turn may carry more markers than the frontend accepts.
  // Buffered and streamed turns alternate.
  RealServer s;
  std::string previous;
  for (int turn = 0; turn < 20; ++turn) {
    SCOPED_TRACE(turn);
    const bool stream = turn % 2 == 1;
    json part = {{"type", "input_text"}, {"text", "turn " + std::to_string(turn)}};
    if (turn % 3 == 0) part["prompt_cache_breakpoint"] = {{"mode", "explicit"}};
    json body = {{"model", "m"},
                 {"input", json::array({{{"role", "user"}, {"content", json::array({part})}}})},
                 {"max_output_tokens", 2},
                 {"reasoning", {{"effort", "none"}}},
                 {"stream", stream}};
    if (!previous.empty()) body["previous_response_id"] = previous;
    const auto reply = s.post("/v1/responses", body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const json response = stream ? last_response_of(reply->body) : json::parse(reply->body);
    ASSERT_TRUE(response["status"] == "completed" || response["status"] == "incomplete") << reply->body;
    EXPECT_EQ(response["previous_response_id"], previous.empty() ? json(nullptr) : json(previous));
    previous = response["id"];
  }
  // On the host backend every device call is logged; a turn makes a few
  // hundred, so the chain has filled the log, which stays at its capacity.
  const std::size_t logged = host::call_log().size();
  EXPECT_GE(logged, host::kCallLogCapacity / 2);
  EXPECT_LE(logged, host::kCallLogCapacity);
}

}  // namespace
}  // namespace drelix::serve
