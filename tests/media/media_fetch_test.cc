// URL fetches against a local HTTP server on 127.0.0.1. No traffic leaves the
// loopback interface: every test either connects to the local server or is
// refused before connecting.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "media/media_url.h"

namespace drelix::product::media_acquire {
namespace {
namespace media_fetch_test {

using namespace std::chrono_literals;

// Serves one route for each behaviour the fetcher has to cope with. The constructor registers the
// routes, binds a free port, starts the thread and waits for the server to run, so a test can send
// requests at once. Handlers run on other threads than the test, which is why the stop flag and
// the byte counter are atomic, while port_ is set before the thread starts. Some handlers capture
// this, so the object must stay in place while the server runs.
class LocalServer {
 public:
  explicit LocalServer(const std::string& host = "127.0.0.1") : host_(host) {
    server_.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    server_.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t n = std::stoul(req.matches[1]);
      // A chunked answer carries no Content-Length, so the client can notice an excess only by
      // counting what arrives.
      res.set_chunked_content_provider("application/octet-stream",
                                       [n](std::size_t, httplib::DataSink& sink) {
                                         const std::string body(n, 'y');
                                         sink.write(body.data(), body.size());
                                         sink.done();
                                         return true;
                                       });
    });
    // A countdown: /redirect/3 leads to /redirect/2 and so on until /redirect/0 returns the body,
    // so the number is exactly how many redirects must be followed. The Location has no host, so
    // the fetcher has to resolve it against the current URL.
    server_.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("final", "text/plain");
      } else {
        res.status = 302;
        res.set_header("Location", "/redirect/" + std::to_string(left - 1));
      }
    });
    server_.Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    // port_ is still 0 when this handler is registered; it is read only when a request arrives,
    // after the bind.
    server_.Get("/to-second", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://second.test:" + std::to_string(port_) + "/bytes/3");
    });
    // Answers nothing for up to 5 s (or until the server stops).
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // 250 waits of 20 ms make the 5 s. Sleeping in short steps lets the handler notice the stop
      // flag soon.
      for (int i = 0; i < 250 && !stopping_; ++i) std::this_thread::sleep_for(20ms);
      res.set_content("late", "text/plain");
    });
    // One byte every 20 ms, at most 250 bytes; counts the bytes it sent.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      slow_bytes_ = 0;
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         // The provider is called again for each piece, with
                                         // offset being the number of bytes already sent. At one
                                         // byte per call the body ends at 250, after at least 5 s.
                                         if (stopping_ || offset >= 250) {
                                           sink.done();
                                           return true;
                                         }
                                         std::this_thread::sleep_for(20ms);
                                         // A failed write means that the connection is gone.
                                         // Returning false ends the answer, and the counter keeps
                                         // the last byte that was written.
                                         if (!sink.write("z", 1)) return false;
                                         slow_bytes_ = offset + 1;
                                         return true;
                                       });
    });
    // Binding is separate from listening so that the port is known before the thread starts. When
    // the host cannot be bound, for example without IPv6, no thread is started and bound() returns
    // false.
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most 500 * 2 ms = 1 s, so a server that never comes up does not hang the test run.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(2ms);
  }
  ~LocalServer() {
    // The flag is set before stop() so that a handler in /stall or /slow gives up after its
    // current 20 ms wait. Otherwise shutting down could take until the end of its 5 s answer. The
    // thread must be joined before the members it uses are destroyed.
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // The bytes the last "/slow" answer sent.
  std::uint64_t slow_bytes_sent() const { return slow_bytes_; }

 private:
  std::string host_;
  httplib::Server server_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> slow_bytes_{0};
  int port_ = 0;
  std::thread thread_;
};

