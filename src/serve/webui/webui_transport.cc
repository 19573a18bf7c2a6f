/*
 * Performs HTTPS GETs through libcurl and adds redirects, size limits and retries around them.
 * https_get makes one request per hop with a fresh handle, collects the body through append_body,
 * and sends each redirect through redirect_target before following it. transport_get and
 * transport_sleep choose between injected functions and the real network or clock, and
 * https_get_with_retries is built on those two. Failures travel as exceptions, whose messages the
 * retry loop keeps.
 */
#include "serve/webui/webui_transport.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "media/curl_library.h"

namespace drelix::serve {
namespace {

// Counts requests, the first one included, so the eighth redirect answer is not followed.
constexpr int kMaxRequests = 8;

void init_curl_once() {
  static std::once_flag once;
  // If the initialisation throws, call_once leaves the flag unset, so the next request tries again
  // instead of running without libcurl set up.
  std::call_once(once, [] {
    if (drelix::media::curl().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("curl_global_init failed");
  });
}

struct Body {
  std::string text;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t bytes = size * count;
  if (body->text.size() + bytes > kMaxWebuiResponseBytes) {
    // The flag lets https_get tell an oversized body from other write errors, which libcurl would
    // report with the same code. A body of exactly the limit is still accepted.
    body->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  body->text.append(data, bytes);
  return bytes;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { drelix::media::curl().easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { drelix::media::curl().slist_free_all(list); }
};

bool starts_with_https(const std::string& url) {
  static const std::string prefix = "https://";
  if (url.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

UrlParts split_url(const std::string& url) {
  const std::size_t scheme = url.find("://");
  // Skips the three characters of "://"; otherwise the search for the path would stop at the
  // scheme's own slashes. "h/a" has no scheme and gives host "h" and path "/a".
  const std::size_t host_begin = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t slash = url.find('/', host_begin);
  if (slash == std::string::npos) return {url.substr(host_begin), "/"};
  return {url.substr(host_begin, slash - host_begin), url.substr(slash)};
}

UrlParts redirect_target(const std::string& url, const std::string& location) {
  if (location.empty()) throw std::runtime_error("redirect from " + url + " had no Location header");
  if (!starts_with_https(location)) {
    throw std::runtime_error("redirect from " + url + " to a non-HTTPS location refused");
  }
  return split_url(location);
}

std::string https_get(const std::string& url, const std::string& user_agent) {
  return https_get(url, user_agent, HttpsEndpoint{});
}

std::string https_get(const std::string& url, const std::string& user_agent, const HttpsEndpoint& endpoint) {
  init_curl_once();
  // Only host and path are kept; the scheme is written anew for each request below.
  UrlParts target = split_url(url);
  for (int request = 0; request < kMaxRequests; ++request) {
    if (target.host.empty()) throw std::runtime_error("request to " + url + " failed: no host");
    // A new handle per hop carries no options or state over from the previous answer. The owning
    // pointers free the handle and header list on every exit, including the throws.
    std::unique_ptr<CURL, CurlDeleter> curl(drelix::media::curl().easy_init());
    if (!curl) throw std::runtime_error("request to " + url + " failed: curl_easy_init");
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        drelix::media::curl().slist_append(nullptr, "Accept: application/json, text/html, */*"));
    const std::string address = "https://" + target.host + target.path;
    Body body;
    CURL* h = curl.get();
    // Only HTTPS is ever spoken; a libcurl that cannot promise that is not used.
    if (drelix::media::curl().easy_setopt(h, CURLOPT_URL, address.c_str()) != CURLE_OK ||
        drelix::media::curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK) {
      throw std::runtime_error("request to " + url + " failed: cannot restrict the request to HTTPS");
    }
    // Takes precedence over a port written in the URL, and applies to redirected requests too.
    drelix::media::curl().easy_setopt(h, CURLOPT_PORT, endpoint.port);
    if (!endpoint.ca_file.empty())
      drelix::media::curl().easy_setopt(h, CURLOPT_CAINFO, endpoint.ca_file.c_str());
    // libcurl must not follow redirects itself, or their targets would bypass redirect_target and
    // the request count.
    drelix::media::curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    drelix::media::curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    drelix::media::curl().easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    drelix::media::curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Stops a response early when its announced length is too large; append_body counts the bytes
    // that actually arrive, also when no length was announced.
    drelix::media::curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                                      static_cast<curl_off_t>(kMaxWebuiResponseBytes));
    drelix::media::curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 60L);
    // Gives up when the transfer stays below 1 byte per second for 30 seconds. There is no limit
    // on the total time, so a slow but steady download can finish.
    drelix::media::curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    drelix::media::curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    drelix::media::curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    drelix::media::curl().easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode result = drelix::media::curl().easy_perform(h);
    // Tested before the general error check, because an oversized body also makes result an error
    // and would otherwise be reported as a plain write failure.
    if (body.too_large || result == CURLE_FILESIZE_EXCEEDED) {
      throw std::runtime_error("response from " + url + " exceeds " + std::to_string(kMaxWebuiResponseBytes) +
                               " bytes");
    }
    if (result != CURLE_OK) {
      throw std::runtime_error("request to " + url +
                               " failed: " + drelix::media::curl().easy_strerror(result));
    }
    long status = 0;
    drelix::media::curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300) return std::move(body.text);
    // What remains is 300 to 399. Each of these is treated as a redirect, so one without a
    // Location header ends in redirect_target's error.
    if (status >= 400) throw std::runtime_error("HTTP " + std::to_string(status) + " from " + url);
    // A redirect: libcurl resolves the Location header against the request.
    char* location = nullptr;
    drelix::media::curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // location points into memory owned by the handle, which is freed at the end of this pass; the
    // string copies made here let target outlive it.
    target = redirect_target(url, location == nullptr ? std::string() : std::string(location));
  }
  return {};
}

std::string transport_get(const WebuiTransport& transport, const std::string& url,
                          const std::string& user_agent) {
  return transport.get ? transport.get(url, user_agent) : https_get(url, user_agent);
}

void transport_sleep(const WebuiTransport& transport, std::chrono::seconds pause) {
  if (transport.sleep) {
    transport.sleep(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

std::string https_get_with_retries(const WebuiTransport& transport, const std::string& url,
                                   const std::string& failure_text) {
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      // Any std::exception counts as a failed attempt, so an HTTP 404 is retried just like a lost
      // connection.
      return transport_get(transport, url, "drelix-serve");
    } catch (const std::exception& error) {
      last = error.what();
    }
    // No pause follows the third attempt, so a complete failure adds 1 + 2 = 3 seconds of waiting
    // to the time of the requests.
    if (attempt < 3) transport_sleep(transport, std::chrono::seconds(attempt));
  }
  throw std::runtime_error(failure_text + ": " + last);
}

}  // namespace drelix::serve
