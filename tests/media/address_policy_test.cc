/*
 * Checks is_disallowed_address against tables of literal addresses. Each table test hands its rows
 * to expect_policy, which parses the text and compares the verdict with the flag in the row. The
 * rows sit mostly at the edges of ranges, so that a mask one bit too wide or too narrow shows up.
 * The tests share no state and can run in any order.
 */
#include "media/address_policy.h"

#include <gtest/gtest.h>

namespace drelix::product::media_acquire {
namespace {

struct Case {
  const char* address;
  bool refused;
};

// The range is half open, so end is never read. ASSERT_TRUE returns from this function, not from
// the calling test, and it must come before the dereference because an empty optional has no value
// to read. A wrong verdict is only recorded, and the next row still runs.
void expect_policy(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->address);
    const auto address = platform::parse_numeric_address(c->address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_disallowed_address(*address), c->refused);
  }
}

TEST(AddressPolicy, Ipv4Ranges) {
  const Case cases[] = {
      {"0.1.2.3", true},
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"169.254.1.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.0.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.17.255.255", false},
      {"198.20.0.1", false},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"223.255.255.255", false},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      // Protocol assignments, documentation: pass.
      {"192.0.0.8", false},
      {"192.0.0.170", false},
      {"192.0.2.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
  };
  expect_policy(std::begin(cases), std::end(cases));
}

TEST(AddressPolicy, Ipv6Ranges) {
  // fe80::/10 fixes only the first ten bits, so febf::1 still belongs to it, and fec0::1 is the
  // start of the next block. fc00::/7 likewise reaches up to fdff.
  const Case cases[] = {
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"ff02::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"2001:4860:4860::8888", false},
      {"2606:4700::1111", false},
      // Documentation and benchmarking: pass.
      {"2001:db8::1", false},
      {"3fff::1", false},
      {"3fff:fff::1", false},
      {"2001:2::1", false},
      {"2001:2:0:ffff::1", false},
      // Site-local: refused (safety form).
      {"fec0::1", true},
      {"feff::1", true},
  };
  expect_policy(std::begin(cases), std::end(cases));
}

// Forms that embed an IPv4 address are refused exactly when it is.
TEST(AddressPolicy, EmbeddedIpv4) {
  const Case cases[] = {
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:192.0.2.1", false},
      // IPv4-compatible
      {"::127.0.0.1", true},
      {"::0.0.0.2", true},
      {"::8.8.8.8", false},
      {"::198.51.100.1", false},
      // NAT64, well-known and local-use prefixes
      {"64:ff9b::a00:1", true},
      {"64:ff9b::c612:1", true},  // 198.18.0.1
      {"64:ff9b::808:808", false},
      {"64:ff9b::c000:201", false},  // 192.0.2.1
      {"64:ff9b:1::7f00:1", true},
      {"64:ff9b:1::808:808", false},
      // 6to4
      {"2002:7f00:1::", true},
      {"2002:c0a8:101::1", true},
      {"2002:808:808::1", false},
      {"2002:cb00:7101::1", false},  // 203.0.113.1
      // Teredo: server 65.54.227.120; client 192.0.2.45, then 127.0.0.1
      // and 10.0.0.1, stored inverted
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", true},
      {"2001:0:a00:1:8000:63bf:3fff:fdd2", true},  // server 10.0.0.1
  };
  expect_policy(std::begin(cases), std::end(cases));
}

// An address that was never filled in must be refused, not let through by default.
TEST(AddressPolicy, OtherFamiliesAreRefused) { EXPECT_TRUE(is_disallowed_address(platform::NetAddress{})); }

}  // namespace
}  // namespace drelix::product::media_acquire
