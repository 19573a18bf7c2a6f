#include "support/test_model_cache.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "artifact/format_names.h"

namespace drelix::testing {

namespace {

std::filesystem::path cache_dir() {
  if (const char* dir = std::getenv("DRELIX_TEST_MODEL_CACHE"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache" / "drelix-test-models";
}

}  // namespace

std::filesystem::path cached_test_model(const tools::TestModelOptions& options) {
  const std::string name = options.model + "-v" + std::to_string(tools::kTestModelGeneratorVersion) +
                           "-seed" + std::to_string(options.seed) + "-" +
                           std::string(artifact::qtype_name(options.matrix_format)) + "-split" +
                           std::to_string(options.part_payload_bytes);
  const auto dir = cache_dir() / name;
  const auto main = dir / (options.model + ".drelix");
  if (std::filesystem::exists(main)) return main;
  // Written into a private directory, then renamed into place in one step.
  const auto staging = cache_dir() / (name + ".tmp" + std::to_string(::getpid()));
  std::filesystem::remove_all(staging);
  std::filesystem::create_directories(staging);
  tools::write_test_model(staging / main.filename(), options);
  std::error_code error;
  std::filesystem::rename(staging, dir, error);
  if (error) std::filesystem::remove_all(staging);  // another process won the race
  return main;
}

std::filesystem::path real_geometry_model() {
  tools::TestModelOptions options;
  options.model = "real-geometry";
  return cached_test_model(options);
}

}  // namespace drelix::testing
