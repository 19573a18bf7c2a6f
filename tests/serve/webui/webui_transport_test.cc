/*
 * Checks how URLs are split, how redirects are resolved, how failed fetches are retried and how a
 * failed request is reported. The retry test replaces the transport's get and sleep functions with
 * lambdas, so it needs neither a network nor real pauses. The last test makes a real request to
 * the loopback address.
 */
#include "serve/webui/webui_transport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace drelix::serve {
namespace {

TEST(WebuiTransport, SplitsUrlsIntoHostAndPath) {
  struct Case {
    std::string url, host, path;
  };
  // A URL without a path yields "/", and one without a scheme is still split at its first slash.
  // The query stays part of the path.
  const std::vector<Case> cases = {
      {"https://hub.example/a/b?x=1", "hub.example", "/a/b?x=1"},
      {"https://hub.example", "hub.example", "/"},
      {"hub.example/x", "hub.example", "/x"},
      {"http://plain.example/y", "plain.example", "/y"},
  };
  for (const Case& c : cases) {
    const UrlParts parts = split_url(c.url);
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
  }
}

TEST(WebuiTransport, RedirectsStayOnHttps) {
  // The scheme is matched without regard to case, and the query must survive the redirect.
  const UrlParts next = redirect_target("https://hub/x", "HTTPS://cdn.example/file?sig=1");
  EXPECT_EQ(next.host, "cdn.example");
  EXPECT_EQ(next.path, "/file?sig=1");
  // "//cdn/x" names no scheme and is refused as well, although URL rules would let it inherit
  // https.
  for (const std::string location :
       {"http://cdn.example/file", "file:///etc/passwd", "ftp://x/y", "//cdn/x"}) {
    EXPECT_THROW(redirect_target("https://hub/x", location), std::runtime_error) << location;
  }
  try {
    redirect_target("https://hub/x", "");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "redirect from https://hub/x had no Location header");
  }
}

TEST(WebuiTransport, RetriesThreeTimesWithGrowingPauses) {
  int calls = 0;
  std::vector<long> pauses;
  WebuiTransport transport;
  transport.get = [&](const std::string& url, const std::string& agent) -> std::string {
    EXPECT_EQ(url, "https://hub/v");
    EXPECT_EQ(agent, "drelix-serve");
    // Calls 1 and 2 throw and call 3 answers, so the pauses are 1 and 2 seconds, with none after
    // the success.
    if (++calls < 3) throw std::runtime_error("HTTP 503 from " + url);
    return "ok";
  };
  transport.sleep = [&](std::chrono::seconds pause) { pauses.push_back(static_cast<long>(pause.count())); };
  EXPECT_EQ(https_get_with_retries(transport, "https://hub/v", "fetch failed"), "ok");
  EXPECT_EQ(pauses, (std::vector<long>{1, 2}));

  // From -10, three attempts count to -9, -8 and -7, all below 3, so each one throws. No pause
  // follows the last failure, whose message ends up behind the given prefix.
  calls = -10;
  pauses.clear();
  try {
    https_get_with_retries(transport, "https://hub/v", "fetch failed");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "fetch failed: HTTP 503 from https://hub/v");
  }
  EXPECT_EQ(calls, -7);
  EXPECT_EQ(pauses, (std::vector<long>{1, 2}));
}

TEST(WebuiTransport, HttpsGetReportsTransportFailuresWithTheAskedUrl) {
  // Only the loopback address is contacted, on port 443 whatever the URL says;
  // nothing there speaks TLS with a trusted certificate, so the request fails.
  try {
    https_get("http://127.0.0.1:1/x", "drelix-serve");
    FAIL();
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    // What listens on port 443 depends on the machine, so two forms are accepted: a failed
    // request, or an error that ends in "from" and the URL. Both must quote the URL as passed in,
    // port included.
    EXPECT_TRUE(message.rfind("request to http://127.0.0.1:1/x failed: ", 0) == 0 ||
                message.find(" from http://127.0.0.1:1/x") != std::string::npos)
        << message;
  }
}

}  // namespace
}  // namespace drelix::serve
