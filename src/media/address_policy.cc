#include "media/address_policy.h"

#include <array>

namespace drelix::product::media_acquire {
namespace {

enum class Rule : std::uint8_t {
  kRefuse,
  // Judge the IPv4 address embedded at `embedded_offset` (its bytes XOR
  // `embedded_xor`) by the IPv4 rows.
  kEmbeddedIpv4,
};

struct PolicyRow {
  bool ipv6;
  std::array<std::uint8_t, 16> prefix;
  int prefix_bits;
  Rule rule;
  int embedded_offset;
  std::uint8_t embedded_xor;
};

// The whole policy. IPv4 rows come first; IPv6 rows may defer to them.
// Every other range passes, documentation and benchmarking ranges too
// (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24, 192.0.0.0/24, 2001:db8::/32,
// 3fff::/20, 2001:2::/48).
constexpr PolicyRow kPolicy[] = {
    // IPv4
    {false, {0}, 8, Rule::kRefuse, 0, 0},          // this network
    {false, {10}, 8, Rule::kRefuse, 0, 0},         // private
    {false, {127}, 8, Rule::kRefuse, 0, 0},        // loopback
    {false, {169, 254}, 16, Rule::kRefuse, 0, 0},  // link-local
    {false, {172, 16}, 12, Rule::kRefuse, 0, 0},   // private
    {false, {192, 168}, 16, Rule::kRefuse, 0, 0},  // private
    {false, {100, 64}, 10, Rule::kRefuse, 0, 0},   // shared address space
    {false, {198, 18}, 15, Rule::kRefuse, 0, 0},   // benchmarking
    {false, {224}, 3, Rule::kRefuse, 0, 0},        // multicast, reserved, broadcast
    // IPv6
    {true, {}, 128, Rule::kRefuse, 0, 0},                                                // unspecified
    {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, Rule::kRefuse, 0, 0},  // loopback
    {true, {0xfe, 0x80}, 10, Rule::kRefuse, 0, 0},                                       // link-local
    {true, {0xff}, 8, Rule::kRefuse, 0, 0},                                              // multicast
    {true, {0xfc}, 7, Rule::kRefuse, 0, 0},                                              // unique local
    {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, Rule::kEmbeddedIpv4, 12, 0},  // IPv4-mapped
    // Safety forms beyond the rows above (docs/server.md lists them with their
    // reasons): each closes a route to an address those rows refuse.
    // Site-local: deprecated, but an internal network may still route it, as
    // it routes unique-local addresses.
    {true, {0xfe, 0xc0}, 10, Rule::kRefuse, 0, 0},
    // Forms that carry an IPv4 address a translator, relay or the host's own
    // stack may deliver to: refused when that address is.
    {true, {}, 96, Rule::kEmbeddedIpv4, 12, 0},                                    // IPv4-compatible
    {true, {0x00, 0x64, 0xff, 0x9b}, 96, Rule::kEmbeddedIpv4, 12, 0},              // NAT64
    {true, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48, Rule::kEmbeddedIpv4, 12, 0},  // local-use NAT64
    {true, {0x20, 0x02}, 16, Rule::kEmbeddedIpv4, 2, 0},                           // 6to4
    {true, {0x20, 0x01, 0x00, 0x00}, 32, Rule::kEmbeddedIpv4, 4, 0},               // Teredo server
    {true, {0x20, 0x01, 0x00, 0x00}, 32, Rule::kEmbeddedIpv4, 12, 0xff},           // Teredo client (inverted)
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
    std::array<std::uint8_t, 4> embedded{};
    for (std::size_t i = 0; i < embedded.size(); ++i) {
      embedded[i] =
          static_cast<std::uint8_t>(address[row.embedded_offset + static_cast<int>(i)] ^ row.embedded_xor);
    }
    if (is_disallowed_ipv4(embedded.data())) return true;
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
