/*
 * Loads libcurl at run time and hands out a table of its function pointers. The first curl() call
 * runs load(), which fills the table and keeps any failure text beside it; that text decides
 * whether callers get the table or an exception.
 */
#include "media/curl_library.h"

#include <stdexcept>
#include <string>

#include "platform/shared_library.h"

namespace drelix::media {
namespace {

// libcurl's soname has kept major version 4 since the 7.16 series; the
// headers carry no constant for it.
constexpr int kCurlSonameMajor = 4;

struct Loaded {
  CurlLibrary calls;
  std::string error;  // empty when every entry point was found
};

void bind(void* handle, const char* symbol, auto& function, std::string& error) {
  platform::bind_shared_library_symbol(handle, symbol, function, error, "libcurl");
}

Loaded load() {
  Loaded loaded;
  std::string reason;
  void* handle = platform::open_shared_library("curl", kCurlSonameMajor, reason);
  if (handle == nullptr) {
    // The prefix makes the error non-empty even if the reason is blank, so curl() never hands out
    // this table of null pointers.
    loaded.error = "URL support: " + reason;
    return loaded;
  }
  std::string& error = loaded.error;
  CurlLibrary& c = loaded.calls;
  bind(handle, "curl_global_init", c.global_init, error);
  bind(handle, "curl_easy_init", c.easy_init, error);
  bind(handle, "curl_easy_setopt", c.easy_setopt, error);
  bind(handle, "curl_easy_perform", c.easy_perform, error);
  bind(handle, "curl_easy_getinfo", c.easy_getinfo, error);
  bind(handle, "curl_easy_cleanup", c.easy_cleanup, error);
  bind(handle, "curl_easy_strerror", c.easy_strerror, error);
  bind(handle, "curl_slist_append", c.slist_append, error);
  bind(handle, "curl_slist_free_all", c.slist_free_all, error);
  bind(handle, "curl_url", c.url, error);
  bind(handle, "curl_url_set", c.url_set, error);
  bind(handle, "curl_url_get", c.url_get, error);
  bind(handle, "curl_url_cleanup", c.url_cleanup, error);
  bind(handle, "curl_free", c.free, error);
  // The handle stays open, because unloading the library would leave the stored pointers dangling.
  return loaded;
}

}  // namespace

const CurlLibrary& curl() {
  // load() returns a failure as data; an exception escaping this initializer would leave the
  // static uninitialized and make the next call load again.
  static const Loaded loaded = load();
  if (!loaded.error.empty()) throw std::runtime_error(loaded.error);
  return loaded.calls;
}

}  // namespace drelix::media
