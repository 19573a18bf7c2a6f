#include "platform/shared_library.h"

#include <dlfcn.h>

namespace drelix::platform {

void* open_shared_library(std::string_view name, int major, std::string& error) {
  const std::string file = "lib" + std::string(name) + ".so." + std::to_string(major);
  // Never closed: what a library hands out may outlive any one caller.
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    error = "cannot load the library " + file + ": " + (reason != nullptr ? reason : "unknown error");
  }
  return handle;
}

void* shared_library_symbol(void* library, const char* symbol) noexcept {
  return dlsym(library, symbol);
}

}  // namespace drelix::platform
