// libcurl's entry points that the media fetch, the media URL parser and the
// web UI transport call, reached through the library loaded at their first
// use rather than when a process starts: a program that links them but never
// parses a media URL or fetches anything (most of them, most of the time)
// does not pay for loading libcurl and the TLS, HTTP/2 and name libraries it
// brings.
#pragma once

#include <curl/curl.h>

namespace drelix::media {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The entry points, loading libcurl (of the major version the callers were
// compiled against) on the first call; thread-safe. Throws
// std::runtime_error naming the library or entry point when one is missing,
// on this and every later call.
const CurlLibrary& curl();

}  // namespace drelix::media
