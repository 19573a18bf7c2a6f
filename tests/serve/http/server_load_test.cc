// drelix-serve over the real engine and the tiny model under a seeded load:
// eight clients at once, each sending a random mix over the three APIs
// (Chat Completions, Responses, Messages), streamed and buffered: answers
// read whole, streams left after a few events, buffered requests left by a
// reset or a close, stored-response chains with retrievals, deletions and
// cancellations, refused requests, then a stop with answers in flight.
// Every answer has the status and the shape its request calls for; once the
// clients are done every admission slot and lane is free, every KV page and
// StateImage the engine counts is held by a cached owner, and the request
// log holds one whole line per record and exactly one ending per request.
//
// DRELIX_SERVER_LOAD_REQUESTS sets the number of HTTP requests (default
// 2,000, or 100 when CI is set) and DRELIX_SERVER_LOAD_SEED the seed
// (default 1); both are printed, so a failing mix can be run again.
// scripts/asan-load.sh runs it under AddressSanitizer (500 requests when CI is set).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "artifact/json_checks.h"
#include "runtime/engine/engine_residency.h"
#include "serve/http/raw_connection.h"
#include "serve/http/real_engine_server.h"

namespace drelix::serve {
namespace {

using nlohmann::json;
using raw_http::Connection;
using namespace std::chrono_literals;

constexpr int kClients = 8;
// How long a client waits for the next bytes of an answer: one that does
// not come is a failure, not a hang. An answer may wait for every other
// client's requests, and the sanitized build is slow.
constexpr int kReadTimeoutSeconds = 120;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoull(value) : fallback;
}

enum class Api : std::uint8_t { Chat = 0, Responses = 1, Messages = 2 };

struct ApiFacts {
  const char* name;
  const char* path;
  const char* route;          // the request log's route name
  const char* output_tokens;  // the usage field of a buffered answer
};

constexpr std::array<ApiFacts, 3> kApis = {{
    {"chat", "/v1/chat/completions", "openai_chat_completions", "completion_tokens"},
    {"responses", "/v1/responses", "openai_responses", "output_tokens"},
    {"messages", "/v1/messages", "anthropic_messages", "output_tokens"},
}};

const ApiFacts& facts(Api api) { return kApis[static_cast<std::size_t>(api)]; }

// What the request log must hold for one generation request. Requests
// refused before they are numbered (a cut body, an unknown model or stored
// response) have no records.
enum class Logged : std::uint8_t {
  Done,         // request_start, then request_done
  Rejected,     // request_rejected alone
  DoneOrError,  // request_start, then request_done or request_error (the client left)
  Unknown,      // as DoneOrError, or a refusal when the client's reset came during its
                // preparation, or nothing when it came before the server read the request
};

struct Expectation {
  Api api = Api::Chat;
  bool stream = false;
  Logged logged = Logged::Done;
};

// One generation request. Texts and names are plain words (nothing to
// escape in JSON).
struct Ask {
  Api api = Api::Chat;
  bool stream = false;
  int max_tokens = 1;
  std::string text = "Hello";
  std::string model;  // the served model when empty
  bool store = false;
  std::string previous_response_id;
};

std::string body_of(const Ask& ask, const std::string& served_model) {
  const std::string model = ask.model.empty() ? served_model : ask.model;
  std::string b = "{\"model\":\"" + model + "\",\"stream\":" + (ask.stream ? "true" : "false");
  if (ask.api == Api::Responses) {
    b += ",\"max_output_tokens\":" + std::to_string(ask.max_tokens) + ",\"input\":\"" + ask.text +
         "\",\"store\":" + (ask.store ? "true" : "false");
    if (!ask.previous_response_id.empty())
      b += ",\"previous_response_id\":\"" + ask.previous_response_id + "\"";
    return b + "}";
  }
  b += ",\"max_tokens\":" + std::to_string(ask.max_tokens) +
       ",\"messages\":[{\"role\":\"user\",\"content\":\"" + ask.text + "\"}]";
  if (ask.api == Api::Chat && ask.stream) b += ",\"stream_options\":{\"include_usage\":true}";
  return b + "}";
}

std::string http_request(const std::string& method, const std::string& target, const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST")
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// One answer read whole, or as far as it came.
struct Reply {
  int status = 0;
  std::string head;
  std::optional<std::string> body;  // empty when it did not arrive whole
};

// The head of the next final answer, past the interim "100 Continue" with
// which the server probes a half-closed connection.
Reply read_final_head(Connection& connection) {
  Reply reply;
  do {
    reply.head = connection.read_head();
    reply.status = reply.head.size() >= 12 ? std::stoi(reply.head.substr(9, 3)) : 0;
  } while (reply.status >= 100 && reply.status < 200);
  return reply;
}

Reply read_reply(Connection& connection) {
  Reply reply = read_final_head(connection);
  if (reply.status != 0) reply.body = connection.read_body(reply.head);
  return reply;
}

// One JSON value; discarded when the text is not one. (The artifact
// reader's parser: one compiled parser instead of the library's templates
// in this test, which take long to compile under the sanitizer.)
json parse_or_discard(std::string_view text) {
  try {
    return artifact::parse_json(text, "answer");
  } catch (const std::exception&) {
    return json(json::value_t::discarded);
  }
}

// The answer's JSON object; an empty object when it is none.
json parsed(const Reply& reply) {
  json value = reply.body ? parse_or_discard(*reply.body) : json();
  return value.is_object() ? value : json::object();
}

// What is wrong with an answer of `ask` (empty when nothing): a whole 200
// answer of its API's shape for at most its tokens, or a stream of whole
// events that ends with its API's last event. `answer` receives the answer
// object (for a Responses stream, the response of its last event).
std::string answer_fault(const Ask& ask, const Reply& reply, json& answer) {
  const std::string what = std::string(facts(ask.api).name) + (ask.stream ? " stream" : " answer");
  if (reply.status != 200 || !reply.body) return what + " not whole with 200";
  if (!ask.stream) {
    answer = parsed(reply);
    if (answer.empty()) return what + " is not a JSON object";
    const json* tokens = answer.contains("usage") ? &answer["usage"][facts(ask.api).output_tokens] : nullptr;
    if (tokens == nullptr || !tokens->is_number_integer() || tokens->get<int>() > ask.max_tokens)
      return what + " has no usage within its limit";
    const std::string kind = answer.contains(ask.api == Api::Messages ? "type" : "object")
                                 ? answer[ask.api == Api::Messages ? "type" : "object"].get<std::string>()
                                 : "";
    const bool done =
        ask.api != Api::Responses || answer["status"] == "completed" || answer["status"] == "incomplete";
    if (kind != (ask.api == Api::Chat       ? "chat.completion"
                 : ask.api == Api::Messages ? "message"
                                            : "response") ||
        !done)
      return what + " is not a finished answer";
    return "";
  }
  std::vector<json> events;
  std::istringstream lines(*reply.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("data: ", 0) != 0) continue;
    events.push_back(line == "data: [DONE]" ? json("[DONE]")
                                            : parse_or_discard(std::string_view(line).substr(6)));
    if (events.back().is_discarded()) return what + " has a broken event";
  }
  if (events.empty()) return what + " has no event";
  const json& last = events.back();
  const std::string type = last.is_object() && last.contains("type") ? last["type"].get<std::string>() : "";
  bool ended = false;
  if (ask.api == Api::Chat) {
    ended = last == "[DONE]" && events.size() >= 2 && events[events.size() - 2].contains("usage");
  } else if (ask.api == Api::Messages) {
    ended = type == "message_stop";
  } else {
    ended = type == "response.completed" || type == "response.incomplete";
    if (ended) answer = last.at("response");
  }
  return ended ? "" : what + " does not end with its last event";
}

class LoadClient {
 public:
  LoadClient(RealEngineServer& server, std::uint64_t seed, int index, int requests)
      : server_(server),
        rng_(seed * 1000003u + static_cast<std::uint64_t>(index)),
        index_(index),
        requests_(requests) {}

