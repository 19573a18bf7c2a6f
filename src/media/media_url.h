// The parts of the URL road of media acquisition: URL parsing, host
// resolution under the address policy, and the transfer-library callbacks.
// Used by fetch_media_url (media/media_acquire.h) and by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/media_acquire.h"
#include "platform/net_resolve.h"

namespace drelix::product::media_acquire {

struct ParsedMediaUrl {
  std::string scheme;
  // As the URL parser reports it: an IPv6 literal keeps its square brackets.
  std::string host;
  // Explicit port or the scheme's default, in decimal.
  std::string port;
};

// Throws std::invalid_argument unless the URL is credential-free http or
// https with a plain ASCII host that does not end in a dot.
ParsedMediaUrl parse_media_url(const std::string& url);

// Resolves a host name (brackets already removed) and a decimal port.
using HostResolver =
    std::function<platform::ResolveResult(const std::string& host, const std::string& port)>;

// Decides whether a resolved address is refused (used when private
// addresses are not allowed).
using AddressPolicy = std::function<bool(const platform::NetAddress&)>;

struct ResolvedMediaHost {
  platform::NetAddress address;
  std::string text;  // numeric form of address
};

// The first acceptable IPv4 address, else the last acceptable IPv6 address.
// Throws Error kind 1 on resolver failure and std::invalid_argument when no
// address is acceptable.
ResolvedMediaHost resolve_media_host(const ParsedMediaUrl& url, bool allow_private_addresses,
                                     const HostResolver& resolver = {},
                                     const AddressPolicy& policy = {});

// "host:port:address", the address bracketed when it is IPv6.
std::string media_pin_entry(const ParsedMediaUrl& url, const std::string& address_text);

// Replacement points for tests; empty members use the system resolver and the
// real address policy.
struct FetchHooks {
  HostResolver resolver;
  AddressPolicy policy;
};

std::vector<std::uint8_t> fetch_media_url(std::string url, const MediaAcquisitionOptions& options,
                                          const FetchHooks& hooks);

// Body accumulation with a hard size limit.
struct MediaBodySink {
  std::vector<std::uint8_t> body;
  std::uint64_t limit = 0;
};

// Transfer-library write callback: appends, or returns 0 to refuse data that
// would pass the limit.
std::size_t media_body_write(const char* data, std::size_t size, std::size_t count, void* sink);

// Transfer-library progress callback: non-zero aborts (cancelled or past the
// deadline). Never throws.
int media_transfer_progress(void* options, std::int64_t, std::int64_t, std::int64_t, std::int64_t);

// The time-out a hop uses for the policy value t (milliseconds): t, or the
// whole milliseconds left until the deadline (at least 1) when that is less.
// Throws like check_acquisition when the deadline already passed.
std::int64_t hop_timeout_ms(std::int32_t t, const MediaAcquisitionOptions& options);

// Connect-time check: true when the socket address curl is about to connect
// to (a sockaddr of `length` bytes) is the vetted address.
bool media_peer_is_vetted(const platform::NetAddress& vetted, const void* sockaddr,
                          std::size_t length);

}  // namespace drelix::product::media_acquire
