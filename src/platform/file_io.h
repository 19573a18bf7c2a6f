// Read-only file access in the operating system's terms: descriptors opened for
// buffered or unbuffered (direct) reads, the file size and positional reads.
// Failures are returned as the system error number (errno); the callers build
// their own messages. A ReadOnlyFile is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace drelix::platform {

// Alignment of offset, length and buffer address that direct reads require.
inline constexpr std::uint64_t kDirectReadAlignment = 4096;

enum class OpenMode {
  kBuffered,  // ordinary reads through the page cache
  kDirect,    // bypasses the page cache; reads must be aligned to kDirectReadAlignment
};

enum class FinalLink {
  kFollow,  // a symbolic link as the last path component is followed
  kRefuse,  // a symbolic link as the last path component fails the open (ELOOP)
};

// Owns one open file descriptor; closed on destruction. Movable, not copyable.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }

  // Opens `path` for reading; returns 0 or the errno of the failure. Where the
  // file system has no direct I/O (EINVAL on a direct open), the file is opened
  // for buffered reads and the page cache is told not to keep what is read.
  int open(const std::filesystem::path& path, OpenMode mode, FinalLink link) noexcept;

  // Size of the open file in bytes; returns 0 or the errno of the failure.
  int size(std::uint64_t& bytes) const noexcept;

  // One positional read of up to `length` bytes (interrupted calls are
  // retried). `read` receives the count, 0 at end of file. Returns 0 or errno.
  int read_at(std::uint64_t offset, std::byte* destination, std::size_t length,
              std::size_t& read) const noexcept;

 private:
  void close() noexcept;
  int fd_ = -1;
  bool drop_cache_ = false;  // set when a direct open fell back to buffered reads
};

}  // namespace drelix::platform
