// The generation routes of a real HttpServer over a scripted engine: Chat
// Completions, Messages and Responses, buffered and streamed, their failures
// before and after the stream began, and the request records they leave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "gen_harness.h"
#include "serve/http/raw_connection.h"

namespace drelix::serve {
namespace {
namespace http_generation_test {

using namespace gen_test;
using nlohmann::json;

json chat_body(bool stream, const std::string& model = "Qwen3.5-Test") {
  return json{{"model", model},
              {"stream", stream},
              {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

json messages_body(bool stream, const std::string& model = "claude-anything") {
  return json{{"model", model},
              {"max_tokens", 64},
              {"stream", stream},
              {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
}

json responses_body(bool stream, bool store = true) {
  return json{{"model", "Qwen3.5-Test"}, {"input", "hi"}, {"stream", stream}, {"store", store}};
}

// The frames of an SSE body, without heartbeats.
std::vector<std::string> frames_of(const std::string& body) {
  std::vector<std::string> frames;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find("\n\n", start);
    const std::string frame = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!frame.empty() && frame[0] != ':') frames.push_back(frame);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return frames;
}

// The "event: " names of an SSE body in order.
std::vector<std::string> event_names(const std::string& body) {
  std::vector<std::string> names;
  for (const std::string& frame : frames_of(body)) {
    if (frame.rfind("event: ", 0) == 0) names.push_back(frame.substr(7, frame.find('\n') - 7));
  }
  return names;
}

json data_of(const std::string& frame) { return json::parse(frame.substr(frame.find("data: ") + 6)); }

std::size_t count(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

TEST(ChatCompletionsRoute, BufferedAndStreamedAnswersEndTheirRequestOnce) {
  ServerHarness h;
  h.scripted->push_reply(hello_reply());
  auto buffered = h.post("/v1/chat/completions", chat_body(false));
  ASSERT_TRUE(buffered);
  ASSERT_EQ(buffered->status, 200) << buffered->body;
  const json body = json::parse(buffered->body);
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "Qwen3.5-Test");
  EXPECT_EQ(body["choices"][0]["message"]["content"], "Hello world");

  h.scripted->push_reply(hello_reply());
  auto streamed = h.post("/v1/chat/completions", chat_body(true));
  ASSERT_TRUE(streamed);
  ASSERT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream");
  const std::vector<std::string> frames = frames_of(streamed->body);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(data_of(frames.front())["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(frames.back(), "data: [DONE]");
  std::string content;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    const json chunk = data_of(frames[i]);
    if (!chunk["choices"].empty() && chunk["choices"][0]["delta"].contains("content")) {
      content += chunk["choices"][0]["delta"]["content"].get<std::string>();
    }
  }
  EXPECT_EQ(content, "Hello world");

  h.stop();
  EXPECT_EQ(h.records("request_start").size(), 2u);
  EXPECT_EQ(h.records("request_done").size(), 2u);
  EXPECT_EQ(h.records("request_error").size(), 0u);
  EXPECT_EQ(h.service->active_requests(), 0u);
}

TEST(ChatCompletionsRoute, RefusalsBeforePreparationLeaveNoRecord) {
  ServerHarness h;
  auto not_json = h.client->Post("/v1/chat/completions", "{nope", "application/json");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400);
  auto wrong_model = h.post("/v1/chat/completions", chat_body(false, "gpt-4"));
  ASSERT_TRUE(wrong_model);
  EXPECT_EQ(wrong_model->status, 404);
  const json error = json::parse(wrong_model->body)["error"];
  EXPECT_EQ(error["param"], "model");
  EXPECT_EQ(error["code"], "model_not_found");
  EXPECT_EQ(error["message"], "model 'gpt-4' not found");
  h.stop();
  EXPECT_TRUE(h.records("request_start").empty());
  EXPECT_TRUE(h.records("request_rejected").empty());
}

TEST(ChatCompletionsRoute, AnEngineErrorDuringTheStreamIsOneErrorFrameWithoutDone) {
  ServerHarness h;
  h.scripted->push_reply(failing_reply(
      std::make_exception_ptr(RequestError(RequestErrorKind::Unavailable, "engine went away"))));
  auto streamed = h.post("/v1/chat/completions", chat_body(true));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  const std::vector<std::string> frames = frames_of(streamed->body);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(data_of(frames.back())["error"]["code"], "service_unavailable");
  EXPECT_EQ(streamed->body.find("[DONE]"), std::string::npos);
  std::size_t errors = 0;
  for (const std::string& frame : frames) errors += frame.find("\"error\":{") != std::string::npos ? 1 : 0;
  EXPECT_EQ(errors, 1u);
  h.stop();
  EXPECT_EQ(h.records("request_error").size(), 1u);
  EXPECT_EQ(h.records("request_done").size(), 0u);
}

TEST(GenerationRoutes, AFullQueueRefusesEachFamilyInItsShapeButStillCounts) {
  ServerHarness h([](ServeOptions& o) {
    o.max_concurrency = 1;
    o.max_pending_requests = 1;
  });
  GenerationRequest request;
  request.messages.push_back(RequestMessage{});
  request.messages[0].content.push_back(ContentPart{});
  request.messages[0].content[0].text = "hold";
  request.max_output_tokens = 8;
  std::vector<PreparedRequest> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(
        h.service->prepare(request, GenerationConsumerMode::Buffered, {}, {}, ContextCacheHints{}));
  }

  auto chat = h.post("/v1/chat/completions", chat_body(false));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 429);
  EXPECT_EQ(json::parse(chat->body)["error"]["code"], "server_overloaded");

  auto messages = h.post("/v1/messages", messages_body(false));
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->status, 529);
  EXPECT_EQ(json::parse(messages->body)["error"]["type"], "overloaded_error");

  auto responses = h.post("/v1/responses", responses_body(false));
  ASSERT_TRUE(responses);
  EXPECT_EQ(responses->status, 429);

  auto count =
      h.post("/v1/messages/count_tokens",
             json{{"model", "m"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->status, 200);
  EXPECT_GT(json::parse(count->body)["input_tokens"].get<int>(), 0);
  auto input_tokens = h.post("/v1/responses/input_tokens", json{{"model", "Qwen3.5-Test"}, {"input", "hi"}});
  ASSERT_TRUE(input_tokens);
  EXPECT_EQ(input_tokens->status, 200) << input_tokens->body;
  EXPECT_EQ(json::parse(input_tokens->body)["object"], "response.input_tokens");

  h.stop();
  EXPECT_EQ(h.records("request_rejected").size(), 3u);
  EXPECT_TRUE(h.records("request_start").empty());
}

TEST(MessagesRoute, AnswersCarryOneRequestIdAndEchoTheRequestedModel) {
  ServerHarness h;
  const std::regex id_form("req_[0-9a-f]{16}");
  h.scripted->push_reply(hello_reply());
  auto buffered = h.post("/v1/messages", messages_body(false));
  ASSERT_TRUE(buffered);
  ASSERT_EQ(buffered->status, 200) << buffered->body;
  EXPECT_TRUE(std::regex_match(buffered->get_header_value("request-id"), id_form));
  const json message = json::parse(buffered->body);
  EXPECT_EQ(message["model"], "claude-anything");
  EXPECT_EQ(message["type"], "message");

  auto invalid = h.post("/v1/messages/count_tokens", json{{"model", "m"}});
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 400);
  const std::string id = invalid->get_header_value("request-id");
  EXPECT_TRUE(std::regex_match(id, id_form));
  EXPECT_EQ(json::parse(invalid->body)["request_id"], id);

  h.scripted->push_reply(hello_reply());
  auto streamed = h.post("/v1/messages", messages_body(true));
  ASSERT_TRUE(streamed);
  const std::vector<std::string> names = event_names(streamed->body);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(names.back(), "message_stop");
  EXPECT_EQ(count(names, "message_start"), 1u);
  h.stop();
  EXPECT_EQ(h.records("request_done").size(), 2u);
}

TEST(MessagesRoute, AStreamThatFailsBeforeItsStartOpensThenSendsOneErrorEvent) {
  ServerHarness h;
  h.scripted->push_reply(
      failing_reply(std::make_exception_ptr(RequestError(RequestErrorKind::Expired, "queue timeout"))));
  auto streamed = h.post("/v1/messages", messages_body(true));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  const std::vector<std::string> names = event_names(streamed->body);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(names.back(), "error");
  EXPECT_EQ(count(names, "error"), 1u);
  EXPECT_EQ(count(names, "message_stop"), 0u);
  const std::vector<std::string> frames = frames_of(streamed->body);
  const json error = data_of(frames.back());
  EXPECT_EQ(error["error"]["type"], "timeout_error");
  EXPECT_EQ(error["request_id"], streamed->get_header_value("request-id"));
}

TEST(ResponsesRoute, StoredResponsesAreRetrievableAsSoonAsTheyAnswered) {
  ServerHarness h;
  h.scripted->push_reply(hello_reply());
  auto stored = h.post("/v1/responses", responses_body(false, true));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;
  const json body = json::parse(stored->body);
  EXPECT_EQ(body["status"], "completed");
  auto fetched = h.client->Get(("/v1/responses/" + body["id"].get<std::string>()).c_str());
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);

  h.scripted->push_reply(hello_reply());
  auto unstored = h.post("/v1/responses", responses_body(false, false));
  ASSERT_TRUE(unstored);
  ASSERT_EQ(unstored->status, 200);
  auto missing =
      h.client->Get(("/v1/responses/" + json::parse(unstored->body)["id"].get<std::string>()).c_str());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // A continuation joins the stored conversation.
  h.scripted->push_reply(hello_reply());
  json next = responses_body(false);
  next["previous_response_id"] = body["id"];
  auto continued = h.post("/v1/responses", next);
  ASSERT_TRUE(continued);
  EXPECT_EQ(continued->status, 200) << continued->body;

  for (const char* path : {"/v1/responses", "/v1/responses/input_tokens"}) {
    json unknown = responses_body(false);
    unknown.erase("stream");
    unknown.erase("store");
    unknown["previous_response_id"] = "resp_0123456789abcdef0123456789abcdef";
    auto refused = h.post(path, unknown);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404) << path;
    EXPECT_EQ(json::parse(refused->body)["error"]["code"], "response_not_found") << path;
  }
}

TEST(ResponsesRoute, AStreamRunsFromCreatedToOneTerminalEventAndIsStoredBeforeIt) {
  ServerHarness h;
  h.scripted->push_reply(hello_reply());
  auto streamed = h.post("/v1/responses", responses_body(true));
  ASSERT_TRUE(streamed);
  ASSERT_EQ(streamed->status, 200);
  const std::vector<std::string> names = event_names(streamed->body);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "response.created");
  EXPECT_EQ(names[1], "response.in_progress");
  EXPECT_EQ(names.back(), "response.completed");
  EXPECT_GE(count(names, "response.output_text.delta"), 1u);
  const std::vector<std::string> frames = frames_of(streamed->body);
  const std::string id = data_of(frames.back())["response"]["id"];
  auto fetched = h.client->Get(("/v1/responses/" + id).c_str());
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(json::parse(fetched->body)["status"], "completed");
}

TEST(ResponsesRoute, FailuresUseResponsesNamesAndEndStreamsWithOneFailedEvent) {
  ServerHarness h;
  h.scripted->fail_next_prepare(
      std::make_exception_ptr(RequestError(RequestErrorKind::ContextLength, "prompt is too long")));
  auto refused = h.post("/v1/responses", responses_body(false));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body)["error"]["param"], "input");