  // Until its share of requests is sent, one step at a time, each step
  // chosen by weight out of 20. Never throws: what goes wrong is a failure.
  void run() noexcept {
    try {
      steps();
    } catch (const std::exception& e) {
      failures.push_back("client " + std::to_string(index_) + " step " + std::to_string(step_) + ": " +
                         e.what());
    }
  }

  std::vector<Expectation> expectations;
  std::vector<std::string> failures;

 private:
  void steps() {
    for (step_ = 0; sent_ < requests_; ++step_) {
      const std::uint32_t r = pick(20);
      if (r < 6)
        complete();
      else if (r < 9)
        leave_stream();
      else if (r < 11)
        leave_buffered();
      else if (r < 15)
        stored_turn();
      else if (r < 17)
        refused();
      else if (r < 18)
        stored_lookups();
      else if (r < 19)
        count_tokens();
      else
        health();
    }
  }

  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool coin() { return pick(2) == 0; }

  // A request of a random API with a short prompt from a small set, so that
  // prompts repeat across clients and within one (cached continuations and
  // shared prefixes are reused, evicted and published under the load).
  Ask ask(bool stream, int max_tokens) {
    static const char* const kPrompts[] = {"Hello",         "Tell me more", "Why",          "Count to three",
                                           "Name a colour", "Say yes",      "What is this", "Again"};
    Ask a;
    a.api = static_cast<Api>(pick(3));
    a.stream = stream;
    a.max_tokens = max_tokens;
    a.text = kPrompts[pick(8)];
    return a;
  }

