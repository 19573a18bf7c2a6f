// The file road of media acquisition. The media-root decision is made on the
// file that was actually opened (its device and inode), so a symbolic link
// swapped between the check and the open cannot lead outside the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "media/media_acquire.h"

namespace drelix::product::media_acquire {
namespace {

namespace fs = std::filesystem;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Containment of an already canonical file path under the root.
bool inside_root(const fs::path& file, const fs::path& media_root) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(media_root, ec);
  if (ec) root.clear();
  const fs::path canonical_file = fs::weakly_canonical(file, ec);
  if (ec) return false;
  const fs::path canonical_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path relative = canonical_file.lexically_relative(canonical_root);
  if (relative.empty()) return false;
  // Only a first component that is exactly ".." leaves the root; a file named
  // "..name" directly inside it does not.
  return *relative.begin() != "..";
}

[[noreturn]] void throw_not_regular(const std::string& location) {
  throw std::invalid_argument("media path is not a regular file: " + location);
}

}  // namespace

std::vector<std::uint8_t> read_media_file(const MediaSource& source,
                                          const MediaAcquisitionOptions& options) {
  check_acquisition(options);
  const std::string& location = source.location;
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::path(location), ec);
  if (ec) throw_not_regular(location);
  const fs::file_status status = fs::status(canonical, ec);
  if (ec || !fs::is_regular_file(status)) throw_not_regular(location);

  const bool rooted = !options.media_root.empty();
  if (rooted && !inside_root(canonical, options.media_root)) {
    throw std::invalid_argument("media path is outside configured media root");
  }

  const std::uintmax_t size = fs::file_size(canonical, ec);
  check_acquisition(options);
  if (ec) throw std::invalid_argument("failed to inspect media file: " + location);
  if (size > options.byte_limit) throw Error("media file exceeds byte limit", Error::kByteLimit);

  // Non-blocking open: a path swapped for a FIFO must not hang the caller.
  const FileDescriptor fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throw std::invalid_argument("failed to open media path: " + canonical.string());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) throw_not_regular(location);
  if (rooted) {
    // The opened file must be the one the (re-resolved) path names inside
    // the root now, after the open.
    const fs::path again = fs::weakly_canonical(fs::path(location), ec);
    struct stat named {};
    if (ec || !inside_root(again, options.media_root) || ::stat(again.c_str(), &named) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      throw std::invalid_argument("media path is outside configured media root");
    }
  }
  if (opened.st_size < 0 || static_cast<std::uint64_t>(opened.st_size) > options.byte_limit) {
    throw Error("media file exceeds byte limit", Error::kByteLimit);
  }
  const auto length = static_cast<std::uint64_t>(opened.st_size);
  std::vector<std::uint8_t> bytes(length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::invalid_argument("failed to read media path: " + canonical.string());
    done += static_cast<std::uint64_t>(got);
  }
  check_acquisition(options);
  return bytes;
}

}  // namespace drelix::product::media_acquire
