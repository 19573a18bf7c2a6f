// Platform layer: shared libraries opened at run time. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace drelix::platform {

// Opens, for the life of the process, the shared library `name` of major
// version `major` as a link against it would have named it (`lib<name>.so.<major>`
// here). Returns its handle, or nullptr with `error` set to a message naming
// the library and the loader's reason.
void* open_shared_library(std::string_view name, int major, std::string& error);

// The address of `symbol` in a library opened above, or nullptr.
void* shared_library_symbol(void* library, const char* symbol) noexcept;

// Binds `function` to `symbol` of `library` unless `error` is already set;
// a missing symbol sets `error` to "<library_name> lacks <symbol>".
template <typename Function>
void bind_shared_library_symbol(void* library, const char* symbol, Function& function, std::string& error,
                                std::string_view library_name) {
  if (!error.empty()) return;
  function = reinterpret_cast<Function>(shared_library_symbol(library, symbol));
  if (function == nullptr) {
    error.assign(library_name);
    error.append(" lacks ").append(symbol);
  }
}

}  // namespace drelix::platform
