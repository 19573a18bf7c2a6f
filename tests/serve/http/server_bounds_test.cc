// drelix-serve's bounds under hostile and heavy load, over the real engine
// and the tiny model, seen as clients see them on real connections: a
// request past the admission limit is refused at once and a token count is
// answered beside the admitted requests; a trickling upload loses its share
// of the body budget and a body that waits for a share is timed; paused
// bodies beyond the intake's bound never lock out a new connection; and a
// body over the limit that awaits "100 Continue" is refused at once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serve/http/raw_connection.h"
#include "serve/http/real_engine_server.h"

namespace drelix::serve {
namespace {
namespace server_bounds_test {

using nlohmann::json;
using raw_http::Connection;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string post_head(const std::string& path, std::uint64_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// A chat body of at least `bytes` (padded with trailing white space).
std::string chat_body(const std::string& model, int max_tokens, std::uint64_t bytes = 0) {
  std::string body = json{{"model", model},
                          {"max_tokens", max_tokens},
                          {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}
                         .dump();
  if (body.size() < bytes) body.append(bytes - body.size(), ' ');
  return body;
}

// The status of the next final answer (past interim ones) and its body.
std::pair<int, std::string> final_response(Connection& connection) {
  auto answer = connection.response();
  while (answer.first >= 100 && answer.first < 200) answer = connection.response();
  return answer;
}

// Sends the head of a body of `length`, then one byte of it every
// `interval` on a thread of its own until stopped or refused.
class Trickle {
 public:
  Trickle(int port, const std::string& path, std::uint64_t length, std::chrono::milliseconds interval,
          std::uint64_t bytes_per_send = 1)
      : connection_(port, 30) {
    connection_.send(post_head(path, length));
    thread_ = std::thread([this, interval, bytes_per_send, length] {
      std::uint64_t sent = 0;
      while (!stop_ && sent + bytes_per_send < length) {
        for (auto waited = 0ms; waited < interval && !stop_; waited += 10ms) std::this_thread::sleep_for(10ms);
        if (stop_ || !connection_.try_send(std::string(bytes_per_send, ' '))) break;
        sent += bytes_per_send;
      }
    });
  }
  ~Trickle() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Connection& connection() { return connection_; }

 private:
  Connection connection_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The process's resident peak since the last reset, and its reset (to the
// resident size now); 0 when the kernel does not say.
std::uint64_t resident_peak_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
bool reset_resident_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A body of many copies of `item` in the array that `prefix` opens, of at
// least `bytes`.
std::string many(const std::string& prefix, const std::string& item, const std::string& suffix,
                 std::uint64_t bytes) {
  std::string body = prefix + item;
  while (body.size() + suffix.size() < bytes) body += "," + item;
  return body + suffix;
}

// One generation at a time and one request waiting: the smallest service.
TEST(ServerBounds, PastTheAdmissionLimitRequestsAreRefusedAtOnceAndTokenCountsAnswered) {
  RealEngineServer server(tools::TestModelOptions{}, [](ServeOptions& o) {
    o.max_context = 512;
    o.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, 512, 0};
    o.max_concurrency = 1;
    o.max_pending_requests = 1;
  });
  const std::string& model = server.model_id();
  // Two long generations take both admission slots.
  std::vector<std::unique_ptr<Connection>> admitted;
  for (int i = 0; i < 2; ++i) {
    admitted.push_back(std::make_unique<Connection>(server.port(), 60));
    admitted.back()->send(post("/v1/chat/completions", chat_body(model, 400)));
  }
  const auto sent = Clock::now();
  while (server.service->active_requests() < 2 && Clock::now() - sent < 20s) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server.service->active_requests(), 2u);

  // Three more at once, one per API: each refused as overload, at once.
  struct Refused {
    std::string path;
    std::string body;
    int status;
    std::string code;  // the OpenAI code, or the Anthropic error type
  };
  const std::vector<Refused> refused = {
      {"/v1/chat/completions", chat_body(model, 8), 429, "server_overloaded"},
      {"/v1/messages", chat_body(model, 8), 529, "overloaded_error"},
      {"/v1/responses", json{{"model", model}, {"input", "hi"}, {"max_output_tokens", 8}}.dump(), 429,
       "server_overloaded"},
  };
  std::vector<std::unique_ptr<Connection>> others;
  for (const Refused& r : refused) {
    others.push_back(std::make_unique<Connection>(server.port(), 60));
    others.back()->send(post(r.path, r.body));
  }
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].path);
    const std::string head = others[i]->read_head();
    const int status = head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
    ASSERT_EQ(status, refused[i].status) << head;
    // The overload answer's reason phrase names it.
    if (status == 529) {
      EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 529 Overloaded");
    }
    const std::string body = others[i]->read_body(head).value_or("");
    const json error = json::parse(body)["error"];
    EXPECT_EQ(refused[i].status == 529 ? error["type"] : error["code"], refused[i].code) << body;
  }
  // A token count takes no slot and is answered beside the generations.
  Connection count(server.port(), 60);
  count.send(post("/v1/messages/count_tokens",
                  json{{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}.dump()));
  const auto [count_status, count_body] = final_response(count);
  EXPECT_EQ(count_status, 200) << count_body;
  // All of it while both generations still ran.
  EXPECT_EQ(server.service->active_requests(), 2u);

  for (auto& connection : admitted) EXPECT_EQ(final_response(*connection).first, 200);
  EXPECT_TRUE(server.stop());
  EXPECT_EQ(server.records("request_rejected").size(), refused.size());
  EXPECT_EQ(server.records("request_done").size(), 2u);
}


// Bodies of many empty messages take a hundred and more times their bytes to
// prepare (the request, the template context of every message, the prompt
// and its tokens). Concurrent ones, on a generation route and on a token
// count, share the request memory budget: the server grows by no more than
// it (and what the workers' heap arenas keep), and every body is answered
// (the generation's prompt is too long, the count is given in full).
TEST(ServerBounds, ConcurrentBodiesOfManyEmptyMessagesStayWithinTheRequestMemoryBudget) {
  constexpr std::uint64_t kBudget = 256ull << 20;
  RealEngineServer server(tools::TestModelOptions{}, [](ServeOptions& o) {
    o.max_context = 512;
    o.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, 512, 0};
    o.request_memory_bytes = kBudget;
  });
  const std::string model = json(server.model_id()).dump();
  const std::string chat = many(R"({"max_tokens":1,"messages":[)", R"({"role":"assistant"})", "]}", 512 << 10);
  const std::string input =
      many(R"({"model":)" + model + R"(,"input":[)", R"({"role":"user","content":"a"})", "]}", 512 << 10);
  if (!reset_resident_peak()) GTEST_SKIP() << "the kernel keeps no resettable resident peak";
  const std::uint64_t before = resident_peak_bytes();
  std::vector<std::unique_ptr<Connection>> chats;
  std::vector<std::unique_ptr<Connection>> counts;
  for (int i = 0; i < 4; ++i) {
    chats.push_back(std::make_unique<Connection>(server.port(), 60));
    chats.back()->send_without_waiting(post("/v1/chat/completions", chat));
    counts.push_back(std::make_unique<Connection>(server.port(), 60));
    counts.back()->send_without_waiting(post("/v1/responses/input_tokens", input));
  }
  for (auto& connection : chats) {
    const auto [status, body] = final_response(*connection);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(json::parse(body)["error"]["code"], "context_length_exceeded") << body;
  }
  for (auto& connection : counts) {
    const auto [status, body] = final_response(*connection);
    EXPECT_EQ(status, 200) << body;
    EXPECT_GT(json::parse(body)["input_tokens"].get<int>(), 512) << body;
  }
  const std::uint64_t growth = resident_peak_bytes() - before;
  // Beside the budget, each worker that served one of them keeps some 10 MiB
  // in its heap arena after the trim. Without the budget the growth passes
  // 600 MiB.
  constexpr std::uint64_t kArenaSlack = 64ull << 20;
  EXPECT_LE(growth, kBudget + kArenaSlack) << growth / (1 << 20) << " MiB";
  EXPECT_EQ(server.server->request_memory().used(), 0u);
}

// Two unauthenticated uploads declare the limit and send a byte every 3 s:
// never 10 s without progress, but far below the minimum rate. After the
// grace they are answered 408 and give their shares back, and a 1 MiB body
// that waited for a share is read and answered.
TEST(ServerBounds, ATricklingUploadLosesItsShareOfTheBodyBudget) {
  RealEngineServer server(tools::TestModelOptions{}, [](ServeOptions& o) {
    o.max_context = 512;
    o.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, 512, 0};
    o.max_request_bytes = 4 << 20;
  });
  Trickle a(server.port(), "/v1/chat/completions", 4 << 20, 3000ms);
  Trickle b(server.port(), "/v1/chat/completions", 4 << 20, 3000ms);
  std::this_thread::sleep_for(300ms);  // both hold their shares
  Connection waiting(server.port(), 30);
  waiting.send_without_waiting(post("/v1/chat/completions", chat_body(server.model_id(), 1, 1 << 20)));
  const auto [status, body] = final_response(waiting);
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(a.connection().response().first, 408);
  EXPECT_EQ(b.connection().response().first, 408);
}

