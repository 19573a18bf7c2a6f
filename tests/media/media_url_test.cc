/*
 * Checks the steps a media URL passes through around a fetch: it is parsed into scheme, host and
 * port, the host is resolved to one permitted address, and that address is written into a pin
 * entry and compared with the connected peer. The redaction, timeout and body-limit helpers are
 * tested on their own. Resolver lambdas stand in for name lookups, except for one IPv6 literal
 * that goes through the default resolver, and no test opens a connection.
 */
#include "media/media_url.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>

namespace drelix::product::media_acquire {
namespace {
namespace media_url_test {

using platform::NetAddress;

// Only std::invalid_argument is turned into text; an Error of another type would leave the helper
// and fail the test.
std::string invalid_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no invalid_argument>";
}

TEST(MediaUrl, Parse) {
  struct Case {
    const char* url;
    const char* result;  // "scheme host port" or the message
  };
  // A missing port becomes 80 or 443 according to the scheme, and an IPv6 host keeps its brackets
  // at this stage.
  const Case cases[] = {
      {"http://example.com/a.png", "http example.com 80"},
      {"https://example.com/a.png?x=1#f", "https example.com 443"},
      {"http://example.com:8080/", "http example.com 8080"},
      {"http://[2001:db8::1]:81/", "http [2001:db8::1] 81"},
      {"example.com/a.png", "invalid media URL"},
      {"", "invalid media URL"},
      {"http://user@example.com/", "media URL must be credential-free HTTP(S)"},
      {"http://:pw@example.com/", "media URL must be credential-free HTTP(S)"},
      {"ftp://example.com/a.png", "media URL must be credential-free HTTP(S)"},
      {"file:///etc/passwd", "media URL must be credential-free HTTP(S)"},
      {"http://example.com./a.png", "media URL host is not supported"},
      {"http://exa%6dple.com/a.png", "http example.com 80"},  // decoded as the transfer decodes it
      {"http://b\xc3\xbc" "cher.example/", "media URL host is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Both outcomes are compared with the same column, so a URL that is wrongly accepted or
    // wrongly refused shows up as a text mismatch.
    try {
      const ParsedMediaUrl parsed = parse_media_url(c.url);
      EXPECT_EQ(parsed.scheme + " " + parsed.host + " " + parsed.port, c.result);
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.result);
    }
  }
}

// The parse result is dereferenced unchecked, so the text must be a valid numeric address.
NetAddress addr(const char* text) { return *platform::parse_numeric_address(text); }

TEST(MediaUrl, ResolutionChoosesAnAllowedAddress) {
  struct Case {
    std::vector<const char*> addresses;
    bool allow_private;
    const char* chosen;  // nullptr: refused
  };
  const Case cases[] = {
      {{"127.0.0.1"}, false, nullptr},
      {{"10.1.2.3"}, false, nullptr},
      {{"::1"}, false, nullptr},
      {{"127.0.0.1"}, true, "127.0.0.1"},
      {{"::1"}, true, "::1"},
      {{"10.0.0.5", "93.184.216.34"}, false, "93.184.216.34"},
      {{"2606:4700::1", "2606:4700::2"}, false, "2606:4700::2"},
      {{"2606:4700::1", "93.184.216.34", "8.8.8.8"}, false, "93.184.216.34"},
      {{"::ffff:127.0.0.1", "64:ff9b::a00:1"}, false, nullptr},
  };
  for (const Case& c : cases) {
    HostResolver resolver = [&](const std::string& host, const std::string& port) {
      EXPECT_EQ(host, "media.test");
      EXPECT_EQ(port, "80");
      platform::ResolveResult result;
      for (const char* a : c.addresses) result.addresses.push_back(addr(a));
      result.addresses.push_back(NetAddress{});  // neither IPv4 nor IPv6: skipped
      return result;
    };
    const ParsedMediaUrl url{"http", "media.test", "80"};
    if (c.chosen == nullptr) {
      EXPECT_EQ(invalid_message([&] { resolve_media_host(url, c.allow_private, resolver); }),
                "media URL resolves only to disallowed network addresses");
    } else {
      const ResolvedMediaHost host = resolve_media_host(url, c.allow_private, resolver);
      EXPECT_EQ(host.text, c.chosen);
      EXPECT_EQ(host.address, addr(c.chosen));
    }
  }
}

TEST(MediaUrl, ResolverErrorsAndIpv6Literals) {
  // Returns an error code and no addresses. Private addresses are allowed in the call below, so
  // the failure cannot come from the address rules, and the message must carry the raw code.
  HostResolver failing = [](const std::string&, const std::string&) {
    return platform::ResolveResult{-2, {}};
  };
  try {
    resolve_media_host({"http", "nowhere.test", "80"}, true, failing);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, Error::kFetchFailed);
    EXPECT_STREQ(e.what(), "failed to resolve media URL host: -2");
  }
  // An IPv6 literal resolves without its brackets, through the system resolver.
  const ResolvedMediaHost host = resolve_media_host(parse_media_url("http://[::1]:8/"), true);
  EXPECT_EQ(host.text, "::1");
  // The entry has the form host:port:address; brackets keep the colons of an IPv6 address apart
  // from the separators.
  EXPECT_EQ(media_pin_entry({"https", "media.test", "443"}, "2001:db8::1"),
            "media.test:443:[2001:db8::1]");
  EXPECT_EQ(media_pin_entry({"http", "media.test", "80"}, "93.184.216.34"),
            "media.test:80:93.184.216.34");
}

TEST(MediaUrl, RedactionDropsQueryAndFragment) {
  EXPECT_EQ(redact_media_url("https://h.test/a.png?token=secret#frag"), "https://h.test/a.png");
  // The cut is at whichever mark comes first; here the "?" belongs to the fragment.
  EXPECT_EQ(redact_media_url("https://h.test/a.png#frag?x"), "https://h.test/a.png");
  EXPECT_EQ(redact_media_url("https://h.test/a.png"), "https://h.test/a.png");
}

TEST(MediaUrl, HopTimeoutsFollowTheDeadline) {
  MediaAcquisitionOptions options;
  // Without a deadline the given cap is returned unchanged.
  EXPECT_EQ(hop_timeout_ms(5000, options), 5000);
  options.deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(1500);
  // The smaller of cap and remaining time wins, in whole milliseconds: about 1.5 ms left gives 1,
  // not 2.
  EXPECT_EQ(hop_timeout_ms(5000, options), 1);
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  EXPECT_EQ(hop_timeout_ms(5000, options), 5000);
  // Some time passes between setting the deadline and this call, so only a range can be expected.
  const auto left = hop_timeout_ms(200'000, options);
  EXPECT_GT(left, 99'000);
  EXPECT_LE(left, 100'000);
  options.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  EXPECT_THROW(hop_timeout_ms(5000, options), Error);
}

TEST(MediaUrl, BodySinkStopsAtTheLimit) {
  MediaBodySink sink;
  sink.limit = 5;
  const char data[] = "abcdef";
  EXPECT_EQ(media_body_write(data, 1, 3, &sink), 3u);
  // Three stored bytes plus three would make 6, over the limit of 5. The chunk is refused whole
  // and nothing of it is kept, which is why the two bytes that follow still fit exactly.
  EXPECT_EQ(media_body_write(data, 1, 3, &sink), 0u);
  EXPECT_EQ(media_body_write(data, 2, 1, &sink), 2u);
  EXPECT_EQ(sink.body.size(), 5u);
  // The product wraps to SIZE_MAX - 1, and adding that to the 5 stored bytes wraps again to 3, so
  // an unguarded sum would look as if it were under the limit.
  EXPECT_EQ(media_body_write(data, SIZE_MAX, 2, &sink), 0u);
  EXPECT_EQ(media_body_write(data, 0, 0, &sink), 0u);
}

TEST(MediaUrl, PeerCheckAcceptsOnlyTheVettedAddress) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  EXPECT_TRUE(media_peer_is_vetted(addr("127.0.0.1"), &v4, sizeof v4));
  EXPECT_FALSE(media_peer_is_vetted(addr("127.0.0.2"), &v4, sizeof v4));
  // The mapped form names the same host but belongs to another address family, so it does not
  // match an IPv4 peer.
  EXPECT_FALSE(media_peer_is_vetted(addr("::ffff:127.0.0.1"), &v4, sizeof v4));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  EXPECT_TRUE(media_peer_is_vetted(addr("2001:db8::1"), &v6, sizeof v6));
  EXPECT_FALSE(media_peer_is_vetted(addr("2001:db8::2"), &v6, sizeof v6));
  // The address bytes match, but the stated length is too short for a sockaddr_in6, so the peer is
  // refused.
  EXPECT_FALSE(media_peer_is_vetted(addr("2001:db8::1"), &v6, sizeof(sockaddr_in)));
}

}  // namespace media_url_test
}  // namespace
}  // namespace drelix::product::media_acquire
