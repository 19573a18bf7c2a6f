// The connection layer of the HTTP server on a real socket: requests are
// read whole before a worker serves them, in order, with their framing
// enforced, and slow, idle or surplus clients never hold a worker.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "serve/http/http_body.h"
#include "serve/http/http_connection.h"
#include "serve/http/http_lib_server.h"
#include "serve/http/raw_connection.h"

namespace drelix::serve {
namespace {

using namespace std::chrono_literals;
using raw_http::Connection;
using Clock = std::chrono::steady_clock;

ConnectionLimits small_limits() {
  ConnectionLimits limits;
  limits.frame = FrameLimits{4096, 32, 1024};
  limits.workers = WorkerPoolLimits{2, 2, 1, 3000ms};
  limits.idle_timeout = 300ms;
  limits.request_timeout = 300ms;
  limits.linger_timeout = 200ms;
  return limits;
}

// Requests for "/light..." are light jobs.
bool light_request(const RequestLine& line) { return line.target.substr(0, 6) == "/light"; }

class LibServer {
 public:
  explicit LibServer(const ConnectionLimits& limits)
      : server_(limits, light_request), released_(release_.get_future().share()) {
    server_.Get("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.get_param_value("n"), "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, "text/plain");
    });
    server_.Get("/block", [this](const httplib::Request&, httplib::Response& response) {
      released_.wait();
      response.set_content("done", "text/plain");
    });
    // Reads its body as the server's routes do.
    server_.Post("/bounded", [limit = limits.frame.max_body_bytes](const httplib::Request& request,
                                                                   httplib::Response& response,
                                                                   const httplib::ContentReader& reader) {
      std::string body;
      if (read_bounded_body(request, reader, limit, body, response) == BodyRead::Complete)
        response.set_content(body, "text/plain");
    });
    server_.Get("/light", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("light", "text/plain");
    });
    // Waits up to a second for the client to be seen gone.
    // Waits for the client to leave, for 1 s or the `ms` of the query.
    server_.Get("/until-gone", [this](const httplib::Request& request, httplib::Response& response) {
      const std::chrono::milliseconds window(
          request.has_param("ms") ? std::stol(request.get_param_value("ms")) : 1000);
      const auto start = Clock::now();
      bool gone = false;
      while (Clock::now() - start < window && !(gone = HttpConnection::current()->peer_closed()))
        std::this_thread::sleep_for(5ms);
      if (gone) gone_after_.set_value(Clock::now() - start);
      response.set_content(gone ? "gone" : "stayed", "text/plain");
    });
    server_.Get("/nodelay", [](const httplib::Request&, httplib::Response& response) {
      int value = 0;
      socklen_t length = sizeof value;
      ::getsockopt(HttpConnection::current()->socket(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
      response.set_content(std::to_string(value), "text/plain");
    });
    // A body from a content provider, as the JSON answers are written,
    // produced after a pause.
    server_.Get("/provided", [this](const httplib::Request&, httplib::Response& response) {
      started_.set_value();
      std::this_thread::sleep_for(200ms);
      auto body = std::make_shared<std::string>(100000, 'p');
      response.set_content_provider(
          body->size(), "text/plain", [body](std::size_t offset, std::size_t size, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, std::min(size, body->size() - offset));
          });
    });
    port = server_.bind_to_any_port("127.0.0.1");
    server_.raise_backlog();
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      stopped_ = true;
    });
  }
  ~LibServer() {
    release();
    stop();
  }
  // Returns once the accept loop has ended and the workers are joined.
  void stop() {
    if (!thread_.joinable()) return;
    while (!stopped_) {
      server_.stop_listening();
      std::this_thread::sleep_for(5ms);
    }
    thread_.join();
  }
  void release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }
  std::future<Clock::duration> gone_after() { return gone_after_.get_future(); }
  std::future<void> provider_started() { return started_.get_future(); }

  int port = 0;

 private:
  HttpLibServer server_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<bool> released_flag_{false};
  std::promise<Clock::duration> gone_after_;
  std::promise<void> started_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string hex_size(const std::string& text) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", text.size());
  return size;
}

