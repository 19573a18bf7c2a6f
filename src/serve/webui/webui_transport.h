// The network side of the web UI installer: one HTTPS GET with manual
// redirects (libcurl), its retrying form, and the transport record through
// which the installer reaches the bundle's host. Tests inject a transport whose
// `get` answers from memory and whose `sleep` does not wait, so nothing leaves
// the machine. Runs on the start-up thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace drelix::serve {

// Upper bound of one response body; a larger body ends the request.
inline constexpr std::uint64_t kMaxWebuiResponseBytes = 64ull * 1048576;

struct WebuiTransport {
  // The model hub's storage host (HTTPS, port 443).
  std::string host = "huggingface.co";
  // (URL, user agent) -> body. Empty: https_get.
  std::function<std::string(const std::string&, const std::string&)> get;
  // The pause between attempts. Empty: the calling thread sleeps.
  std::function<void(std::chrono::seconds)> sleep;
};

// Host and path of a URL: the host is the text after "://" (or from the
// start) up to the next "/", the path the rest from that "/" ("/" when none).
struct UrlParts {
  std::string host;
  std::string path;
};
UrlParts split_url(const std::string& url);

// Where a redirect answer to `url` leads: `location` (already resolved against
// the request) must be an HTTPS URL. std::runtime_error when it is empty
// ("redirect from " + url + " had no Location header") or names another scheme.
UrlParts redirect_target(const std::string& url, const std::string& location);

// GET https://host/path on port 443, whatever the URL's scheme says. Follows
// up to 8 redirects itself, only to HTTPS locations; after the 8th redirect
// answer the body is empty. Throws std::runtime_error for transport failures,
// statuses of 400 and above and bodies above kMaxWebuiResponseBytes.
std::string https_get(const std::string& url, const std::string& user_agent);

// Where https_get connects: port 443 and the system's trusted certificates.
// Tests point both at a local HTTPS server.
struct HttpsEndpoint {
  long port = 443;
  std::string ca_file;  // empty: the system's certificate store
};
std::string https_get(const std::string& url, const std::string& user_agent, const HttpsEndpoint& endpoint);

// Three attempts of the transport's GET with the user agent "drelix-serve",
// pausing 1 s and 2 s; then std::runtime_error failure_text + ": " + the last
// message.
std::string https_get_with_retries(const WebuiTransport& transport, const std::string& url,
                                   const std::string& failure_text);

// The transport's GET (https_get when none is injected) and pause.
std::string transport_get(const WebuiTransport& transport, const std::string& url,
                          const std::string& user_agent);
void transport_sleep(const WebuiTransport& transport, std::chrono::seconds pause);

}  // namespace drelix::serve
