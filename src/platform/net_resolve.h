// Host-name resolution for outgoing connections: the system resolver and the
// numeric text form of an address. Thread-safe; no locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drelix::platform {

// One resolved network address (no port).
struct NetAddress {
  enum class Family : std::uint8_t { kOther, kIpv4, kIpv6 };
  Family family = Family::kOther;
  // Network byte order; IPv4 uses the first 4 bytes.
  std::array<std::uint8_t, 16> bytes{};

  static NetAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  bool operator==(const NetAddress&) const = default;
};

// Outcome of one resolution: error is 0 on success, otherwise the resolver's
// own error code (addresses is then empty).
struct ResolveResult {
  int error = 0;
  std::vector<NetAddress> addresses;  // in the resolver's order
};

// Resolves host and port (decimal service text) with the system resolver for
// stream sockets of any address family.
ResolveResult resolve_stream_host(const std::string& host, const std::string& port);

// The numeric text of an IPv4 or IPv6 address ("192.0.2.1", "2001:db8::1");
// nullopt for any other family or when the conversion fails.
std::optional<std::string> numeric_address_text(const NetAddress& address);

// Parses a numeric IPv4 or IPv6 address text; nullopt when it is neither.
std::optional<NetAddress> parse_numeric_address(const std::string& text);

}  // namespace drelix::platform
