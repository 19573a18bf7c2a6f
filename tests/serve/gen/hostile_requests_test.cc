// Hostile request framing on a real server: bodies whose size no
// Content-Length declares (chunked, compressed) must meet the payload limit
// like any other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "gen_harness.h"

namespace drelix::serve {
namespace {

using namespace gen_test;
using json = nlohmann::json;

constexpr std::size_t kLimit = 64 * 1024;

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Connection() { ::close(fd_); }

  // Sends everything it can; a server that stops reading early may refuse
  // the rest, which is fine here.
  void send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // One whole response (headers and a Content-Length body): status and body.
  std::pair<int, std::string> response() {
    std::size_t header_end;
    while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {0, ""};
    }
    const std::string head = buffer_.substr(0, header_end);
    std::size_t length = 0;
    const std::size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < header_end + 4 + length) {
      if (!fill()) return {0, ""};
    }
    const int status = std::stoi(head.substr(9, 3));
    std::string body = buffer_.substr(header_end + 4, length);
    buffer_.erase(0, header_end + 4 + length);
    return {status, body};
  }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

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
  // A refused body that was only somewhat too large leaves its connection
  // usable for the next request.
  Connection connection(h.server->bound_port());
  connection.send(post_head("/v1/responses/compact", "Transfer-Encoding: chunked\r\n") + chunked(over));
  EXPECT_EQ(connection.response().first, 413);
  connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(connection.response().first, 200);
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

}  // namespace
}  // namespace drelix::serve
