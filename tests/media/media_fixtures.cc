/*
 * Creates media files for tests by running shell commands, and provides reference results from the
 * ffmpeg and ffprobe command lines. make_fixtures hashes the ffmpeg build and the command
 * templates into a directory name, fills that directory once under a file lock, and copies its
 * files into the caller's FixtureDir. The templates are hashed before {dir} is replaced, so the
 * key does not depend on where a test puts its files. A failing command surfaces as an exception.
 */
#include "media_fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace drelix::media::testing {

// Single quotes keep the shell from expanding the path, which must therefore contain no single
// quote itself.
std::string quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
}

Bytes run_output(const std::string& command) {
  // The deleter closes the pipe if reading or growing the buffer throws.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  Bytes out;
  std::array<std::uint8_t, 65536> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
  // release() hands the pipe over, so that it is closed once and its exit status can be tested.
  if (::pclose(pipe.release()) != 0) throw std::runtime_error("fixture command failed: " + command);
  return out;
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ffmpeg_rgb(const std::filesystem::path& path, int index, const std::string& filters) {
  // The comma is escaped because a bare one would end the filter: index 3 gives select=eq(n\,3),
  // with n counted from zero.
  std::string chain = "select=eq(n\\," + std::to_string(index) + ")";
  // Converting first makes the extra filters work on RGB pixels instead of subsampled colour
  // planes.
  if (!filters.empty()) chain += ",format=rgb24," + filters;
  return run_output("ffmpeg -v error -i " + quote(path) + " -vf '" + chain +
                    "' -vsync passthrough -frames:v 1 -sws_flags neighbor -pix_fmt rgb24 -f rawvideo -");
}

int ffprobe_frame_count(const std::filesystem::path& path) {
  // The output is a number and a newline; stoi stops at the newline and throws if there are no
  // digits.
  const Bytes out = run_output(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
      quote(path));
  return std::stoi(std::string(out.begin(), out.end()));
}

FixtureDir::FixtureDir() {
  static std::atomic<int> serial{0};
  path_ = std::filesystem::temp_directory_path() /
          ("drelix_media_fixtures_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

FixtureDir::~FixtureDir() {
  // The error_code overload reports failure without throwing, which in a destructor would end the
  // process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

std::filesystem::path cache_dir() {
  if (const char* dir = std::getenv("DRELIX_TEST_MODEL_CACHE"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache" / "drelix-test-models";
}

std::string with_dir(std::string command, const std::string& dir) {
  const std::string placeholder = "{dir}";
  // The search resumes behind the inserted text, so a directory name containing the placeholder
  // cannot cause an endless loop.
  for (std::size_t at = command.find(placeholder); at != std::string::npos;
       at = command.find(placeholder, at + dir.size())) {
    command.replace(at, placeholder.size(), dir);
  }
  return command;
}

// FNV-1a: the same in every process and build.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, and the hash
  // would differ between platforms.
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

// The ffmpeg build the commands run, told without running it (its start
// loads every codec library): the file the shell finds for `ffmpeg`, by its
// resolved path, size and modification time, as a new build is a new file.
std::string ffmpeg_build() {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Follows the shell's search, where an empty PATH entry means the current directory. The <= also
  // visits an empty last entry: for "/a:" the second round starts at 3, the length, and yields
  // ".".
  for (std::size_t begin = 0; begin <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
    const std::string dir = end > begin ? dirs.substr(begin, end - begin) : ".";
    begin = end + 1;
    const std::string candidate = dir + "/ffmpeg";
    struct stat file {};
    if (::access(candidate.c_str(), X_OK) != 0 || ::stat(candidate.c_str(), &file) != 0) continue;
    std::error_code ignored;
    return "ffmpeg " + std::filesystem::canonical(candidate, ignored).string() + " " + std::to_string(file.st_size) +
           " " + std::to_string(file.st_mtim.tv_sec) + "." + std::to_string(file.st_mtim.tv_nsec);
  }
  // Reached only when no PATH entry holds a usable file; run_output throws if the command fails
  // too.
  const Bytes version = run_output("ffmpeg -version");
  return std::string(version.begin(), version.end());
}

}  // namespace

void make_fixtures(const FixtureDir& dir, const std::vector<std::string>& commands) {
  std::string recipe = ffmpeg_build();
  for (const std::string& command : commands) recipe += "\n" + command;
  char name[32];
  std::snprintf(name, sizeof name, "media-%016llx", static_cast<unsigned long long>(fnv1a(recipe)));
  const auto cached = cache_dir() / name;
  // This check needs no lock, because the name appears only by the rename of a finished directory.
  if (!std::filesystem::exists(cached)) {
    // One process makes them while the others wait, then renames the whole
    // directory into place, so a reader never sees a partial set.
    std::filesystem::create_directories(cache_dir());
    const auto lock_path = cache_dir() / (std::string(name) + ".lock");
    // O_CLOEXEC keeps the descriptor out of the commands started below; a child that outlived them
    // would otherwise go on holding the lock.
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) throw std::system_error(errno, std::generic_category(), "open " + lock_path.string());
    struct Unlock {
      int fd;
      ~Unlock() { ::close(fd); }  // closing releases the lock
    } unlock{lock};
    while (::flock(lock, LOCK_EX) != 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock " + lock_path.string());
    }
    // Another process may have finished the set while this one waited for the lock.
    if (!std::filesystem::exists(cached)) {
      // Staging sits beside the target so that the rename stays within one file system.
      const auto staging = cache_dir() / (std::string(name) + ".tmp" + std::to_string(::getpid()));
      std::filesystem::remove_all(staging);
      std::filesystem::create_directories(staging);
      try {
        for (const std::string& command : commands) run(with_dir(command, staging.string()));
      } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(staging, ignored);
        throw;
      }
      std::filesystem::rename(staging, cached);
    }
  }
  // Tests get copies, so patching a file leaves the cache as it was. Commands must write plain
  // files directly into {dir}, since copy_file does not copy directories.
  for (const auto& entry : std::filesystem::directory_iterator(cached)) {
    std::filesystem::copy_file(entry.path(), dir / entry.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace drelix::media::testing