  void fail(const std::string& what, const Reply& reply) {
    std::ostringstream out;
    out << "client " << index_ << " step " << step_ << ": " << what << " (status " << reply.status
        << ", body " << reply.body.value_or("<cut>").substr(0, 300) << ")";
    failures.push_back(out.str());
  }

  void check(const Ask& a, const Reply& reply, json& answer) {
    if (const std::string fault = answer_fault(a, reply, answer); !fault.empty()) fail(fault, reply);
  }

  std::unique_ptr<Connection> connect() {
    ++sent_;
    return std::make_unique<Connection>(server_.port(), kReadTimeoutSeconds);
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    const std::unique_ptr<Connection> connection = connect();
    connection->send(http_request(method, target, body));
    return read_reply(*connection);
  }
  Reply post(const Ask& a) { return call("POST", facts(a.api).path, body_of(a, server_.model_id())); }

  void complete() {
    const Ask a = ask(coin(), 1 + static_cast<int>(pick(3)));
    json answer;
    check(a, post(a), answer);
    expectations.push_back({a.api, a.stream, Logged::Done});
  }

  // Reads the head and one to three events, then closes or resets.
  void leave_stream() {
    const Ask a = ask(true, 2 + static_cast<int>(pick(5)));
    const std::unique_ptr<Connection> connection = connect();
    connection->send(http_request("POST", facts(a.api).path, body_of(a, server_.model_id())));
    const Reply reply = read_final_head(*connection);
    if (reply.status != 200) fail("stream refused", reply);
    connection->read_until("\n\n", 1 + pick(3));
    if (coin())
      connection->reset_now();
    else
      connection->close_now();
    expectations.push_back({a.api, true, Logged::DoneOrError});
  }

