// libFuzzer target: the context-cost preset parser and its validation. Any
// input must either yield a list of machines or std::invalid_argument;
// anything else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "runtime/planning/cost_presets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto presets = drelix::runtime::parse_context_cost_presets(text, "presets.json");
    drelix::runtime::validate_machine_cost_presets(presets, "again");
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