// Two uploads at the limit keep the minimum rate and so their shares; more
// than the intake's bound of 300 KB bodies then wait for room. A new
// connection's /health is answered every time (the waiting bodies are the
// ones closed over the bound), and no body waits for room without end.
TEST(ServerBounds, PausedBodiesNeitherLockOutANewConnectionNorWaitWithoutEnd) {
  RealEngineServer server(tools::TestModelOptions{}, [](ServeOptions& o) {
    o.max_context = 512;
    o.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, 512, 0};
    o.max_request_bytes = 4 << 20;
  });
  // 128 KiB/s, twice the minimum rate.
  Trickle a(server.port(), "/v1/chat/completions", 4 << 20, 250ms, 32 * 1024);
  Trickle b(server.port(), "/v1/chat/completions", 4 << 20, 250ms, 32 * 1024);
  std::this_thread::sleep_for(300ms);
  constexpr int kPaused = 1100;  // the intake's bound is 1,024
  const std::string body = post("/v1/chat/completions", chat_body(server.model_id(), 1, 300 * 1000));
  std::vector<std::unique_ptr<Connection>> paused;
  const auto flooded = Clock::now();
  for (int i = 0; i < kPaused; ++i) {
    paused.push_back(std::make_unique<Connection>(server.port(), 30));
    paused.back()->send_without_waiting(body);
  }
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    Connection health(server.port(), 10);
    health.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(health.response().first, 200);
  }
  // The first in line is read beside the uploads and answered. One further
  // back ends within 20 s: answered (200, or 429 past the admission limit),
  // refused once it has gone 10 s without a byte read (408), or, read
  // whole while every worker was busy and their queue full, closed
  // unanswered (0).
  EXPECT_EQ(paused.front()->response().first, 200);
  const int middle = paused[kPaused / 2]->response().first;
  EXPECT_TRUE(middle == 200 || middle == 429 || middle == 408 || middle == 0) << middle;
  EXPECT_LT(Clock::now() - flooded, 20s);
}

