// The network address policy of media URL fetches: which peer addresses a
// fetch may connect to when private addresses are not allowed. One table,
// pure functions, thread-safe.
#pragma once

#include <cstdint>

#include "platform/net_resolve.h"

namespace drelix::product::media_acquire {

// true when the policy refuses the IPv4 address (4 bytes, network order).
bool is_disallowed_ipv4(const std::uint8_t* address);

// true when the policy refuses the IPv6 address (16 bytes, network order).
// Addresses that embed an IPv4 address (IPv4-mapped, IPv4-compatible, NAT64,
// 6to4, Teredo) are refused when an embedded address is.
bool is_disallowed_ipv6(const std::uint8_t* address);

// The policy for a resolved address: families other than IPv4 and IPv6 are
// refused.
bool is_disallowed_address(const platform::NetAddress& address);

}  // namespace drelix::product::media_acquire
