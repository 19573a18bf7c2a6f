// A real HttpServer on 127.0.0.1 (ephemeral port) over a scripted engine.
#include "serve/http/http_server.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "serve/http/http_transport.h"
#include "serve/http/raw_connection.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"
#include "test_paths.h"

namespace drelix::serve {
namespace {

using testing::ScriptedEngine;
using testing::ScriptedEngineConfig;

// Runs the server's listen() on its own thread and gives each test a client for the bound port.
// The destructor stops the server before any member goes, so the thread is joined while the
// engine, the options and the log stream it may use are still alive; destroying a joinable
// std::thread would end the process.
class ServerHarness {
 public:
  // The callback runs after the defaults are set and before the logger and server are built, so a
  // test can override any default, and `options` afterwards holds the values the server got.
  explicit ServerHarness(const std::function<void(ServeOptions&)>& configure = {}) {
    ScriptedEngineConfig config;
    config.model_info.name = "Qwen3.5-Test";
    auto created = ScriptedEngine::create(config);
    engine_ = std::make_unique<Engine>(std::move(created.first));
    scripted = created.second;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; the real number is known only after bind() and is
    // read back through bound_port().
    options.port = 0;
    options.artifact_path = (dir.path() / "model.drelix").string();
    options.request_log_path = (dir.path() / "requests.jsonl").string();
    options.log_stats_interval_ms = 0;
    if (configure) configure(options);
    logger = std::make_shared<spdlog::logger>("http-test",
                                              std::make_shared<spdlog::sinks::ostream_sink_mt>(console));
    server = std::make_unique<HttpServer>(options, logger);
    // Binding comes before the thread starts. A constructor that throws does not run its own
    // destructor, so a throw after that point would destroy a joinable thread.
    if (!server->bind()) throw std::runtime_error("bind failed");
    // The service must be attached before the thread starts, because listen() throws
    // std::logic_error without it.
    server->attach(nullptr, *engine_);
    thread_ = std::thread([this] { server->listen(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server->bound_port());
    // A handler that hangs yields an empty result after ten seconds instead of blocking the test
    // run.
    client->set_read_timeout(10, 0);
  }
  ~ServerHarness() { stop(); }

  // May be called more than once: after the join the thread is no longer joinable, so a test can
  // stop early to read the logs and the destructor then does nothing.
  void stop() {
    if (!thread_.joinable()) return;
    // The library ignores stop() until its accept loop runs: repeat until
    // the port refuses connections.
    do {
      // The request in the loop condition is true for any answer, even a 503, and false only when
      // none came. It therefore tests reachability, and a test that made the engine unavailable
      // still stops properly.
      server->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (client->Get("/health"));
    thread_.join();
  }

  // Reopens the request log on each call and keeps the lines whose event matches, in file order. A
  // missing file gives an empty vector, while a line that is not JSON throws and fails the test.
  // Every line must have an "event" key, as operator[] on a const object cannot add one.
  std::vector<nlohmann::json> records(const std::string& event) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(options.request_log_path);
    for (std::string line; std::getline(in, line);) {
      const auto record = nlohmann::json::parse(line);
      if (record["event"] == event) out.push_back(record);
    }
    return out;
  }

  // Declared first, so destroyed last: the directory object outlives the server that logs into it.
  drelix::testing::TempDir dir;
  ServeOptions options;
  // The logger's sink keeps a reference to this stream, so it must be declared before the logger
  // and outlive it.
  std::ostringstream console;
  std::shared_ptr<spdlog::logger> logger;
  // The control side of the engine: tests change its health and statistics through it while the
  // server is running.
  std::shared_ptr<ScriptedEngine> scripted;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<httplib::Client> client;

 private:
  // Passed to attach() by reference, so it has to live until listen() has returned.
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
};

// The request must have got an answer, since the result is dereferenced unchecked. An empty or
// non-JSON body makes parse throw, so check such bodies directly.
nlohmann::json body_of(const httplib::Result& result) { return nlohmann::json::parse(result->body); }

// Used with regex_match, which must cover the whole string: a 32-digit id does not pass the
// 16-digit pattern below, nor the reverse.
const std::regex kOpenAiId("req_[0-9a-f]{32}");
const std::regex kAnthropicId("req_[0-9a-f]{16}");

TEST(HttpServer, InformationalEndpoints) {
  ServerHarness h([](ServeOptions& o) {
    // The slash in the id makes the model lookup below take more than one path segment. This id
    // also replaces the engine's own model name in the listing.
    o.model_id = "org/model";
    o.sampling.temperature = 0.7f;
  });
  auto health = h.client->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  EXPECT_FALSE(health->has_header("x-request-id"));

  auto models = h.client->Get("/v1/models");
  EXPECT_EQ(models->status, 200);
  EXPECT_EQ(body_of(models)["data"][0]["id"], "org/model");
  // Exactly one value, so setting the header twice along the way would fail here.
  EXPECT_EQ(models->get_header_value_count("x-request-id"), 1u);
  EXPECT_TRUE(std::regex_match(models->get_header_value("x-request-id"), kOpenAiId));

  auto model = h.client->Get("/v1/models/org/model");
  EXPECT_EQ(model->status, 200);
  EXPECT_EQ(body_of(model)["max_model_len"], 8192);
  // The trailing slash is kept as part of the id, so this names a different, unknown model.
  auto other = h.client->Get("/v1/models/org/model/");
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(body_of(other)["error"]["message"], "model 'org/model/' not found");
  EXPECT_EQ(body_of(other)["error"]["code"], "model_not_found");

  // An id that is not UTF-8 is still a plain 404, its bytes replaced in the message.
  auto binary = h.client->Get("/v1/models/%FFx");
  EXPECT_EQ(binary->status, 404);
  // %FF decodes to the byte 0xFF, which cannot occur in UTF-8, and the message holds U+FFFD,
  // encoded as EF BF BD, in its place. The x is not a hex digit, so it ends the last escape in the
  // literal.
  EXPECT_EQ(body_of(binary)["error"]["message"], "model '\xEF\xBF\xBDx' not found");
  // 0xC3 opens a two-byte sequence whose second byte is absent, another way for an id to be
  // invalid.
  auto binary_response = h.client->Get("/v1/responses/%C3");
  EXPECT_EQ(binary_response->status, 404);

  auto props = h.client->Get("/props");
  EXPECT_EQ(props->status, 200);
  EXPECT_FALSE(props->has_header("x-request-id"));
  // Compared as text because parsing would hide the number format: 0.7f widened to double is
  // 0.69999998807907..., not 0.7.
  EXPECT_NE(props->body.find("\"temperature\":0.699999988079071"), std::string::npos);
  // The text also shows the types: the first two are written as integers (0), top_p as a floating
  // value (0.0).
  EXPECT_NE(props->body.find("\"top_k\":0,\"top_n_sigma\":0,\"top_p\":0.0"), std::string::npos);
  const auto props_json = body_of(props);
  EXPECT_EQ(props_json["modalities"]["vision"], false);
  EXPECT_EQ(props_json["chat_template"].get<std::string>().size(), 185u);
  EXPECT_EQ(props_json["model_path"], h.options.artifact_path);

  // Changed after /health has already answered 200, so the 503 shows that the state is read for
  // each request and not kept from attach().
  h.scripted->set_unavailable();
  auto down = h.client->Get("/health");
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, R"({"status":"unavailable"})");
}

TEST(HttpServer, ApiKeyGuardsTheApiPathsOnly) {
  ServerHarness h([](ServeOptions& o) {
    o.api_key = "sk-secret";
    // With CORS on, the last row of the table shows that a preflight, which browsers send without
    // credentials, gets 204 and not 401.
    o.cors = true;
  });
  struct Case {
    const char* method;
    const char* path;
    httplib::Headers headers;
    int status;
  };
  // /props2 gives 404, so guarded paths are not matched by bare prefix. The scheme may be in lower
  // case with extra blanks around the key, but "Bearersk-secret" lacks the separator. A key one
  // character too long or too short is refused, and a wrong bearer key does not spoil a right
  // X-Api-Key.
  const Case cases[] = {
      {"GET", "/health", {}, 200},
      {"GET", "/v1/models", {}, 401},
      {"GET", "/v1", {}, 401},
      {"GET", "/props", {}, 401},
      {"GET", "/slots", {}, 401},
      {"GET", "/props2", {}, 404},
      {"GET", "/v1/models", {{"Authorization", "bearer \tsk-secret "}}, 200},
      {"GET", "/v1/models", {{"Authorization", "Bearersk-secret"}}, 401},
      {"GET", "/v1/models", {{"Authorization", "Bearer sk-secretx"}}, 401},
      {"GET", "/v1/models", {{"Authorization", "Bearer wrong"}, {"X-Api-Key", "sk-secret"}}, 200},
      {"GET", "/props", {{"x-api-key", "sk-secre"}}, 401},
      {"OPTIONS", "/v1/models", {}, 204},
  };
  for (const Case& c : cases) {
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = c.headers;
    auto result = h.client->send(request);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.path;
  }
  auto openai = h.client->Get("/v1/models");
  EXPECT_EQ(body_of(openai)["error"]["type"], "invalid_request_error");
  EXPECT_EQ(body_of(openai)["error"]["code"], "invalid_api_key");
  EXPECT_TRUE(std::regex_match(openai->get_header_value("x-request-id"), kOpenAiId));

  // The path picks the error format: under /v1/messages the refusal has another type, its id
  // travels in request-id, and the body repeats that same id.
  auto anthropic = h.client->Post("/v1/messages", "{}", "application/json");
  EXPECT_EQ(anthropic->status, 401);
  EXPECT_EQ(body_of(anthropic)["error"]["type"], "authentication_error");
  EXPECT_FALSE(anthropic->has_header("x-request-id"));
  EXPECT_TRUE(std::regex_match(anthropic->get_header_value("request-id"), kAnthropicId));
  EXPECT_EQ(body_of(anthropic)["request_id"], anthropic->get_header_value("request-id"));
  // CORS headers ride on errors too.
  EXPECT_EQ(anthropic->get_header_value("Access-Control-Allow-Origin"), "*");

  h.stop();
  // Both outputs are searched after the stop, when the server has finished writing. The refused
  // key "sk-secretx" contains this text too, so logging it would also fail.
  EXPECT_EQ(h.console.str().find("sk-secret"), std::string::npos);
  std::ifstream log(h.options.request_log_path);
  const std::string log_text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log_text.find("sk-secret"), std::string::npos);
}

TEST(HttpServer, ALoopbackServerRefusesForeignHostNames) {
  ServerHarness h;
  const std::string port = std::to_string(h.server->bound_port());
  // A foreign name that resolves to the loopback address still arrives in the Host header, so the
  // header decides, not the address connected to. Even /health is refused here, though it needs no
  // API key. A name passes with the port, and foreign names fail with or without it.
  const struct {
    const char* path;
    std::string host;
    int status;
  } cases[] = {
      {"/props", "rebind.attacker.example:" + port, 403},
      {"/health", "rebind.attacker.example", 403},
      {"/v1/messages/count_tokens", "rebind.attacker.example", 403},
      {"/props", "localhost:" + port, 200},
      {"/props", "127.0.0.1:" + port, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    httplib::Result result = std::string(c.path).find("count") != std::string::npos
                                 ? h.client->Post(c.path, {{"Host", c.host}}, "{}", "application/json")
                                 : h.client->Get(c.path, {{"Host", c.host}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 403) {
      EXPECT_NE(result->body.find("Host header does not name this server"), std::string::npos);
    }
  }
}

TEST(HttpServer, IdleConnectionsLeaveHealthAnswering) {
  ServerHarness h;  // default sizes: 18 workers for every route and one kept for /health
  // Declared after the harness, so these sockets close before the server is stopped.
  std::vector<std::unique_ptr<raw_http::Connection>> idle;
  // 200 open connections far outnumber the 19 workers; if each one held a worker while it waited,
  // the health request would find none free.
  for (int i = 0; i < 200; ++i)
    idle.push_back(std::make_unique<raw_http::Connection>(h.server->bound_port()));
  // Half of them start a request they never finish.
  for (int i = 0; i < 100; ++i) idle[static_cast<std::size_t>(i)]->send("GET /health HTTP/1.1\r\nHo");
  auto health = h.client->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Answered beside them, not once their timeouts freed a worker: none of
  // them has been answered or closed.
  for (const auto& connection : idle) EXPECT_TRUE(connection->quiet());
}

TEST(HttpServer, OnlyInformationalRoutesRunOnTheWorkerKeptForThem) {
  // No server is needed, as the choice rests on the request line alone. HEAD counts like GET and a
  // query string is ignored, but the path must match exactly: a trailing slash or an extra letter
  // after /v1/models fails. The last row has the right path but no HTTP version, so it does not
  // qualify.
  const struct {
    const char* line;
    bool informational;
  } cases[] = {
      {"GET /health HTTP/1.1\r\n", true},
      {"HEAD /health?x=1 HTTP/1.1\r\n", true},
      {"GET /v1/models HTTP/1.1\r\n", true},
      {"GET /v1/models/org/name HTTP/1.1\r\n", true},
      {"GET /props HTTP/1.0\r\n", true},
      {"POST /health HTTP/1.1\r\n", false},
      {"GET /v1/models/ HTTP/1.1\r\n", false},
      {"GET /v1/modelsX HTTP/1.1\r\n", false},
      {"GET /v1/responses/resp_1 HTTP/1.1\r\n", false},
      {"POST /v1/chat/completions HTTP/1.1\r\n", false},
      {"GET /health\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_informational_request(read_request_line(c.line)), c.informational) << c.line;
  }
}

TEST(HttpServer, CorsHeadersAndPreflight) {
  ServerHarness with([](ServeOptions& o) { o.cors = true; });
  auto health = with.client->Get("/health");
  EXPECT_EQ(health->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(health->get_header_value("Access-Control-Expose-Headers"), "x-request-id, request-id");
  EXPECT_EQ(health->get_header_value("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(
      health->get_header_value("Access-Control-Allow-Headers"),
      "Authorization, Content-Type, X-API-Key, anthropic-version, anthropic-beta, anthropic-user-profile-id");

  httplib::Request preflight;
  preflight.method = "OPTIONS";
  preflight.path = "/v1/chat/completions";
  // The second content-type differs only in case and is dropped, as is the empty item between the
  // commas, leaving "content-type, x-api-key" in the first spelling and order.
  preflight.headers = {{"Access-Control-Request-Headers", "content-type, Content-Type, , x-api-key"}};
  auto answer = with.client->send(preflight);
  EXPECT_EQ(answer->status, 204);
  // The requested list replaces the default one; a second header beside it would make the count 2.
  EXPECT_EQ(answer->get_header_value_count("Access-Control-Allow-Headers"), 1u);
  EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Headers"), "content-type, x-api-key");

  ServerHarness without;
  auto plain = without.client->Get("/health");
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));
  httplib::Request options_request;
  options_request.method = "OPTIONS";
  options_request.path = "/v1/models";
  auto unrouted = without.client->send(options_request);
  // Without CORS nothing handles OPTIONS, so the request ends as an unknown route.
  EXPECT_EQ(unrouted->status, 404);
  EXPECT_TRUE(unrouted->body.empty());
}

TEST(HttpServer, TransportErrorsGetApiBodies) {
  ServerHarness h([](ServeOptions& o) { o.max_request_bytes = 1024; });
  auto unknown = h.client->Get("/v1/nothing");
  EXPECT_EQ(unknown->status, 404);
  // An unknown path gets no body but still carries a request id; below /v1/messages the same
  // status comes with a JSON error.
  EXPECT_TRUE(unknown->body.empty());
  EXPECT_TRUE(std::regex_match(unknown->get_header_value("x-request-id"), kOpenAiId));

  auto anthropic = h.client->Get("/v1/messages/unknown");
  EXPECT_EQ(anthropic->status, 404);
  EXPECT_EQ(body_of(anthropic)["error"]["type"], "not_found_error");
  EXPECT_EQ(body_of(anthropic)["error"]["message"], "requested Anthropic resource was not found");

  // The limit is inclusive: 1024 bytes reach the route and get its own 400, while one byte more is
  // refused with 413. The blanks are not JSON, yet the answer is not a parse error, so the route
  // refuses without needing a valid body.
  auto at_limit = h.client->Post("/v1/responses/compact", std::string(1024, ' '), "application/json");
  EXPECT_EQ(at_limit->status, 400);
  EXPECT_EQ(body_of(at_limit)["error"]["code"], "compaction_not_supported");
  auto over = h.client->Post("/v1/responses/compact", std::string(1025, ' '), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(body_of(over)["error"]["code"], "request_too_large");
  EXPECT_EQ(body_of(over)["error"]["message"],
            "request body exceeds the configured payload limit of 1024 bytes");
}

// Builds a finished response with one input item, so the store can be filled without running a
// generation. The tests compare bodies byte for byte, which relies on the sorted keys.
StoredOpenAIResponse stored_response(const std::string& id) {
  StoredOpenAIResponse stored;
  stored.id = id;
  stored.session_key = id;
  stored.body = SortedJson{{"id", id}, {"object", "response"}, {"status", "completed"}};
  stored.input_items = {SortedJson{{"id", "msg_1"}, {"type", "message"}}};
  return stored;
}

TEST(HttpServer, StoredResponseEndpoints) {
  ServerHarness h;
  h.server->response_store().put(stored_response("resp_a"));

  auto get = h.client->Get("/v1/responses/resp_a?stream=false&include_obfuscation=true");
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, R"({"id":"resp_a","object":"response","status":"completed"})");
  // Both the id and the parameter are unknown; the 400 shows that the query is checked before the
  // store is searched.
  auto unknown_query = h.client->Get("/v1/responses/missing?foo=1");
  EXPECT_EQ(unknown_query->status, 400);
  EXPECT_EQ(body_of(unknown_query)["error"]["message"], "unknown query parameter: foo");
  EXPECT_TRUE(std::regex_match(unknown_query->get_header_value("x-request-id"), kOpenAiId));

  auto items = h.client->Get("/v1/responses/resp_a/input_items");
  EXPECT_EQ(items->status, 200);
  EXPECT_EQ(body_of(items)["first_id"], "msg_1");
  // On GET, "input_tokens" is looked up like any other response id, so the 404 names it.
  auto input_tokens = h.client->Get("/v1/responses/input_tokens");
  EXPECT_EQ(input_tokens->status, 404);
  EXPECT_EQ(body_of(input_tokens)["error"]["message"], "response 'input_tokens' not found");
  EXPECT_EQ(body_of(input_tokens)["error"]["param"], "response_id");

  // Cancelling looks up the id first: a stored response gets 400 because background work is not
  // supported, an unknown one gets 404.
  auto cancel_known = h.client->Post("/v1/responses/resp_a/cancel", "", "application/json");
  EXPECT_EQ(cancel_known->status, 400);
  EXPECT_EQ(body_of(cancel_known)["error"]["code"], "background_not_supported");
  auto cancel_unknown = h.client->Post("/v1/responses/resp_x/cancel", "", "application/json");
  EXPECT_EQ(cancel_unknown->status, 404);

  auto deleted = h.client->Delete("/v1/responses/resp_a");
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(deleted->body, R"({"deleted":true,"id":"resp_a","object":"response.deleted"})");
  // The second delete finds nothing, which proves the first one removed the entry.
  EXPECT_EQ(h.client->Delete("/v1/responses/resp_a")->status, 404);
}

TEST(HttpServer, LifecycleEndsExactlyOnce) {
  ServerHarness h;
  RequestSummary summary;
  summary.request_id = h.server->next_request_sequence();
  summary.protocol = "openai_chat_completions";
  EXPECT_EQ(summary.request_id, 1u);
  auto done = h.server->begin_request(summary);
  // The first ending wins: the three calls after it must add neither a second request_done nor a
  // request_error.
  done->complete(GenerationOutcome{});
  done->fail(internal_failure(RequestStage::Generation, "late"));
  done->complete(GenerationOutcome{});
  done->response_failed(client_disconnected_failure(RequestStage::Transport));

  summary.request_id = h.server->next_request_sequence();
  auto failed = h.server->begin_request(summary);
  // Four threads try to end the same request at once, and only one may write the error record.
  // They capture `failed` by reference, so they are joined before it is used again.
  std::vector<std::thread> racers;
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([&failed] { failed->fail(internal_failure(RequestStage::Generation, "boom")); });
  }
  for (std::thread& racer : racers) racer.join();
  failed->complete(GenerationOutcome{});

  // A rejected request takes a sequence number but is never begun. Three ids are drawn in this
  // test, yet only two request_start records appear.
  RejectedRequestSummary rejected;
  rejected.request_id = h.server->next_request_sequence();
  rejected.protocol = "anthropic_messages";
  rejected.error = ApiError{429, "rate_limit_error", "busy", "", "server_overloaded"};
  h.server->report_rejected(rejected);
  h.stop();

  EXPECT_EQ(h.records("request_start").size(), 2u);
  EXPECT_EQ(h.records("request_done").size(), 1u);
  ASSERT_EQ(h.records("request_error").size(), 1u);
  EXPECT_EQ(h.records("request_rejected").size(), 1u);
  EXPECT_EQ(h.records("server_start").size(), 1u);
}

TEST(HttpServer, StatisticsThreadReportsActivityOnly) {
  ServerHarness h([](ServeOptions& o) { o.log_stats_interval_ms = 40; });
  while (!h.client->Get("/health")) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // serving
  // Longer than three 40 ms intervals, so a thread that reported idle periods would leave extra
  // samples.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // idle: nothing
  EngineRuntimeStatistics busy;
  busy.computed_prefill_tokens = 100;
  busy.decode_rounds = 3;
  busy.committed_decode_tokens = 3;
  h.scripted->set_runtime_statistics(busy);
  // Spans about five intervals, but the counters move only once, from 0 to 100 and 3. Just the
  // interval that sees the change may write a sample, so the total stays at one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  h.stop();
  const auto samples = h.records("throughput");
  ASSERT_EQ(samples.size(), 1u);
}

TEST(HttpServer, StoppingBeforeTheFirstDeadlineWritesOnlyARecord) {
  // The interval is far longer than the test, so the one sample found below must come from the
  // stop itself.
  ServerHarness h([](ServeOptions& o) { o.log_stats_interval_ms = 60000; });
  EngineRuntimeStatistics busy;
  // A running request counts as activity even though no token counter is set.
  busy.running = 1;
  h.scripted->set_runtime_statistics(busy);
  // Drops the start-up output so the search below sees only what is written from here on.
  h.console.str("");
  h.stop();
  EXPECT_EQ(h.records("throughput").size(), 1u);
  EXPECT_EQ(h.console.str().find("throughput"), std::string::npos);
}

TEST(HttpServer, AttachAndListenOrder) {
  ServeOptions options;
  options.port = 0;
  auto logger = std::make_shared<spdlog::logger>("order-test");
  HttpServer server(options, logger);
  EXPECT_THROW(server.listen(), std::logic_error);
  ScriptedEngineConfig config;
  auto [engine, scripted] = ScriptedEngine::create(config);
  EXPECT_THROW(server.attach(nullptr, engine), std::logic_error);  // no model name, no --model-id
  ScriptedEngineConfig named;
  named.model_info.name = "m";
  auto [named_engine, named_scripted] = ScriptedEngine::create(named);
  // Succeeds on the same server whose earlier attach() threw, so a failed attach must leave it
  // unattached.
  server.attach(nullptr, named_engine);
  EXPECT_EQ(server.public_model_id(), "m");
  // Caught by hand because EXPECT_THROW checks only the type, and the message matters here.
  try {
    server.attach(nullptr, named_engine);
    FAIL();
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "HTTP generation service is already attached");
  }
}

TEST(HttpServer, AStopBeforeTheAcceptLoopRunsIsNotLost) {
  // A signal may arrive between the handlers' installation and the start of
  // the accept loop; the loop must then end at once, not serve on.
  drelix::testing::TempDir dir;
  ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.artifact_path = (dir.path() / "model.drelix").string();
  options.log_stats_interval_ms = 0;
  HttpServer server(options, std::make_shared<spdlog::logger>("stop-test"));
  ScriptedEngineConfig config;
  config.model_info.name = "m";
  auto [engine, scripted] = ScriptedEngine::create(config);
  ASSERT_TRUE(server.bind());
  server.attach(nullptr, engine);
  server.stop();
  // The future returned by std::async waits for its task when destroyed, so the test cannot leave
  // while listen() is still running.
  auto listening = std::async(std::launch::async, [&server] { return server.listen(); });
  // Recorded before the loop below calls stop() again. If the early stop was lost, this is false,
  // and the repeated calls merely let the test finish and report it.
  const bool ended = listening.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  while (listening.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) server.stop();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(listening.get());
}

TEST(HttpTransport, JsonAnswerKeepsTheAdmissionTokenUntilTheResponseGoes) {
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owner;
  {
    httplib::Response response;
    // The aliasing constructor shares ownership of the int but points to null, so the lifetime can
    // be watched without a real RequestLifetime. The response must keep the token even though its
    // pointer is null.
    set_json_response(response, R"({"ok":true})", std::shared_ptr<RequestLifetime>(owner, nullptr));
    // From here the response holds the only reference, so the weak pointer expires exactly when
    // the response is destroyed at the end of the block.
    owner.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
  }
  EXPECT_TRUE(watch.expired());

  RequestMemoryBudget budget(kRequestMemoryBudgetBytes, kRequestMemoryWait);
  // Empty, cut short, followed by more text, and holding just a comment: each must give the same
  // 400.
  for (const char* body : {"", "{\"a\":", "{} x", "{/*c*/}"}) {
    httplib::Request request;
    request.body = body;
    try {
      parse_request_json(request, budget);
      FAIL() << body;
    } catch (const ApiException& error) {
      EXPECT_EQ(error.error().message, "request body is not valid JSON");
      EXPECT_EQ(error.error().status, 400);
    }
  }
}

}  // namespace
}  // namespace drelix::serve

namespace drelix::serve {
namespace {

TEST(HttpServer, OfficialSdksSpeakToIt) {
  ServerHarness h([](ServeOptions& o) {
    o.api_key = "sk-sdk";
    o.model_id = "drelix-test";
  });
  h.server->response_store().put(stored_response("resp_sdk"));
  // stderr is merged into the pipe, so any warning from the script breaks the exact "ok"
  // comparison and is shown on failure.
  const std::string command = std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR +
                              "/tests/serve/http/sdk_http_check.py " +
                              std::to_string(h.server->bound_port()) + " sk-sdk drelix-test resp_sdk 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  // Must abort here, since the loop below reads from the pipe.
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // Called only after reading to end of file, so the script is not cut off while writing. The
  // result is a wait status, and 0 means a normal exit with code 0.
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output, "ok\n");
}

}  // namespace
}  // namespace drelix::serve
