// The generation routes of a real HttpServer over the real engine and the
// tiny test model: long stored-response conversations keep working turn
// after turn, and the host device runtime's call log stays at its capacity.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "device/host_control.h"
#include "serve/http/real_engine_server.h"

namespace drelix::serve {
namespace {

using nlohmann::json;

class RealServer : public RealEngineServer {
 public:
  RealServer()
      : RealEngineServer(q8_model(),
                         [](ServeOptions& o) {
                           o.model_id = "m";
                           o.max_context = 2048;
                           o.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, 2048, 0};
                         }),
        client("127.0.0.1", port()) {
    client.set_read_timeout(60, 0);
  }

  httplib::Result post(const std::string& path, const json& body) {
    return client.Post(path.c_str(), body.dump(), "application/json");
  }

  httplib::Client client;

 private:
  static tools::TestModelOptions q8_model() {
    tools::TestModelOptions model;
    model.matrix_format = QType::Q8_G32_FP16;
    return model;
  }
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
