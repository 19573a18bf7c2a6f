// The URL road: hop-by-hop HTTP(S) transfers with a pinned, vetted peer.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "media/curl_library.h"
#include "media/media_url.h"

namespace drelix::product::media_acquire {
namespace {

// Shared by all fetches in the process, since libcurl's global set-up must come before any handle
// is made.
std::once_flag curl_global_once;

void init_curl_once() {
  // call_once leaves the flag unset when the function throws, so a failed
  // initialisation is retried by the next fetch.
  std::call_once(curl_global_once, [] {
    if (drelix::media::curl().global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
      throw std::runtime_error("failed to initialize libcurl");
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { drelix::media::curl().easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { drelix::media::curl().slist_free_all(list); }
};

// Opens a socket only towards the vetted address, for every connection the
// transfer makes.
curl_socket_t open_vetted_socket(void* vetted, curlsocktype, curl_sockaddr* address) {
  // The address is checked at the moment of connecting, so a name that resolves differently by
  // then still cannot lead elsewhere. CURL_SOCKET_BAD makes libcurl fail the connection.
  if (!media_peer_is_vetted(*static_cast<const platform::NetAddress*>(vetted), &address->addr,
                            address->addrlen)) {
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs the process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int progress_trampoline(void* options, curl_off_t a, curl_off_t b, curl_off_t c, curl_off_t d) {
  return media_transfer_progress(options, a, b, c, d);
}

std::size_t write_trampoline(char* data, std::size_t size, std::size_t count, void* sink) {
  return media_body_write(data, size, count, sink);
}

void set_option(CURL* handle, CURLcode code) {
  // An option that libcurl refuses ends the fetch, so no transfer runs with a restriction silently
  // missing.
  if (code != CURLE_OK) {
    throw std::runtime_error(std::string("failed to configure libcurl: ") +
                             drelix::media::curl().easy_strerror(code));
  }
  (void)handle;
}

// True when the deadline is so close that a hop time-out cut to the whole
// milliseconds left (and the transfer library's millisecond timer) may have
// fired just before it.
bool deadline_within_timer_slack(const MediaAcquisitionOptions& options) {
  // Also true once the deadline has passed, as the difference is then negative.
  return options.deadline != std::chrono::steady_clock::time_point{} &&
         options.deadline - std::chrono::steady_clock::now() < std::chrono::milliseconds(2);
}

}  // namespace

std::int64_t hop_timeout_ms(std::int32_t t, const MediaAcquisitionOptions& options) {
  if (options.deadline == std::chrono::steady_clock::time_point{}) return t;
  check_acquisition(options);
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        options.deadline - std::chrono::steady_clock::now())
                        .count();
  // Rounds down to whole milliseconds but never to 0, which libcurl would read as its default
  // connect time-out or as no total time-out. With t = 5000, 12.9 ms left gives 12 and 0.4 ms left
  // gives 1.
  const std::int64_t left_ms = std::max<std::int64_t>(left / 1'000'000, 1);
  return std::min<std::int64_t>(t, left_ms);
}

bool media_peer_is_vetted(const platform::NetAddress& vetted, const void* sockaddr,
                          std::size_t length) {
  // Copying into zeroed storage gives proper alignment, and the bounded size avoids reading past a
  // short address. The length tests below then demand a complete structure for the family.
  sockaddr_storage storage{};
  std::memcpy(&storage, sockaddr, std::min(length, sizeof storage));
  if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    // Family and address bytes must both match; the port is not compared. An IPv6 peer never
    // matches a vetted IPv4 address, not even in its IPv4-mapped form.
    return vetted.family == platform::NetAddress::Family::kIpv4 &&
           std::memcmp(&in->sin_addr, vetted.bytes.data(), 4) == 0;
  }
  if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    return vetted.family == platform::NetAddress::Family::kIpv6 &&
           std::memcmp(&in6->sin6_addr, vetted.bytes.data(), 16) == 0;
  }
  return false;
}

std::vector<std::uint8_t> fetch_media_url(std::string url, const MediaAcquisitionOptions& options) {
  return fetch_media_url(std::move(url), options, FetchHooks{});
}

std::vector<std::uint8_t> fetch_media_url(std::string url, const MediaAcquisitionOptions& options,
                                          const FetchHooks& hooks) {
  // Tested before the initialisation, so a process with remote URLs disabled does not set up
  // libcurl for a refused request.
  if (!options.allow_remote_urls) throw std::invalid_argument("remote media URLs are disabled");
  init_curl_once();
  if (options.max_redirects < 0) throw Error("too many media URL redirects", Error::kFetchFailed);
  // libcurl takes a signed 64-bit size, so a larger byte limit is capped instead of turning
  // negative.
  const auto max_size = static_cast<curl_off_t>(
      std::min<std::uint64_t>(options.byte_limit, static_cast<std::uint64_t>(INT64_MAX)));

  // One pass is one hop. A redirect target is parsed, resolved and vetted from scratch like the
  // first URL, with a new handle. With max_redirects 3, up to four requests are made.
  for (std::int32_t redirects = 0;; ++redirects) {
    check_acquisition(options);
    const ParsedMediaUrl parsed = parse_media_url(url);
    const ResolvedMediaHost peer =
        resolve_media_host(parsed, options.allow_private_addresses, hooks.resolver, hooks.policy);
    check_acquisition(options);

    // An IPv6 literal host is its own address, and the transfer library
    // cannot take a pin for a bracketed name; the connect-time check still
    // holds every connection to it.
    std::unique_ptr<curl_slist, SlistDeleter> pins;
    if (parsed.host.front() != '[') {
      pins.reset(drelix::media::curl().slist_append(nullptr, media_pin_entry(parsed, peer.text).c_str()));
      if (!pins) throw std::bad_alloc();
    }
    std::unique_ptr<CURL, EasyDeleter> handle(drelix::media::curl().easy_init());
    if (!handle) throw std::runtime_error("failed to create libcurl handle");
    // A new sink for the hop keeps the body of a redirect response out of the final result.
    MediaBodySink sink;
    sink.limit = options.byte_limit;
    // Computed after name resolution, so time spent there is already taken off what the deadline
    // leaves. The configured time-outs apply per hop; the deadline is what bounds the whole chain.
    const long connect_ms = static_cast<long>(hop_timeout_ms(options.connect_timeout_ms, options));
    const long total_ms = static_cast<long>(hop_timeout_ms(options.total_timeout_ms, options));

    CURL* h = handle.get();
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_URL, url.c_str()));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    // Redirects are followed by this loop, because libcurl following them itself would bypass the
    // parsing and vetting of the new URL.
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms));
    // Stops libcurl from using signals for time-outs, which does not work well in a process with
    // several threads.
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_PROXY, ""));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_RESOLVE, pins.get()));
    // Lets libcurl refuse a body by its announced size; the sink carries the limit as well for
    // responses that announce none.
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, max_size));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_trampoline));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_WRITEDATA, &sink));
    // Progress reporting is off by default, and without this line the progress callback would not
    // be called.
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress_trampoline));
    // The cast is needed because libcurl takes a plain void pointer. The options outlive its use,
    // as easy_perform returns before this function does.
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_XFERINFODATA,
                                                    const_cast<MediaAcquisitionOptions*>(&options)));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_USERAGENT, "drelix/vision"));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_vetted_socket));
    set_option(h, drelix::media::curl().easy_setopt(h, CURLOPT_OPENSOCKETDATA,
                                                    const_cast<platform::NetAddress*>(&peer.address)));

    const CURLcode code = drelix::media::curl().easy_perform(h);
    if (code != CURLE_OK) {
      // A transfer stopped from a callback comes back as an ordinary curl error, so cancellation
      // and the deadline are tested first to report the real cause.
      check_acquisition(options);
      if (code == CURLE_OPERATION_TIMEDOUT && deadline_within_timer_slack(options)) {
        // The time-outs were cut to the whole milliseconds left, so the
        // transfer can give up a fraction of a millisecond before the
        // deadline itself: that is still the deadline's doing. A policy
        // time-out that fires earlier stays a time-out.
        throw Error("media acquisition exceeded request deadline", Error::kDeadline);
      }
      if (code == CURLE_OPERATION_TIMEDOUT) {
        throw Error(std::string("media URL fetch timed out: ") + drelix::media::curl().easy_strerror(code),
                    Error::kFetchTimedOut);
      }
      // The first code comes from libcurl's own size limit; the second means the write callback
      // took fewer bytes than offered, which is reported as the limit too.
      if (code == CURLE_FILESIZE_EXCEEDED || code == CURLE_WRITE_ERROR) {
        throw Error("media URL exceeds byte limit", Error::kByteLimit);
      }
      throw Error(std::string("failed to fetch media URL: ") + drelix::media::curl().easy_strerror(code),
                  Error::kFetchFailed);
    }
    long status = 0;
    drelix::media::curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      // A complete response is still refused if the request was cancelled or ran out of time while
      // it arrived.
      check_acquisition(options);
      // sink.body is a member, so without the move the return would copy the whole body.
      return std::move(sink.body);
    }
    // When the redirects are used up, a further 3xx falls through to the last throw and is
    // reported by its status.
    if (status >= 300 && status <= 399 && redirects < options.max_redirects) {
      const char* location = nullptr;
      // libcurl gives the target as an absolute URL, already resolved against the current one when
      // the server sent a relative location.
      drelix::media::curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr || *location == '\0') {
        throw Error("media URL redirect has no location", Error::kFetchFailed);
      }
      // The string belongs to the handle, which is destroyed at the end of this pass, so it must
      // be copied into url first.
      url = location;
      continue;
    }
    throw Error("media URL returned HTTP " + std::to_string(status), Error::kFetchFailed);
  }
}

}  // namespace drelix::product::media_acquire
