/*
 * Owns one POSIX descriptor, with -1 meaning closed, and reports failures as errno values instead
 * of throwing. A successful open must precede size and read_at. Direct mode falls back to buffered
 * reads whose pages are dropped after use.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drelix::platform {

ReadOnlyFile::~ReadOnlyFile() { close(); }

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_), drop_cache_(other.drop_cache_) {
  // Without this both destructors would close the same descriptor.
  other.fd_ = -1;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    drop_cache_ = other.drop_cache_;
    other.fd_ = -1;
  }
  return *this;
}

void ReadOnlyFile::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int ReadOnlyFile::open(const std::filesystem::path& path, OpenMode mode, FinalLink link) noexcept {
  close();
  // O_NONBLOCK changes nothing for regular files; it keeps a named pipe in the
  // artifact's place from blocking the open forever.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  if (mode == OpenMode::kDirect) {
    fd_ = ::open(path.c_str(), flags | O_DIRECT);
    if (fd_ >= 0) {
      ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
      return 0;
    }
    // EINVAL is how a filesystem without O_DIRECT support refuses the flag; other errors, such as
    // a missing file, are returned without a second attempt.
    if (errno != EINVAL) return errno;
    drop_cache_ = true;  // e.g. tmpfs: keep the semantics, not the mechanism
  }
  fd_ = ::open(path.c_str(), flags);
  if (fd_ < 0) return errno;
  if (mode == OpenMode::kDirect) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return 0;
}

int ReadOnlyFile::size(std::uint64_t& bytes) const noexcept {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return errno;
  bytes = static_cast<std::uint64_t>(info.st_size);
  return 0;
}

// May deliver fewer bytes than length, and 0 at end of file, so the caller must check read. pread
// leaves the file position alone. On failure read is not written.
int ReadOnlyFile::read_at(std::uint64_t offset, std::byte* destination, std::size_t length,
                          std::size_t& read) const noexcept {
  for (;;) {
    const ssize_t n = ::pread(fd_, destination, length, static_cast<off_t>(offset));
    if (n >= 0) {
      read = static_cast<std::size_t>(n);
      if (drop_cache_ && n > 0) {
        ::posix_fadvise(fd_, static_cast<off_t>(offset), n, POSIX_FADV_DONTNEED);
      }
      return 0;
    }
    // A signal interrupted the call before any data arrived, so the same read is repeated.
    if (errno != EINTR) return errno;
  }
}

}  // namespace drelix::platform