  // Sends a buffered request and leaves before (or while) it is answered: a
  // reset cancels it, a half-close still gets the whole answer.
  void leave_buffered() {
    const Ask a = ask(false, 2 + static_cast<int>(pick(5)));
    const std::unique_ptr<Connection> connection = connect();
    connection->send(http_request("POST", facts(a.api).path, body_of(a, server_.model_id())));
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(30)));
    if (coin()) {
      connection->reset_now();
      expectations.push_back({a.api, false, Logged::Unknown});
      return;
    }
    connection->half_close();
    json answer;
    check(a, read_reply(*connection), answer);
    expectations.push_back({a.api, false, Logged::Done});
  }

  // One turn of this client's stored conversation, mostly after its latest
  // turn, now and then after an earlier one (a branch); after five turns,
  // or now and then, the conversation is deleted and a new one starts.
  void stored_turn() {
    Ask a = ask(coin(), 1 + static_cast<int>(pick(3)));
    a.api = Api::Responses;
    a.store = true;
    if (!chain_.empty())
      a.previous_response_id =
          pick(4) == 0 ? chain_[pick(static_cast<std::uint32_t>(chain_.size()))] : chain_.back();
    const Reply reply = post(a);
    json answer;
    check(a, reply, answer);
    expectations.push_back({Api::Responses, a.stream, Logged::Done});
    if (!answer.is_object()) return;
    const json previous = a.previous_response_id.empty() ? json(nullptr) : json(a.previous_response_id);
    if (!answer.contains("previous_response_id") || answer["previous_response_id"] != previous)
      fail("stored turn names the wrong previous response", reply);
    chain_.push_back(answer.contains("id") ? answer["id"].get<std::string>() : "");
    if (chain_.size() >= 5 || pick(6) == 0) delete_chain();
  }

  void delete_chain() {
    for (const std::string& id : chain_) {
      const Reply deleted = call("DELETE", "/v1/responses/" + id);
      if (deleted.status != 200 || parsed(deleted)["deleted"] != true)
        fail("stored response not deleted", deleted);
    }
    Ask a = ask(coin(), 2);
    a.api = Api::Responses;
    a.previous_response_id = chain_.back();
    chain_.clear();
    const Reply gone = call("GET", "/v1/responses/" + a.previous_response_id);
    if (gone.status != 404) fail("deleted response still found", gone);
    // A continuation of a deleted response is refused before it is numbered.
    if (coin()) {
      const Reply refused = post(a);
      if (refused.status != 404) fail("continuation of a deleted response not refused with 404", refused);
    }
  }

  // Retrieval, input items and cancellation of the latest stored turn.
  void stored_lookups() {
    if (chain_.empty()) {
      const Reply unknown = call("GET", "/v1/responses/resp_unknown");
      if (unknown.status != 404) fail("unknown stored response found", unknown);
      return;
    }
    const std::string id = chain_.back();
    const Reply got = call("GET", "/v1/responses/" + id);
    if (got.status != 200 || parsed(got)["id"] != id) fail("stored response not retrieved", got);
    const Reply items = call("GET", "/v1/responses/" + id + "/input_items");
    if (items.status != 200 || parsed(items)["object"] != "list") fail("input items not listed", items);
    const Reply cancel = call("POST", "/v1/responses/" + id + "/cancel", "{}");
    if (cancel.status != 400) fail("cancel of a finished stored response not refused with 400", cancel);
  }

  // Requests refused with their API's error: a cut body and an unknown
  // model before they are numbered (Messages accepts any model name and
  // answers it), a prompt longer than the context after.
  void refused() {
    Ask a = ask(coin(), 2);
    switch (pick(3)) {
      case 0: {
        const Reply reply = call("POST", facts(a.api).path, "{\"model\": ");
        if (reply.status != 400) fail("a cut body not refused with 400", reply);
        return;
      }
      case 1: {
        a.model = "no-such-model";
        const Reply reply = post(a);
        if (a.api != Api::Messages) {
          if (reply.status != 404) fail("an unknown model not refused with 404", reply);
          return;
        }
        json answer;
        check(a, reply, answer);
        if (reply.body && reply.body->find("\"model\":\"no-such-model\"") == std::string::npos)
          fail("a message does not name the model it was asked of", reply);
        expectations.push_back({a.api, a.stream, Logged::Done});
        return;
      }
      default: {
        a.text.clear();
        for (int i = 0; i < 300; ++i) a.text += "word ";
        const Reply reply = post(a);
        if (reply.status != 400) fail("a prompt past the context not refused with 400", reply);
        expectations.push_back({a.api, a.stream, Logged::Rejected});
        return;
      }
    }
  }

  void count_tokens() {
    const bool messages = coin();
    const std::string model = "{\"model\":\"" + server_.model_id() + "\",";
    const Reply reply = messages ? call("POST", "/v1/messages/count_tokens",
                                        model + "\"messages\":[{\"role\":\"user\",\"content\":\"Hello\"}]}")
                                 : call("POST", "/v1/responses/input_tokens", model + "\"input\":\"Hello\"}");
    const json answer = parsed(reply);
    if (reply.status != 200 || !answer.is_object() || !answer.contains("input_tokens") ||
        !answer["input_tokens"].is_number_integer() || answer["input_tokens"].get<int>() <= 0)
      fail("token count not answered", reply);
  }

  void health() {
    const Reply reply = call("GET", "/health");
    if (reply.status != 200) fail("health not answered", reply);
  }

  RealEngineServer& server_;
  std::mt19937_64 rng_;
  int index_;
  int requests_;
  int sent_ = 0;
  int step_ = 0;
  std::vector<std::string> chain_;  // this client's stored conversation, oldest first
};

