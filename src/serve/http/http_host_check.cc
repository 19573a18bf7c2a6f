/*
 * Decides whether a request's Host value is acceptable to a server configured with a loopback
 * host. The configured host is looked at first; then host_of strips blanks and the port from the
 * header, and the rest must be a loopback name or address or match the configured name. The
 * helpers keep no state, and the views they return point into the caller's text.
 */
#include "serve/http/http_host_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace drelix::serve {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative char values, hence the step through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view text) {
  // Empty text passes, so "name:" is read as a name with an empty port.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The host part of a Host value: "[v6]:port", "name:port" or a bare name;
// empty when the value has no valid form.
std::string_view host_of(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return {};
    // The brackets stay on: "[::1]:8080" gives "[::1]", and the callers strip them.
    return value.substr(0, close + 1);
  }
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return value;
  // A second colon means an IPv6 address without brackets, such as "::1", whose port could not be
  // told apart.
  if (value.find(':', colon + 1) != std::string_view::npos || !all_digits(value.substr(colon + 1))) return {};
  return value.substr(0, colon);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string name = lowered(without_brackets(host));
  if (name == "localhost") return true;
  std::array<unsigned char, 16> address{};
  // inet_pton writes the bytes in network order, so the first one is the leading octet.
  if (::inet_pton(AF_INET, name.c_str(), address.data()) == 1) return address[0] == 127;
  if (::inet_pton(AF_INET6, name.c_str(), address.data()) == 1) {
    return std::all_of(address.begin(), address.end() - 1, [](unsigned char b) { return b == 0; }) &&
           address[15] == 1;
  }
  return false;
}

bool host_header_allowed(std::string_view host_header, std::string_view configured_host) {
  if (!is_loopback_host(configured_host)) return true;
  if (host_header.empty()) return true;
  const std::string_view host = host_of(host_header);
  if (host.empty()) return false;
  return is_loopback_host(host) ||
         lowered(without_brackets(host)) == lowered(without_brackets(configured_host));
}

}  // namespace drelix::serve
