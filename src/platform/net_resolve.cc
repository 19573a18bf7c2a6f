/*
 * Translates between the C library's socket address structures and NetAddress. One path asks the
 * system resolver and copies its linked list into a vector; the two numeric functions convert
 * between bytes and text without a name lookup. The family field tells how much of the 16-byte
 * array counts, and the bytes stay in network order throughout, so nothing is swapped.
 */
#include "platform/net_resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace drelix::platform {

NetAddress NetAddress::ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  NetAddress address;
  address.family = Family::kIpv4;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

ResolveResult resolve_stream_host(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  ResolveResult result;
  result.error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
  // Owns the list from here on, so it is freed even if push_back throws; raw stays valid for the
  // loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
  if (result.error != 0) {
    list.release();  // getaddrinfo leaves nothing to free on failure
    return result;
  }
  for (const addrinfo* item = raw; item != nullptr; item = item->ai_next) {
    NetAddress address;
    // The length is checked before the cast. An entry of another family is still added, as kOther
    // with zero bytes, so count and order match the resolver's list.
    if (item->ai_family == AF_INET && item->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(item->ai_addr);
      address.family = NetAddress::Family::kIpv4;
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (item->ai_family == AF_INET6 && item->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(item->ai_addr);
      address.family = NetAddress::Family::kIpv6;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    }
    result.addresses.push_back(address);
  }
  return result;
}

std::optional<std::string> numeric_address_text(const NetAddress& address) {
  // Longer than the longest IPv6 text (46 bytes with its terminator).
  char buffer[65] = {};
  const int family = address.family == NetAddress::Family::kIpv4   ? AF_INET
                     : address.family == NetAddress::Family::kIpv6 ? AF_INET6
                                                                   : -1;
  if (family < 0 || ::inet_ntop(family, address.bytes.data(), buffer, sizeof buffer) == nullptr) {
    return std::nullopt;
  }
  return std::string(buffer);
}

std::optional<NetAddress> parse_numeric_address(const std::string& text) {
  NetAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.family = NetAddress::Family::kIpv4;
    return address;
  }
  // Writes all 16 bytes on success, so nothing from the IPv4 attempt can remain.
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.family = NetAddress::Family::kIpv6;
    return address;
  }
  return std::nullopt;
}

}  // namespace drelix::platform