// The last event of each numbered request, by route name and stream flag.
using LogTally = std::map<std::pair<std::string, bool>, std::map<std::string, std::size_t>>;

// The request records of the log, checked line by line: each line is one
// whole record; the requests' numbers run from 1 without a gap; each
// request has a start and one end, or a refusal alone.
LogTally check_request_log(const RealEngineServer& server) {
  std::ifstream in(server.options.request_log_path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the request log ends inside a line";
  struct Request {
    std::vector<std::string> events;
    std::string route;
    bool stream = false;
  };
  std::map<std::uint64_t, Request> requests;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const json record = parse_or_discard(line);
    if (record.is_discarded() || !record.is_object() || !record.contains("event")) {
      ADD_FAILURE() << "a request log line is not a whole record: " << line.substr(0, 200);
      continue;
    }
    const std::string event = record["event"].get<std::string>();
    if (event.rfind("request_", 0) != 0) continue;  // server_start
    const json& summary = record["request"];
    Request& request = requests[summary["request_id"].get<std::uint64_t>()];
    request.events.push_back(event);
    request.route = summary["protocol"].get<std::string>();
    request.stream = summary["stream"].get<bool>();
  }
  LogTally tally;
  std::uint64_t expected_number = 1;
  for (const auto& [number, request] : requests) {
    EXPECT_EQ(number, expected_number)
        << "requests " << expected_number << " to " << number - 1 << " have no record";
    expected_number = number + 1;
    const std::vector<std::string>& e = request.events;
    const bool ended =
        e.size() == 2 && e[0] == "request_start" && (e[1] == "request_done" || e[1] == "request_error");
    const bool refused = e.size() == 1 && e[0] == "request_rejected";
    EXPECT_TRUE(ended || refused) << "request " << number << " has " << e.size() << " records, the first "
                                  << e.front() << ", the last " << e.back();
    ++tally[{request.route, request.stream}][e.back()];
  }
  return tally;
}

// The clients' requests against the log, for each API and stream flag:
// every refusal after numbering, every answer read whole as done, every
// stream left by its client as done or failed, and a request reset by its
// client as any of those, or not at all when the server had not read it.
void check_expectations(const std::vector<Expectation>& expectations, const LogTally& tally) {
  for (const Api api : {Api::Chat, Api::Responses, Api::Messages}) {
    for (const bool stream : {false, true}) {
      std::map<Logged, std::size_t> expected;
      for (const Expectation& e : expectations)
        if (e.api == api && e.stream == stream) ++expected[e.logged];
      std::map<std::string, std::size_t> got;
      if (const auto found = tally.find({facts(api).route, stream}); found != tally.end())
        got = found->second;
      SCOPED_TRACE(std::string(facts(api).name) + (stream ? " streamed" : " buffered"));
      const std::size_t done = got["request_done"], failed = got["request_error"];
      const std::size_t rejected = got["request_rejected"];
      EXPECT_GE(rejected, expected[Logged::Rejected]);
      EXPECT_GE(done, expected[Logged::Done]);
      EXPECT_GE(done + failed, expected[Logged::Done] + expected[Logged::DoneOrError]);
      EXPECT_LE(rejected + done + failed, expected[Logged::Rejected] + expected[Logged::Done] +
                                              expected[Logged::DoneOrError] + expected[Logged::Unknown]);
    }
  }
}

