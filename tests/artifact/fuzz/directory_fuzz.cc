// libFuzzer target: the artifact directory's JSON parser and validation.
// Any input must either yield a Directory or an ArtifactError; anything else
// (a crash, a sanitizer report, another exception type) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "artifact/artifact_error.h"
#include "artifact/directory.h"
#include "artifact/json_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto root = drelix::artifact::parse_json(text, "artifact directory");
    const auto directory = drelix::artifact::parse_directory(root, "m.drelix");
    for (const auto& [id, component] : directory.components) (void)directory.component(id);
  } catch (const drelix::artifact::ArtifactError&) {
  }
  return 0;
}
