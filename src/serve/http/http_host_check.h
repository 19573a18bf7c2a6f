// The DNS-rebinding defence of a server that listens on a loopback address:
// a web page can make a browser send requests to 127.0.0.1 under a name the
// attacker controls, and only the Host header tells such requests apart.
// Pure functions; called by the pre-routing handler on the HTTP workers.
#pragma once

#include <string_view>

namespace drelix::serve {

// True for "localhost", an IPv4 literal in 127.0.0.0/8 and the IPv6 loopback
// address (with or without brackets), names compared without regard to case.
bool is_loopback_host(std::string_view host);

// Whether a request may be served, given its Host header (empty when the
// request has none) and the configured --host. When --host is a loopback
// host, the Host value without its port must be a loopback host (as above)
// or equal --host (without regard to case); a request without a Host header
// is accepted, since a browser always sends one. Any other --host accepts
// every Host value.
bool host_header_allowed(std::string_view host_header, std::string_view configured_host);

}  // namespace drelix::serve