TEST(ServerLoad, MixedClientsOverEveryApiLeaveTheServerAndTheEngineIdle) {
  const std::uint64_t requests =
      setting("DRELIX_SERVER_LOAD_REQUESTS", std::getenv("CI") != nullptr ? 100 : 2000);
  const std::uint64_t seed = setting("DRELIX_SERVER_LOAD_SEED", 1);
  std::cout << "server load: " << requests << " requests, seed " << seed << std::endl;

  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  RealEngineServer server(model, [](ServeOptions& o) {
    o.max_context = 256;
    o.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, 1024, 0};
    o.max_concurrency = kClients;
    o.max_pending_requests = 2 * kClients;
  });

  std::vector<std::unique_ptr<LoadClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    const std::uint64_t share = requests / kClients + (static_cast<std::uint64_t>(c) < requests % kClients);
    clients.push_back(std::make_unique<LoadClient>(server, seed, c, static_cast<int>(share)));
  }
  {
    std::vector<std::thread> threads;
    for (auto& client : clients) threads.emplace_back([&client] { client->run(); });
    for (std::thread& t : threads) t.join();
  }
  std::vector<Expectation> expectations;
  std::size_t failures = 0;
  for (const auto& client : clients) {
    for (const std::string& failure : client->failures)
      if (++failures <= 20) ADD_FAILURE() << failure;
    expectations.insert(expectations.end(), client->expectations.begin(), client->expectations.end());
  }
  EXPECT_EQ(failures, 0u) << "wrong answers (the first 20 above), seed " << seed;

  // Every admission slot comes back once the last answer is released.
  auto expect_idle = [&] {
    for (int i = 0; i < 10000 && server.service->active_requests() != 0; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(server.service->active_requests(), 0u);
    drelix::testing::expect_engine_idle_and_resources_owned(server.service->engine());
  };
  expect_idle();
  const EngineRuntimeStatistics load = server.service->engine().runtime_statistics();
  std::cout << "reuse paths (root, endpoint, turn closure, replay, anchor, shared):";
  for (const std::uint64_t n : load.selections) std::cout << " " << n;
  std::cout << "; owners evicted " << load.private_owners_evicted << " private, "
            << load.shared_owners_evicted << " shared; state moves " << load.state_moves << ", spilled pages "
            << load.spill_pages << std::endl;

  // A stop while answers of every API, buffered and streamed, are being
  // generated: each is written whole before the workers stop.
  std::vector<Ask> last(kClients);
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kClients; ++i) {
    Ask& a = last[static_cast<std::size_t>(i)];
    a.api = static_cast<Api>(i % 3);
    a.stream = i % 2 == 1;
    a.max_tokens = 24;
    connections.push_back(std::make_unique<Connection>(server.port(), kReadTimeoutSeconds));
    connections.back()->send(http_request("POST", facts(a.api).path, body_of(a, server.model_id())));
    expectations.push_back({a.api, a.stream, Logged::Done});
  }
  const auto sent = std::chrono::steady_clock::now();
  while (server.service->active_requests() < kClients && std::chrono::steady_clock::now() - sent < 30s)
    std::this_thread::sleep_for(1ms);
  const std::uint64_t in_flight = server.service->active_requests();
  EXPECT_TRUE(server.stop());
  EXPECT_GT(in_flight, 0u);
  for (int i = 0; i < kClients; ++i) {
    json answer;
    EXPECT_EQ(answer_fault(last[static_cast<std::size_t>(i)],
                           read_reply(*connections[static_cast<std::size_t>(i)]), answer),
              "")
        << "an answer in flight at the stop";
  }
  expect_idle();
  check_expectations(expectations, check_request_log(server));
}

}  // namespace
}  // namespace drelix::serve
