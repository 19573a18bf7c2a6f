#include "serve/serve_options.h"

#include <string_view>

namespace drelix::serve {

std::vector<std::string> masked_command_line(int argc, const char* const* argv) {
  static constexpr std::string_view kOption = "--api-key";
  static constexpr std::string_view kRedacted = "<redacted>";
  std::vector<std::string> out;
  out.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  bool mask_next = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (mask_next) {
      out.emplace_back(kRedacted);
      mask_next = false;
      continue;
    }
    if (i > 0 && arg == kOption) {
      mask_next = true;
    } else if (i > 0 && arg.size() > kOption.size() && arg.substr(0, kOption.size() + 1) == "--api-key=") {
      out.emplace_back(std::string(kOption) + "=" + std::string(kRedacted));
      continue;
    }
    out.emplace_back(arg);
  }
  return out;
}

}  // namespace drelix::serve
