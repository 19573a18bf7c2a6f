// ArtifactFile: the one way bytes of an artifact file are read from disk.
// Buffered exact-range reads serve headers, the directory, resources and host
// values; direct (unbuffered) reads stream weight payload into aligned buffers.
// Used by one thread at a time (the model-loading thread, or a background
// direct read it started and waits for); takes no locks.
// Every failure is an ArtifactError whose message begins with the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <span>

#include "platform/file_io.h"

namespace drelix::artifact {

class ArtifactFile {
 public:
  // Most bytes asked of one buffered or one direct read call.
  static constexpr std::uint64_t kBufferedChunk = 64ull << 20;
  static constexpr std::uint64_t kDirectChunk = 1ull << 30;
  static constexpr std::uint64_t kDirectAlignment = platform::kDirectReadAlignment;

  // Opens the file and takes its size once. With `refuse_final_link` a
  // symbolic link as the file itself is refused (continuation parts).
  explicit ArtifactFile(std::filesystem::path path, bool refuse_final_link = false);
  ArtifactFile(const ArtifactFile&) = delete;
  ArtifactFile& operator=(const ArtifactFile&) = delete;

  // Reads exactly destination.size() bytes at offset, or throws. The span is
  // consumed (empty after success). An empty span only checks the range.
  void read_at(std::uint64_t offset, std::span<std::byte>& destination);

  // Unbuffered read of up to destination.size() bytes; offset, length and the
  // buffer address must be multiples of kDirectAlignment. Returns the bytes
  // read, fewer than asked only at the end of the file.
  std::uint64_t read_direct(std::uint64_t offset, std::span<std::byte> destination);
  // The same read on a thread of its own, so that the caller can go on while
  // the disk transfers. The future yields the bytes read or rethrows the
  // read's failure; destroying it waits for the read. Until then nothing else
  // may use this file.
  std::future<std::uint64_t> start_direct(std::uint64_t offset, std::span<std::byte> destination);

  std::uint64_t size() const noexcept { return size_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  [[noreturn]] void fail(const char* operation, int error) const;
  [[noreturn]] void fail(const char* what) const;

  std::filesystem::path path_;
  bool refuse_final_link_;
  platform::ReadOnlyFile handle_;
  platform::ReadOnlyFile direct_handle_;  // opened by the first non-empty direct read
  std::uint64_t size_ = 0;
};

}  // namespace drelix::artifact
