// libFuzzer target: the Qwen3.5 model configuration. The input is one JSON
// object used as the config of every component (text, vision, mtp, dflash,
// dflash2); each load selection is tried. Any input must either yield a
// configuration or an ArtifactError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "artifact/artifact_error.h"
#include "artifact/directory.h"
#include "artifact/json_checks.h"
#include "models/qwen3_5/loading/model_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace drelix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json config;
  try {
    config = artifact::parse_json(text, "config");
  } catch (const artifact::ArtifactError&) {
    return 0;
  }
  if (!config.is_object()) return 0;
  artifact::Directory directory;
  directory.components["text"].config = config;
  for (const char* id : {"vision", "mtp", "dflash", "dflash2"}) {
    directory.components[id].config = config;
    directory.components[id].target = "text";
  }
  for (std::uint8_t backend = 0; backend < 4; ++backend) {
    for (std::uint8_t vision = 0; vision < 2; ++vision) {
      try {
        (void)models::qwen3_5::parse_model_config(directory, {0, vision, backend, 0});
      } catch (const artifact::ArtifactError&) {
      }
    }
  }
  return 0;
}
