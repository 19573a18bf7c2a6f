// Hostile request framing on a real server: bodies whose size no
// Content-Length declares (chunked, compressed) must meet the payload limit
// like any other.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gen_harness.h"
#include "serve/http/http_parse_budget.h"
#include "serve/http/raw_connection.h"

namespace drelix::serve {
namespace {
namespace hostile_requests_test {

using namespace gen_test;
using json = nlohmann::json;
using raw_http::Connection;

constexpr std::size_t kLimit = 64 * 1024;

std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 8192) {
    const std::string piece = body.substr(at, 8192);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string gzipped(const std::string& body) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, body.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A valid chat request padded with whitespace to `size` bytes.
std::string chat_body(std::size_t size) {
  std::string body =
      json{
          {"model", "Qwen3.5-Test"}, {"max_tokens", 2}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}
          .dump();
  body.pop_back();
  body += std::string(size - body.size() - 1, ' ') + "}";
  return body;
}

std::string post_head(const std::string& path, const std::string& framing) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + framing +
         "\r\n";
}

// A multipart form (no JSON document) with one field holding `value`.
std::string multipart(const std::string& path, const std::string& value) {
  const std::string body =
      "--xx\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + value + "\r\n--xx--\r\n";
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=xx\r\n" +
         "Transfer-Encoding: chunked\r\n\r\n" + chunked(body);
}

TEST(HostileRequests, UndeclaredBodySizesMeetThePayloadLimit) {
  ServerHarness h([](ServeOptions& o) { o.max_request_bytes = kLimit; });
  for (int i = 0; i < 4; ++i) h.scripted->push_reply(hello_reply());
  const std::string fits = chat_body(kLimit);
  const std::string over = chat_body(kLimit + 1);
  const std::string bomb = gzipped(chat_body(64 * kLimit));
  ASSERT_LT(bomb.size(), kLimit);

  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"chunked at the limit",
       post_head("/v1/chat/completions", "Transfer-Encoding: chunked\r\n") + chunked(fits), 200},
      {"chunked one byte over",
       post_head("/v1/chat/completions", "Transfer-Encoding: chunked\r\n") + chunked(over), 413},
      {"gzip within the limit",
       post_head("/v1/chat/completions", "Content-Encoding: gzip\r\nContent-Length: " +
                                             std::to_string(gzipped(fits).size()) + "\r\n") +
           gzipped(fits),
       200},
      {"gzip inflating past the limit",
       post_head("/v1/chat/completions",
                 "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n") +
           bomb,
       413},
      {"unrouted chunked over", post_head("/v1/nothing", "Transfer-Encoding: chunked\r\n") + chunked(over),
       413},
      {"unrouted chunked", post_head("/v1/nothing", "Transfer-Encoding: chunked\r\n") + chunked("{}"), 404},
      {"anthropic chunked over", post_head("/v1/messages", "Transfer-Encoding: chunked\r\n") + chunked(over),
       413},
      {"multipart form", multipart("/v1/chat/completions", "hello"), 400},
      {"multipart form over the limit", multipart("/v1/chat/completions", over), 413},
      {"GET naming a coding without a body",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\n\r\n", 200},
      {"GET with a gzip body",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       400},
      {"GET with a chunked body",
       "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(over),
       400},
  };
  for (const Case& c : cases) {
    Connection connection(h.server->bound_port());
    connection.send(c.request);
    const auto [status, body] = connection.response();
    EXPECT_EQ(status, c.status) << c.name << "\n" << body;
    if (status == 400 && c.name == "multipart form") {
      EXPECT_EQ(json::parse(body)["error"]["message"], "request body is not valid JSON");
    }
    if (status == 413) {
      const json error = json::parse(body);
      const bool anthropic = c.name.rfind("anthropic", 0) == 0;
      EXPECT_EQ(anthropic ? error["error"]["type"] : error["error"]["code"], "request_too_large") << c.name;
    }
  }
  // A body is refused as soon as its framing passes the limit, before the
  // rest of it is read; its connection then closes.
  Connection connection(h.server->bound_port());
  connection.send(post_head("/v1/responses/compact", "Transfer-Encoding: chunked\r\n") + chunked(over));
  EXPECT_EQ(connection.response().first, 413);
  EXPECT_TRUE(connection.closed_by_server());
}

// Every request takes its share of the server's memory budget: while other
// requests hold it, a request waits, and goes on once they are gone.
TEST(HostileRequests, BodiesWaitForTheServersRequestMemoryBudget) {
  ServerHarness h;
  h.scripted->push_reply(hello_reply());
  RequestMemoryBudget& budget = h.server->request_memory();
  auto held = std::make_unique<RequestMemoryBudget::Share>(budget.reserve_bytes(budget.capacity(), 0));
  Connection connection(h.server->bound_port());
  const std::string body = chat_body(4096);
  connection.send(
      post_head("/v1/chat/completions", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(connection.quiet());
  held.reset();
  EXPECT_EQ(connection.response().first, 200);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(HostileRequests, FailureMessagesThatAreNotUtf8StillReachTheClient) {
  // An engine or frontend message may quote bytes that are not UTF-8; the
  // error body keeps the message with the bad bytes replaced, buffered and
  // in-band.
  const std::string replaced = "bad \xef\xbf\xbd byte";
  const auto bad = [] { return std::make_exception_ptr(std::runtime_error("bad \xff byte")); };
  const json messages = {{{"role", "user"}, {"content", "hi"}}};
  struct Route {
    std::string path;
    json body;
  };
  const std::vector<Route> routes = {
      {"/v1/chat/completions", {{"model", "Qwen3.5-Test"}, {"messages", messages}}},
      {"/v1/messages", {{"model", "m"}, {"max_tokens", 16}, {"messages", messages}}},
      {"/v1/responses", {{"model", "Qwen3.5-Test"}, {"input", "hi"}}},
  };
  for (const Route& route : routes) {
    ServerHarness h;
    h.scripted->fail_next_prepare(bad());
    const auto buffered = h.post(route.path, route.body);
    ASSERT_TRUE(buffered) << route.path;
    EXPECT_EQ(buffered->status, 500) << route.path;
    EXPECT_NE(buffered->body.find(replaced), std::string::npos) << route.path << "\n" << buffered->body;

    h.scripted->push_reply(failing_reply(bad()));
    json streamed_body = route.body;
    streamed_body["stream"] = true;
    const auto streamed = h.post(route.path, streamed_body);
    ASSERT_TRUE(streamed) << route.path;
    EXPECT_EQ(streamed->status, 200) << route.path;
    EXPECT_NE(streamed->body.find(replaced), std::string::npos) << route.path << "\n" << streamed->body;
  }
}

}  // namespace hostile_requests_test
}  // namespace
}  // namespace drelix::serve
