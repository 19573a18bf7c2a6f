#include "support/test_model_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <string>
#include <system_error>

#include "artifact/format_names.h"

namespace drelix::testing {

namespace {

std::filesystem::path cache_dir() {
  if (const char* dir = std::getenv("DRELIX_TEST_MODEL_CACHE"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache" / "drelix-test-models";
}

std::string cache_name(const tools::TestModelOptions& options) {
  return options.model + "-v" + std::to_string(tools::kTestModelGeneratorVersion) + "-seed" +
         std::to_string(options.seed) + "-" + std::string(artifact::qtype_name(options.matrix_format)) +
         "-split" + std::to_string(options.part_payload_bytes);
}

std::filesystem::path cached_model_path(const tools::TestModelOptions& options) {
  return cache_dir() / cache_name(options) / (options.model + ".drelix");
}

}  // namespace

std::filesystem::path cached_test_model(const tools::TestModelOptions& options) {
  const std::string name = cache_name(options);
  const auto dir = cache_dir() / name;
  const auto main = cached_model_path(options);
  if (std::filesystem::exists(main)) return main;
  // One process generates while the others wait for it, so concurrent tests
  // never hold several copies of a large model on the disk.
  std::filesystem::create_directories(cache_dir());
  const auto lock_path = cache_dir() / (name + ".lock");
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::system_error(errno, std::generic_category(), "open " + lock_path.string());
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing releases the lock
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock " + lock_path.string());
  }
  if (std::filesystem::exists(main)) return main;  // generated while we waited
  // Written into a private directory, then renamed into place in one step.
  const auto staging = cache_dir() / (name + ".tmp" + std::to_string(::getpid()));
  std::filesystem::remove_all(staging);
  std::filesystem::create_directories(staging);
  try {
    tools::write_test_model(staging / main.filename(), options);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);  // a partial model must not fill the disk
    throw;
  }
  std::error_code error;
  std::filesystem::rename(staging, dir, error);
  if (error) std::filesystem::remove_all(staging);  // another process won the race
  return main;
}

namespace {

tools::TestModelOptions real_geometry_options() {
  tools::TestModelOptions options;
  options.model = "real-geometry";
  return options;
}

}  // namespace

std::filesystem::path real_geometry_model() { return cached_test_model(real_geometry_options()); }

std::string real_geometry_model_unavailable() {
  // The artifact is about 0.7 GB; leave room for the rest of the run.
  constexpr std::uintmax_t kNeeded = std::uintmax_t{2} << 30;
  std::error_code error;
  std::filesystem::create_directories(cache_dir(), error);
  const auto space = std::filesystem::space(cache_dir(), error);
  if (error) return "cannot read the free space of " + cache_dir().string() + ": " + error.message();
  if (space.available >= kNeeded) return {};
  if (std::filesystem::exists(cached_model_path(real_geometry_options()))) return {};  // nothing to write
  return "the real-geometry test model needs 2 GiB free in " + cache_dir().string() + ", " +
         std::to_string(space.available >> 20) + " MiB available";
}

}  // namespace drelix::testing