TEST(ConnectionQueue, PipelinedRequestsAreAnsweredInOrderAndUnreadBodiesSkipped) {
  LibServer server(small_limits());
  Connection connection(server.port);
  const std::string smuggled = get("/echo?n=smuggled");
  // Two requests in one write; the first carries a body (which GET routes
  // never read) that looks like a request and must never be answered.
  connection.send(get("/echo?n=1", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") + smuggled +
                  get("/echo?n=2") + get("/echo?n=3", "Transfer-Encoding: chunked\r\n") + hex_size(smuggled) +
                  "\r\n" + smuggled + "\r\n0\r\n\r\n" + get("/echo?n=4", "Connection: close\r\n"));
  for (const char* expected : {"1", "2", "3", "4"}) {
    const auto [status, body] = connection.response();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, expected);
  }
  EXPECT_TRUE(connection.closed_by_server());
}

TEST(ConnectionQueue, ABodyAwaitingContinueIsInvitedOnce) {
  LibServer server(small_limits());
  Connection connection(server.port);
  connection.send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  const auto [interim, nothing] = connection.response();
  EXPECT_EQ(interim, 100);
  connection.send("hello");
  const auto [status, body] = connection.response();
  EXPECT_EQ(status, 200);  // not a second 100
  EXPECT_EQ(body, "hello");
}

TEST(ConnectionQueue, OversizedHeadsAndAmbiguousFramingAreRefusedAndClosed) {
  LibServer server(small_limits());
  std::string many_lines;
  for (int i = 0; i < 10000; ++i) many_lines += "X-Line: " + std::to_string(i) + "\r\n";
  const struct {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"many header lines", get("/echo?n=1", many_lines), 431},
      {"one long header", get("/echo?n=1", "X-Long: " + std::string(5000, 'a') + "\r\n"), 431},
      {"length and chunked", get("/echo?n=1", "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"two lengths", get("/echo?n=1", "Content-Length: 0\r\nContent-Length: 0\r\n"), 400},
      {"within the limits", get("/echo?n=1", "X-A: 1\r\nX-B: 2\r\n"), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(server.port);
    connection.send(c.request);
    EXPECT_EQ(connection.response().first, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(connection.closed_by_server());
    }
  }
}

// 200 idle connections, 30 with half a head and 30 with half a body.
struct WaitingClients {
  explicit WaitingClients(int port) {
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Connection>(port));
    for (int i = 0; i < 30; ++i) {
      slow_head.push_back(std::make_unique<Connection>(port));
      slow_head.back()->send("GET /echo?n=1 HTTP/1.1\r\nHo");
      slow_body.push_back(std::make_unique<Connection>(port));
      slow_body.back()->send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789");
    }
  }
  std::vector<std::unique_ptr<Connection>> idle, slow_head, slow_body;
};

TEST(ConnectionQueue, IdleAndSlowClientsNeverHoldAWorker) {
  {
    // Two workers, 260 connections waiting, their deadlines beyond the
    // test: a ready request is served beside them, not once one of them
    // timed out (none has been answered or closed).
    ConnectionLimits patient = small_limits();
    patient.idle_timeout = 60s;
    patient.request_timeout = 60s;
    LibServer server(patient);
    WaitingClients waiting(server.port);
    Connection ready(server.port);
    ready.send(get("/echo?n=ok"));
    EXPECT_EQ(ready.response().second, "ok");
    for (const auto* group : {&waiting.idle, &waiting.slow_head, &waiting.slow_body}) {
      for (const auto& connection : *group) EXPECT_TRUE(connection->quiet());
    }
  }
  // Each waiting request has a deadline for its whole head and body (408),
  // each idle connection a keep-alive deadline.
  LibServer server(small_limits());
  WaitingClients waiting(server.port);
  EXPECT_EQ(waiting.slow_head.front()->response().first, 408);
  EXPECT_EQ(waiting.slow_body.front()->response().first, 408);
  EXPECT_TRUE(waiting.idle.front()->closed_by_server());
}

TEST(ConnectionQueue, AFloodOfIdleConnectionsClosesTheOldestNotTheNewest) {
  ConnectionLimits limits = small_limits();
  limits.max_waiting_connections = 20;
  limits.idle_timeout = 10s;  // only the bound can close them here
  LibServer server(limits);
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Connection>(server.port));
    std::this_thread::sleep_for(1ms);  // distinct deadlines, oldest first
  }
  // The intake trims the flood when it next runs, which under load may be
  // after the last of them arrived; the newcomer comes once it has.
  ASSERT_TRUE(idle.front()->closed_by_server());
  Connection fresh(server.port);
  fresh.send(get("/echo?n=fresh"));
  EXPECT_EQ(fresh.response().second, "fresh");
  EXPECT_FALSE(idle.back()->closed_by_server(0ms));
}