  h.scripted->push_reply(failing_reply(
      std::make_exception_ptr(RequestError(RequestErrorKind::Unavailable, "engine went away"))));
  auto streamed = h.post("/v1/responses", responses_body(true));
  ASSERT_TRUE(streamed);
  const std::vector<std::string> names = event_names(streamed->body);
  EXPECT_EQ(count(names, "response.failed"), 1u);
  EXPECT_EQ(count(names, "response.completed"), 0u);
  EXPECT_EQ(names.back(), "response.failed");
  h.stop();
  EXPECT_EQ(h.records("request_rejected").size(), 1u);
  EXPECT_EQ(h.records("request_error").size(), 1u);
}

// Sends `body` to `path` on a raw connection, reads the first bytes of the
// answer, then closes the connection while the generation is still running.
void post_and_vanish(int port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buffer[256];
  ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);  // the status line and headers have arrived
  ::close(fd);
}

TEST(GenerationStreams, AClientThatLeavesMidStreamEndsItsRequestAsFailedOnce) {
  const std::vector<std::pair<std::string, json>> routes = {
      {"/v1/chat/completions", json{{"model", "Qwen3.5-Test"},
                                    {"stream", true},
                                    {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}},
      {"/v1/messages", json{{"model", "m"},
                            {"max_tokens", 64},
                            {"stream", true},
                            {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}},
      {"/v1/responses", json{{"model", "Qwen3.5-Test"}, {"input", "hi"}, {"stream", true}}},
  };
  for (const auto& [path, body] : routes) {
    ServerHarness h;
    ScriptedReply slow;
    for (int i = 0; i < 40; ++i) slow.rounds.push_back(round_of({"Hello"}, std::chrono::milliseconds(25)));
    h.scripted->push_reply(slow);
    post_and_vanish(h.server->bound_port(), path, body.dump());
    for (int i = 0; i < 6000 && h.service->active_requests() != 0; ++i) {  // a hang guard of 60 s
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(h.service->active_requests(), 0u) << path;
    h.stop();
    EXPECT_EQ(h.records("request_error").size(), 1u) << path;
    EXPECT_TRUE(h.records("request_done").empty()) << path;
    EXPECT_NE(h.console.str().find("client disconnected"), std::string::npos) << path << "\n"
                                                                              << h.console.str();
  }
}

TEST(GenerationStreams, ABufferedRequestWhoseClientLeavesIsCancelledAtOnce) {
  const std::vector<std::pair<std::string, json>> routes = {
      {"/v1/chat/completions",
       json{{"model", "Qwen3.5-Test"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}},
      {"/v1/messages", json{{"model", "m"},
                            {"max_tokens", 4096},
                            {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}},
      {"/v1/responses", json{{"model", "Qwen3.5-Test"}, {"input", "hi"}}},
  };
  for (const auto& [path, body] : routes) {
    ServerHarness h;
    // A minute of output if nothing stops it: a request that ran on after
    // its client left would end done, not failed.
    ScriptedReply slow;
    for (int i = 0; i < 2400; ++i) slow.rounds.push_back(round_of({"Hello"}, std::chrono::milliseconds(25)));
    h.scripted->push_reply(slow);
    raw_http::Connection connection(h.server->bound_port());
    const std::string text = body.dump();
    connection.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    // Leave only once the request runs: a loaded machine may take longer than
    // a fixed pause to hand it to the engine.
    const auto sent = std::chrono::steady_clock::now();
    while (h.service->active_requests() == 0 &&
           std::chrono::steady_clock::now() - sent < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    connection.close_now();
    const auto left = std::chrono::steady_clock::now();
    while (h.service->active_requests() != 0 &&
           std::chrono::steady_clock::now() - left < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(h.service->active_requests(), 0u) << path;
    h.stop();
    EXPECT_EQ(h.records("request_error").size(), 1u) << path;
    EXPECT_TRUE(h.records("request_done").empty()) << path;
  }
}

TEST(ChatCompletionsRoute, OnlyStreamsObserveLiveTimingsAndProgress) {
  struct Row {
    bool stream;
    bool timings;
    bool progress;
  };
  const Row rows[] = {{false, true, true}, {true, false, false}, {true, true, false}, {true, false, true}};
  ServerHarness h;
  for (const Row& row : rows) {
    h.scripted->push_reply(hello_reply());
    json body = json{{"model", "Qwen3.5-Test"},
                     {"stream", row.stream},
                     {"timings_per_token", row.timings},
                     {"return_progress", row.progress},
                     {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
    auto answer = h.post("/v1/chat/completions", body);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const GenerationObservationOptions seen = h.scripted->submitted().back().observations;
    EXPECT_TRUE(seen.generation_start);
    EXPECT_EQ(seen.timing, row.stream && row.timings);
    EXPECT_EQ(seen.prompt_progress, row.stream && row.progress);
    if (row.stream && row.progress) {
      EXPECT_NE(answer->body.find("prompt_progress"), std::string::npos) << answer->body;
    }
  }
}

// Failures after the generation finished leave the request done and are
// reported to the client in each family's way.
TEST(GenerationRoutes, FailuresAfterTheEndKeepTheRequestDone) {
  ServerHarness h([](ServeOptions& o) { o.response_store_max_bytes = 64; });

  // A cancelled generation cannot be an Anthropic message.
  ScriptedReply cancelled;
  cancelled.rounds = {round_of({"</think>", "Hello"})};
  cancelled.end_reason = FinishReason::Cancelled;
  h.scripted->push_reply(cancelled);
  auto buffered =
      h.post("/v1/messages", json{{"model", "m"},
                                  {"max_tokens", 64},
                                  {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
  ASSERT_TRUE(buffered);
  EXPECT_EQ(buffered->status, 500);
  EXPECT_EQ(json::parse(buffered->body)["error"]["type"], "api_error");

  h.scripted->push_reply(cancelled);
  auto streamed =
      h.post("/v1/messages", json{{"model", "m"},
                                  {"max_tokens", 64},
                                  {"stream", true},
                                  {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}});
  ASSERT_TRUE(streamed);
  const std::vector<std::string> names = event_names(streamed->body);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(names.back(), "error");
  EXPECT_EQ(count(names, "message_stop"), 0u);

  // A response larger than the whole store is refused instead of answered,
  // and never stored.
  h.scripted->push_reply(hello_reply());
  auto too_big = h.post("/v1/responses", responses_body(false));
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 500);
  EXPECT_EQ(json::parse(too_big->body)["error"]["code"], "response_store_capacity_exceeded");

  h.scripted->push_reply(hello_reply());
  auto too_big_stream = h.post("/v1/responses", responses_body(true));
  ASSERT_TRUE(too_big_stream);
  const std::vector<std::string> stream_names = event_names(too_big_stream->body);
  EXPECT_EQ(stream_names.back(), "response.failed");
  EXPECT_EQ(count(stream_names, "response.completed"), 0u);
  EXPECT_EQ(
      h.server->response_store().find(data_of(frames_of(too_big_stream->body).front())["response"]["id"]),
      nullptr);

  h.stop();
  EXPECT_EQ(h.records("request_done").size(), 4u);
  EXPECT_TRUE(h.records("request_error").empty());
}

}  // namespace http_generation_test
}  // namespace
}  // namespace drelix::serve