// The tests share one server, started before the first and deleted after the last. They reach it
// through fetch_text for expected successes and failure for expected errors, both thin wrappers
// around fetch_media_url.
class MediaFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new LocalServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Each call returns a new object, so what a test changes stays in that test. The 10 s total is
  // longer than the 5 s of /stall and of an undisturbed /slow, so those end early only when a test
  // lowers a time-out, sets a deadline or cancels.
  MediaAcquisitionOptions options() const {
    MediaAcquisitionOptions o;
    o.byte_limit = 1000;
    o.connect_timeout_ms = 2000;
    o.total_timeout_ms = 10000;
    o.max_redirects = 3;
    o.allow_remote_urls = true;
    o.allow_private_addresses = true;  // the server is on loopback
    return o;
  }

  static std::string fetch_text(const std::string& url, const MediaAcquisitionOptions& o,
                                const FetchHooks& hooks = {}) {
    const auto bytes = fetch_media_url(url, o, hooks);
    return std::string(bytes.begin(), bytes.end());
  }

  // The failure as "kind: message", or "invalid: message".
  static std::string failure(const std::string& url, const MediaAcquisitionOptions& o,
                             const FetchHooks& hooks = {}) {
    // The number in front tells the kinds of Error apart, and "invalid" marks a request refused as
    // a bad argument. Other exceptions are not caught and fail the test.
    try {
      fetch_media_url(url, o, hooks);
    } catch (const Error& e) {
      return std::to_string(e.kind) + ": " + e.what();
    } catch (const std::invalid_argument& e) {
      return std::string("invalid: ") + e.what();
    }
    return "<fetched>";
  }

  static LocalServer* server_;
};

LocalServer* MediaFetchTest::server_ = nullptr;

TEST_F(MediaFetchTest, RedirectChainsAndStatuses) {
  EXPECT_EQ(fetch_text(server_->url("/redirect/3"), options()), "final");
  // With a limit of 3 the fourth redirect is not followed, and its 302 is reported like any other
  // unwanted status.
  EXPECT_EQ(failure(server_->url("/redirect/4"), options()), "1: media URL returned HTTP 302");
  auto none = options();
  none.max_redirects = 0;
  EXPECT_EQ(fetch_text(server_->url("/redirect/0"), none), "final");
  EXPECT_EQ(failure(server_->url("/redirect/1"), none), "1: media URL returned HTTP 302");
  // A negative limit fails even for a URL that does not redirect, so it does not mean the same as
  // 0.
  none.max_redirects = -1;
  EXPECT_EQ(failure(server_->url("/redirect/0"), none), "1: too many media URL redirects");
  EXPECT_EQ(failure(server_->url("/no-location"), options()), "1: media URL redirect has no location");
  EXPECT_EQ(failure(server_->url("/missing"), options()), "1: media URL returned HTTP 404");
  // At this level a 204 without a body is a success. acquire() adds the check for empty data, as
  // the next test shows.
  EXPECT_TRUE(fetch_media_url(server_->url("/empty"), options(), {}).empty());
  EXPECT_EQ(fetch_text(server_->url("/agent"), options()), "drelix/vision");
}

TEST_F(MediaFetchTest, AcquireRefusesAnEmptyBody) {
  MediaSource source;
  source.kind = MediaSource::kUrl;
  source.location = server_->url("/empty");
  try {
    acquire(source, options());
    // Reached only if acquire() returns normally, which would mean that the empty body was
    // accepted.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "media source contains no data");
  }
  source.location = server_->url("/bytes/7");
  EXPECT_EQ(acquire(source, options()).size(), 7u);
}

TEST_F(MediaFetchTest, ByteLimitWithAndWithoutContentLength) {
  auto o = options();
  o.byte_limit = 100;
  EXPECT_EQ(fetch_text(server_->url("/bytes/100"), o).size(), 100u);
  EXPECT_EQ(fetch_text(server_->url("/chunked/100"), o).size(), 100u);
  // The limit is inclusive, so 100 bytes pass and 101 fail. Here the excess is already visible in
  // the Content-Length header, whereas the chunked request below reveals it only in the body.
  EXPECT_EQ(failure(server_->url("/bytes/101"), o), "0: media URL exceeds byte limit");
  EXPECT_EQ(failure(server_->url("/chunked/101"), o), "0: media URL exceeds byte limit");
}