TEST(ConnectionQueue, ReadyRequestsBeyondThePoolAndItsQueueAreClosedUnanswered) {
  ConnectionLimits limits = small_limits();
  limits.workers = WorkerPoolLimits{1, 1, 1, 3000ms};
  LibServer server(limits);
  Connection busy(server.port), queued(server.port), refused(server.port);
  busy.send(get("/block"));
  std::this_thread::sleep_for(50ms);
  queued.send(get("/block"));
  std::this_thread::sleep_for(50ms);
  refused.send(get("/echo?n=1"));
  EXPECT_TRUE(refused.closed_by_server());
  server.release();
  EXPECT_EQ(busy.response().second, "done");
  EXPECT_EQ(queued.response().second, "done");
}

// Limits for the body budget: bodies up to 64 KiB, 16 KiB of them read
// without a share, two bodies at the limit at once.
ConnectionLimits budget_limits() {
  ConnectionLimits limits = small_limits();
  limits.frame.max_body_bytes = 64 * 1024;
  limits.small_body_bytes = 16 * 1024;
  limits.max_buffered_bytes = 2 * 64 * 1024;
  limits.request_timeout = 1000ms;
  return limits;
}

std::string post_head(std::uint64_t length) {
  return "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Uploads that stall hold at most one body's share each and end after a
// pause without progress; meanwhile small bodies pass, a large one waits
// for a share, and a slow upload that keeps making progress (within the
// rate's grace) is not cut off.
TEST(ConnectionQueue, StalledUploadsNeitherPauseOthersNorOutliveTheirProgress) {
  const ConnectionLimits limits = budget_limits();
  LibServer server(limits);
  const std::uint64_t limit = limits.frame.max_body_bytes;
  Connection stalled_a(server.port), stalled_b(server.port);
  stalled_a.send(post_head(limit) + std::string(limit - 1, 'a'));
  stalled_b.send(post_head(limit) + std::string(limit - 1, 'b'));
  std::this_thread::sleep_for(100ms);
  Connection small(server.port);
  small.send(post_head(12000) + std::string(12000, 's'));  // more than a head's worth
  EXPECT_EQ(small.response().second, std::string(12000, 's'));
  EXPECT_TRUE(stalled_a.quiet());  // answered before the stalled uploads end
  // Its wait for a share is timed as well: it comes late enough to outlast
  // the stalled uploads.
  std::this_thread::sleep_for(300ms);
  Connection large(server.port), slow(server.port);
  large.send(post_head(limit) + std::string(limit, 'l'));
  // 1.6 s in all, more than the time-out, but never 1 s without a byte.
  slow.send(post_head(8));
  for (char c : std::string("slowbody")) {
    std::this_thread::sleep_for(200ms);
    slow.send(std::string(1, c));
  }
  EXPECT_EQ(slow.response().second, "slowbody");
  EXPECT_EQ(stalled_a.response().first, 408);
  EXPECT_EQ(stalled_b.response().first, 408);
  EXPECT_EQ(large.response().second, std::string(limit, 'l'));
}

// Three bodies at the limit arriving together, where the budget holds two:
// two take their shares, the third waits for one, and all complete.
TEST(ConnectionQueue, BodiesArrivingTogetherAllCompleteInTurn) {
  const ConnectionLimits limits = budget_limits();
  LibServer server(limits);
  const std::uint64_t limit = limits.frame.max_body_bytes;
  std::vector<std::unique_ptr<Connection>> uploads;
  for (char c : std::string("xyz")) {
    uploads.push_back(std::make_unique<Connection>(server.port));
    uploads.back()->send(post_head(limit) + std::string(limit / 4 * 3, c));
  }
  std::this_thread::sleep_for(100ms);
  for (std::size_t i = 0; i < uploads.size(); ++i)
    uploads[i]->send(std::string(limit - limit / 4 * 3, "xyz"[i]));
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const auto [status, body] = uploads[i]->response();
    EXPECT_EQ(status, 200) << i;
    EXPECT_EQ(body, std::string(limit, "xyz"[i])) << i;
  }
}

