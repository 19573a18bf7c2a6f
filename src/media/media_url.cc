/*
 * Splits a media URL into checked parts, picks one network address for its host and formats the
 * entry that pins the two together, then supplies the callbacks for the transfer itself.
 * parse_media_url runs first, since resolve_media_host and media_pin_entry both work on its
 * result. Problems met before the transfer are thrown, while the callbacks answer only through
 * return values, because they are called from C library code.
 */
#include "media/media_url.h"

#include <limits>
#include <memory>
#include <optional>

#include "media/address_policy.h"
#include "media/curl_library.h"

namespace drelix::product::media_acquire {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { drelix::media::curl().url_cleanup(url); }
};

// A part of the URL, or empty text when it is absent.
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  // A missing part and a failed lookup both become empty text, so callers only test for emptiness.
  // The library allocates the text, so it is copied and then released with the library's own free.
  if (drelix::media::curl().url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  drelix::media::curl().free(text);
  return out;
}

// Plain ASCII without a trailing dot or percent-encoding (outside an IPv6
// literal's zone): the name that is resolved and pinned is exactly the name
// the transfer library connects for.
bool acceptable_host(const std::string& host) {
  if (host.empty() || host.back() == '.') return false;
  const bool literal = host.front() == '[';
  for (const char c : host) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
    // pass a plain comparison.
    if (static_cast<unsigned char>(c) >= 0x80 || (c == '%' && !literal)) return false;
  }
  return true;
}

std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

std::string redact_media_url(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

ParsedMediaUrl parse_media_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(drelix::media::curl().url());
  if (!handle) throw std::invalid_argument("invalid media URL");
  // No flags are passed, so the parser does not guess a scheme: "h/a" is refused here.
  if (drelix::media::curl().url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw std::invalid_argument("invalid media URL");
  }
  ParsedMediaUrl parsed;
  parsed.scheme = url_part(handle.get(), CURLUPART_SCHEME);
  parsed.host = url_part(handle.get(), CURLUPART_HOST);
  // With this flag an https URL without an explicit port reports 443, so resolving and pinning
  // have a port to use.
  parsed.port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::string user = url_part(handle.get(), CURLUPART_USER);
  const std::string password = url_part(handle.get(), CURLUPART_PASSWORD);
  if ((parsed.scheme != "http" && parsed.scheme != "https") || parsed.host.empty() ||
      parsed.port.empty() || !user.empty() || !password.empty()) {
    throw std::invalid_argument("media URL must be credential-free HTTP(S)");
  }
  if (!acceptable_host(parsed.host)) throw std::invalid_argument("media URL host is not supported");
  return parsed;
}

ResolvedMediaHost resolve_media_host(const ParsedMediaUrl& url, bool allow_private_addresses,
                                     const HostResolver& resolver, const AddressPolicy& policy) {
  const std::string host = strip_brackets(url.host);
  const platform::ResolveResult result =
      resolver ? resolver(host, url.port) : platform::resolve_stream_host(host, url.port);
  if (result.error != 0) {
    throw Error("failed to resolve media URL host: " + std::to_string(result.error), Error::kFetchFailed);
  }
  std::optional<ResolvedMediaHost> chosen;
  for (const platform::NetAddress& address : result.addresses) {
    if (address.family == platform::NetAddress::Family::kOther) continue;
    // A true verdict skips only this address; the host can still be accepted through another one.
    if (!allow_private_addresses && (policy ? policy(address) : is_disallowed_address(address))) {
      continue;
    }
    std::optional<std::string> text = platform::numeric_address_text(address);
    if (!text) continue;
    // Later IPv6 addresses overwrite earlier ones, and the first IPv4 ends the search. IPv6 A,
    // IPv4 B, IPv4 C gives B; IPv6 A, IPv6 D gives D.
    chosen = ResolvedMediaHost{address, std::move(*text)};
    if (address.family == platform::NetAddress::Family::kIpv4) break;
  }
  if (!chosen) {
    throw std::invalid_argument("media URL resolves only to disallowed network addresses");
  }
  return *chosen;
}

std::string media_pin_entry(const ParsedMediaUrl& url, const std::string& address_text) {
  // Only IPv6 text contains a colon. The brackets keep those colons apart from the field
  // separators.
  const bool ipv6 = address_text.find(':') != std::string::npos;
  return url.host + ":" + url.port + ":" + (ipv6 ? "[" + address_text + "]" : address_text);
}

std::size_t media_body_write(const char* data, std::size_t size, std::size_t count, void* sink) {
  auto* body = static_cast<MediaBodySink*>(sink);
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return 0;
  const std::uint64_t n = static_cast<std::uint64_t>(size) * count;
  const std::uint64_t received = body->body.size();
  // The min keeps the unsigned subtraction from wrapping. With limit 10 and 8 bytes held, room is
  // 2, so a 3-byte chunk is refused whole and nothing is appended.
  const std::uint64_t room = body->limit - std::min(received, body->limit);
  if (n > room) return 0;
  try {
    body->body.insert(body->body.end(), data, data + n);
  } catch (...) {
    return 0;  // never throw through the transfer library
  }
  return static_cast<std::size_t>(n);
}

// The pointer registered with the library must be a MediaAcquisitionOptions that outlives the
// transfer. The byte counters are ignored.
int media_transfer_progress(void* options, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
  return acquisition_should_stop(*static_cast<const MediaAcquisitionOptions*>(options)) ? 1 : 0;
}

}  // namespace drelix::product::media_acquire