TEST_F(MediaFetchTest, AddressPolicyHoldsOnEveryHop) {
  auto o = options();
  o.allow_private_addresses = false;
  EXPECT_EQ(failure(server_->url("/bytes/3"), o),
            "invalid: media URL resolves only to disallowed network addresses");
  // A test policy that lets the local server in, and a resolver that sends
  // "second.test" to a private address: the redirect is refused before any
  // connection is made.
  FetchHooks hooks;
  hooks.policy = [](const platform::NetAddress& a) {
    // True means refused, so this policy blocks everything except 127.0.0.1.
    return a != platform::NetAddress::ipv4(127, 0, 0, 1);
  };
  hooks.resolver = [](const std::string& host, const std::string&) {
    platform::ResolveResult r;
    r.addresses.push_back(host == "first.test" ? platform::NetAddress::ipv4(127, 0, 0, 1)
                                               : platform::NetAddress::ipv4(10, 0, 0, 1));
    return r;
  };
  const std::string first = "http://first.test:" + std::to_string(server_->port());
  // This success proves that the first hop passes with these hooks, so the failure below must come
  // from the redirect to second.test.
  EXPECT_EQ(fetch_text(first + "/bytes/3", o, hooks), "xxx");
  EXPECT_EQ(failure(first + "/to-second", o, hooks),
            "invalid: media URL resolves only to disallowed network addresses");
}

TEST_F(MediaFetchTest, Ipv6LiteralHostsAreFetched) {
  LocalServer ipv6("::1");
  // A machine without an IPv6 loopback cannot run the server, so the test is skipped, not failed.
  if (!ipv6.bound()) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(fetch_text(ipv6.url("/bytes/5"), options()), "xxxxx");
  EXPECT_EQ(fetch_text(ipv6.url("/redirect/2"), options()), "final");
  auto o = options();
  o.allow_private_addresses = false;
  EXPECT_EQ(failure(ipv6.url("/bytes/5"), o),
            "invalid: media URL resolves only to disallowed network addresses");
  // Connect-time check: when the vetted address is not the one the transfer
  // connects to, the connection is refused.
  FetchHooks elsewhere;
  // The resolver answers ::2 while the URL names ::1 literally. Private addresses are allowed in
  // these options, so the policy has no objection, and the refusal comes from comparing the two
  // addresses.
  elsewhere.resolver = [](const std::string&, const std::string&) {
    return platform::ResolveResult{0, {*platform::parse_numeric_address("::2")}};
  };
  // rfind with position 0 tests only for the prefix, because the text behind it describes the
  // transfer failure and is not fixed here.
  EXPECT_EQ(failure(ipv6.url("/bytes/5"), options(), elsewhere).rfind("1: failed to fetch media URL: ", 0), 0u);
}

TEST_F(MediaFetchTest, DeadlineCancellationAndTimeouts) {
  auto o = options();
  // 300 ms is well below both the 10 s total and the 5 s stall, so the deadline ends the transfer
  // and must be reported as kind 3, not as the time-out of kind 2.
  o.deadline = std::chrono::steady_clock::now() + 300ms;
  EXPECT_EQ(failure(server_->url("/stall"), o), "3: media acquisition exceeded request deadline");
  // A deadline already past is refused even for a URL that would answer at once.
  o.deadline = std::chrono::steady_clock::now() - 1ms;
  EXPECT_EQ(failure(server_->url("/bytes/3"), o), "3: media acquisition exceeded request deadline");

  auto c = options();
  const auto start = std::chrono::steady_clock::now();
  // The callback turns true during the transfer, after about 200 ms. At 20 ms a byte, roughly ten
  // of the 250 bytes have been sent by then.
  c.cancelled = [start] { return std::chrono::steady_clock::now() - start > 200ms; };
  EXPECT_EQ(failure(server_->url("/slow"), c), "4: media acquisition was cancelled");
  EXPECT_LT(server_->slow_bytes_sent(), 250u);  // the transfer ended with the cancellation, not the body

  auto t = options();
  // No deadline is set here, so the 200 ms total is the only thing that can end the stalled
  // request.
  t.total_timeout_ms = 200;
  const std::string timed_out = failure(server_->url("/stall"), t);
  EXPECT_EQ(timed_out.rfind("2: media URL fetch timed out: ", 0), 0u) << timed_out;
  // The deadline cuts the connect time-out here, but the policy's own total
  // time-out fires long before the deadline: still a time-out.
  t.connect_timeout_ms = 10000;
  // The total time-out is still 200 ms, far less than the 5 s left until the deadline, so the kind
  // must remain 2 and not become 3.
  t.deadline = std::chrono::steady_clock::now() + 5s;
  const std::string policy_timeout = failure(server_->url("/stall"), t);
  EXPECT_EQ(policy_timeout.rfind("2: media URL fetch timed out: ", 0), 0u) << policy_timeout;
}

}  // namespace media_fetch_test
}  // namespace
}  // namespace drelix::product::media_acquire
