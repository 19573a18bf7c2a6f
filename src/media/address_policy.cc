#include "media/address_policy.h"

#include <array>

namespace drelix::product::media_acquire {
namespace {

enum class Rule : std::uint8_t {
  kRefuse,
  // Judge the IPv4 address embedded at `embedded_offset` by the IPv4 rows.
  kEmbeddedIpv4,
};

struct PolicyRow {
  bool ipv6;
  std::array<std::uint8_t, 16> prefix;
  int prefix_bits;
  Rule rule;
  int embedded_offset;
};

// The whole policy. IPv4 rows come first; IPv6 rows may defer to them.
constexpr PolicyRow kPolicy[] = {
    // IPv4
    {false, {0}, 8, Rule::kRefuse, 0},                        // this network
    {false, {10}, 8, Rule::kRefuse, 0},                       // private
    {false, {127}, 8, Rule::kRefuse, 0},                      // loopback
    {false, {169, 254}, 16, Rule::kRefuse, 0},                // link-local
    {false, {172, 16}, 12, Rule::kRefuse, 0},                 // private
    {false, {192, 168}, 16, Rule::kRefuse, 0},                // private
    {false, {100, 64}, 10, Rule::kRefuse, 0},                 // shared address space
    {false, {198, 18}, 15, Rule::kRefuse, 0},                 // benchmarking
    {false, {224}, 3, Rule::kRefuse, 0},                      // multicast, reserved, broadcast
    {false, {192, 0, 0}, 24, Rule::kRefuse, 0},               // protocol assignments
    {false, {192, 0, 2}, 24, Rule::kRefuse, 0},               // documentation
    {false, {198, 51, 100}, 24, Rule::kRefuse, 0},            // documentation
    {false, {203, 0, 113}, 24, Rule::kRefuse, 0},             // documentation
    // IPv6
    {true, {}, 128, Rule::kRefuse, 0},                        // unspecified
    {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, Rule::kRefuse, 0},  // loopback
    {true, {0xfe, 0x80}, 10, Rule::kRefuse, 0},               // link-local
    {true, {0xfe, 0xc0}, 10, Rule::kRefuse, 0},               // site-local
    {true, {0xff}, 8, Rule::kRefuse, 0},                      // multicast
    {true, {0xfc}, 7, Rule::kRefuse, 0},                      // unique local
    {true, {0x20, 0x01, 0x00, 0x00}, 32, Rule::kRefuse, 0},   // Teredo
    {true, {0x20, 0x01, 0x0d, 0xb8}, 32, Rule::kRefuse, 0},   // documentation
    {true, {0x3f, 0xff}, 20, Rule::kRefuse, 0},               // documentation
    {true, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48, Rule::kRefuse, 0},  // benchmarking
    {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, Rule::kEmbeddedIpv4, 12},  // IPv4-mapped
    {true, {}, 96, Rule::kEmbeddedIpv4, 12},                                         // IPv4-compatible
    {true, {0x00, 0x64, 0xff, 0x9b}, 96, Rule::kEmbeddedIpv4, 12},                   // NAT64
    {true, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48, Rule::kEmbeddedIpv4, 12},       // local NAT64
    {true, {0x20, 0x02}, 16, Rule::kEmbeddedIpv4, 2},                                // 6to4
};

bool matches(const PolicyRow& row, const std::uint8_t* address) {
  const int full = row.prefix_bits / 8;
  for (int i = 0; i < full; ++i) {
    if (address[i] != row.prefix[i]) return false;
  }
  const int rest = row.prefix_bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
  return (address[full] & mask) == (row.prefix[full] & mask);
}

}  // namespace

bool is_disallowed_ipv4(const std::uint8_t* address) {
  for (const PolicyRow& row : kPolicy) {
    if (!row.ipv6 && matches(row, address)) return true;
  }
  return false;
}

bool is_disallowed_ipv6(const std::uint8_t* address) {
  for (const PolicyRow& row : kPolicy) {
    if (!row.ipv6 || !matches(row, address)) continue;
    if (row.rule == Rule::kRefuse) return true;
    if (is_disallowed_ipv4(address + row.embedded_offset)) return true;
  }
  return false;
}

bool is_disallowed_address(const platform::NetAddress& address) {
  switch (address.family) {
    case platform::NetAddress::Family::kIpv4:
      return is_disallowed_ipv4(address.bytes.data());
    case platform::NetAddress::Family::kIpv6:
      return is_disallowed_ipv6(address.bytes.data());
    default:
      return true;
  }
}

}  // namespace drelix::product::media_acquire