// Two uploads declare the limit and keep just above the minimum rate (72,000
// B/s): they hold only what they have sent, so a 1 MiB body beside them, and
// then one near the limit, is read and answered at once, not after 10 s of
// waiting for a share.
TEST(ServerBounds, SlowUploadsHoldOnlyWhatTheySentAndABodyBesideThemIsAnswered) {
  RealEngineServer server(tools::TestModelOptions{}, [](ServeOptions& o) {
    o.max_context = 512;
    o.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, 512, 0};
    o.max_request_bytes = 4 << 20;
  });
  Trickle a(server.port(), "/v1/chat/completions", 4 << 20, 100ms, 7200);
  Trickle b(server.port(), "/v1/chat/completions", 4 << 20, 100ms, 7200);
  std::this_thread::sleep_for(300ms);
  const auto sent = Clock::now();
  Connection beside(server.port(), 30);
  beside.send_without_waiting(post("/v1/chat/completions", chat_body(server.model_id(), 1, 1 << 20)));
  const auto [status, body] = final_response(beside);
  EXPECT_EQ(status, 200) << body;
  EXPECT_LT(Clock::now() - sent, 5s);
  // So is one near the limit: the memory holds it beside what they sent.
  Connection large(server.port(), 30);
  large.send_without_waiting(post("/v1/chat/completions", chat_body(server.model_id(), 1, 3584 << 10)));
  const auto [large_status, large_body] = final_response(large);
  EXPECT_EQ(large_status, 200) << large_body;
  EXPECT_LT(Clock::now() - sent, 10s);
  // The uploads still hold their connections.
  EXPECT_TRUE(a.connection().quiet());
  EXPECT_TRUE(b.connection().quiet());
}

// A body over the limit that awaits "100 Continue" is refused at once,
// and the answer that ends its connection offers no keep-alive.
TEST(ServerBounds, ABodyOverTheLimitAwaitingContinueIsRefusedAtOnce) {
  RealEngineServer server(tools::TestModelOptions{}, [](ServeOptions& o) {
    o.max_context = 512;
    o.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, 512, 0};
    o.max_request_bytes = 1 << 20;
  });
  Connection connection(server.port());
  connection.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Expect: 100-continue\r\nContent-Length: " +
                  std::to_string(2 << 20) + "\r\n\r\n");
  const std::string head = connection.read_head();
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 413") << head;
  EXPECT_EQ(Connection::header_value(head, "Connection"), "close") << head;
  EXPECT_FALSE(Connection::header_value(head, "Keep-Alive")) << head;
  const std::optional<std::string> error = connection.read_body(head);
  ASSERT_TRUE(error);
  EXPECT_EQ(json::parse(*error)["error"]["code"], "request_too_large");
  EXPECT_TRUE(connection.closed_by_server());
}

}  // namespace server_bounds_test
}  // namespace
}  // namespace drelix::serve
