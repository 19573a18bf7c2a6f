#include "media/address_policy.h"

#include <gtest/gtest.h>

namespace drelix::product::media_acquire {
namespace {

TEST(AddressPolicy, Table) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      // IPv4
      {"0.1.2.3", true},
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"169.254.1.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"224.0.0.1", true},
      {"255.255.255.255", true},
      {"192.0.0.8", true},
      {"192.0.2.1", true},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"223.255.255.255", false},
      // IPv6
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"ff02::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"2001::1", true},
      {"2001:0:ffff::1", true},
      {"2001:db8::1", true},
      {"3fff::1", true},
      {"2001:2::1", true},
      {"2001:4860:4860::8888", false},
      {"2606:4700::1111", false},
      // IPv6 forms that embed an IPv4 address
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"::8.8.8.8", false},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::7f00:1", true},
      {"64:ff9b:1::808:808", false},
      {"2002:7f00:1::", true},
      {"2002:c0a8:101::1", true},
      {"2002:808:808::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto address = platform::parse_numeric_address(c.address);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_disallowed_address(*address), c.refused);
  }
  EXPECT_TRUE(is_disallowed_address(platform::NetAddress{}));
}

}  // namespace
}  // namespace drelix::product::media_acquire