// Bodies hold what they sent and a window beyond it. When the bytes of
// those after it leave the first in line no room for its window, the last
// in line gives way (503) and the first completes; a stalled one ends on
// its own time limit.
TEST(ConnectionQueue, TheFirstBodyInLineAlwaysFindsRoomAndTheLastGivesWay) {
  ConnectionLimits limits = budget_limits();
  limits.share_window_bytes = 8 * 1024;
  LibServer server(limits);
  const std::uint64_t limit = limits.frame.max_body_bytes;
  Connection a(server.port), b(server.port), c(server.port);
  a.send(post_head(limit) + std::string(20 * 1024, 'a'));
  std::this_thread::sleep_for(50ms);
  b.send(post_head(limit) + std::string(56 * 1024, 'b'));
  std::this_thread::sleep_for(50ms);
  c.send_without_waiting(post_head(limit) + std::string(56 * 1024, 'c'));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(c.quiet());  // it waits for room, holding what it sent
  a.send(std::string(40 * 1024, 'a'));
  EXPECT_EQ(c.response().first, 503);
  a.send(std::string(limit - 60 * 1024, 'a'));
  EXPECT_EQ(a.response().second, std::string(limit, 'a'));
  EXPECT_EQ(b.response().first, 408);
}

// A body is refused as soon as its framing passes the limit, before the
// client has sent it.
TEST(ConnectionQueue, AChunkedBodyIsRefusedAsSoonAsItPassesTheLimit) {
  const ConnectionLimits limits = budget_limits();
  LibServer server(limits);
  Connection connection(server.port);
  connection.send("POST /bounded HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" +
                  std::string(0x8000, 'c') + "\r\n8001\r\n");
  EXPECT_EQ(connection.response().first, 413);
  EXPECT_TRUE(connection.closed_by_server());
}

// Only a reset or a failed write is a disconnect: a client that has
// finished sending may still be reading its answer, while one that closed
// its socket answers the interim line with a reset.
TEST(ConnectionQueue, AClientThatLeavesIsSeenWhileOneThatHalfClosesIsAnswered) {
  enum class Leave { HalfClose, Close, Reset };
  for (const Leave leave : {Leave::HalfClose, Leave::Close, Leave::Reset}) {
    SCOPED_TRACE(static_cast<int>(leave));
    LibServer server(small_limits());
    auto gone_after = server.gone_after();
    Connection connection(server.port);
    // A client that leaves is waited for as long as a hang guard allows.
    connection.send(get(leave == Leave::HalfClose ? "/until-gone" : "/until-gone?ms=60000"));
    std::this_thread::sleep_for(100ms);
    switch (leave) {
      case Leave::HalfClose:
        connection.half_close();
        break;
      case Leave::Close:
        connection.close_now();
        break;
      case Leave::Reset:
        connection.reset_now();
        break;
    }
    if (leave == Leave::HalfClose) {
      auto [status, body] = connection.response();
      if (status == 100) std::tie(status, body) = connection.response();  // the interim line
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, "stayed");
      EXPECT_TRUE(connection.closed_by_server());
    } else {
      ASSERT_EQ(gone_after.wait_for(60s), std::future_status::ready);
    }
  }
}

TEST(ConnectionQueue, AnswersGoOutWithoutWaitingForAcknowledgements) {
  LibServer server(small_limits());
  Connection connection(server.port);
  connection.send(get("/nodelay"));
  EXPECT_EQ(connection.response().second, "1");
}

// One worker is kept for light requests: they are answered while every
// other worker is held, and an ordinary request pipelined behind a light one
// waits for an ordinary worker.
TEST(ConnectionQueue, LightRequestsAreServedWhileEveryOtherWorkerIsHeld) {
  ConnectionLimits limits = small_limits();
  limits.workers = WorkerPoolLimits{2, 2, 2, 3000ms, 1};
  LibServer server(limits);
  Connection busy(server.port), queued(server.port), light(server.port);
  busy.send(get("/block"));
  std::this_thread::sleep_for(50ms);
  queued.send(get("/block"));
  std::this_thread::sleep_for(50ms);
  light.send(get("/light") + get("/echo?n=behind") + get("/light?n=2"));
  EXPECT_EQ(light.response().second, "light");
  EXPECT_FALSE(light.closed_by_server(200ms));  // nothing more until a worker is free
  server.release();
  EXPECT_EQ(busy.response().second, "done");
  EXPECT_EQ(queued.response().second, "done");
  EXPECT_EQ(light.response().second, "behind");
  EXPECT_EQ(light.response().second, "light");
}

// A stop while answers are being produced ends the accept loop at once, and
// every answer in hand is still written whole.
TEST(ConnectionQueue, AStopWritesEveryAnswerInHandWhole) {
  LibServer server(small_limits());
  auto started = server.provider_started();
  Connection connection(server.port);
  connection.send(get("/provided"));
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  server.stop();
  const auto [status, body] = connection.response();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, std::string(100000, 'p'));
  EXPECT_TRUE(connection.closed_by_server());
}

}  // namespace
}  // namespace drelix::serve
