// ArtifactReader: opens a .drelix v3 artifact (main file plus continuation
// parts), validates its header and directory, and serves reads of the logical
// payload, of single objects and of raw file ranges to the loading code.
// Held by the model instance's construction on the loading thread only; not
// synchronised (continuation parts and encodings are filled lazily).
// Every failure is an ArtifactError; after opening, a failed request leaves the
// reader usable and fails the same way again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "artifact/artifact_file.h"
#include "artifact/directory.h"
#include "core/weight_encoding.h"

namespace drelix::artifact {

// Caps on what an artifact can make us allocate before it is validated.
inline constexpr std::uint64_t kMaxDirectoryBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxResourceBytes = 256ull << 20;

// Size of the fixed main-file header and of a continuation part's header.
inline constexpr std::uint64_t kEntryHeaderBytes = 32;
inline constexpr std::uint64_t kPartHeaderBytes = 4096;
inline constexpr std::uint64_t kPayloadAlignment = 4096;

// One piece of a logical range as it lies in one file.
struct PayloadSegment {
  std::uint64_t file_index = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t buffer_offset = 0;
  std::uint64_t length = 0;
};

using EntryId = std::array<std::byte, 16>;

class ArtifactReader {
 public:
  ArtifactReader(const ArtifactReader&) = delete;
  ArtifactReader& operator=(const ArtifactReader&) = delete;

  const Directory& directory() const noexcept { return directory_; }
  const EntryId& entry_id() const noexcept { return entry_id_; }
  // Combined size of all files of the artifact.
  std::uint64_t file_bytes() const noexcept { return file_bytes_; }
  std::uint64_t payload_start() const noexcept { return payload_start_; }

  // The open file of directory entry `index`, opening a continuation part on
  // first use ("invalid continuation index" beyond the file list).
  ArtifactFile& file(std::uint64_t index);

  // The files and file offsets holding [offset, offset + length) of the
  // logical payload, in ascending buffer_offset order.
  std::vector<PayloadSegment> segments(std::uint64_t offset, std::uint64_t length) const;

  // Buffered reads of the logical payload.
  void read(std::uint64_t offset, std::span<std::byte> destination);
  std::vector<std::byte> read_bytes(std::uint64_t offset, std::uint64_t length);

  // Direct read of raw file bytes (see ArtifactFile::read_direct).
  std::uint64_t read_direct(std::uint64_t file_index, std::uint64_t file_offset,
                            std::span<std::byte> destination);
  // The same read in the background (see ArtifactFile::start_direct).
  std::future<std::uint64_t> start_direct(std::uint64_t file_index, std::uint64_t file_offset,
                                          std::span<std::byte> destination);

  // The validated encoding of a tensor object, computed once.
  const WeightEncoding& encoding(std::uint64_t handle);
  // The checks of read_object without reading.
  void validate_object(std::uint64_t handle);
  // The whole byte range of a tensor or of a readable resource.
  std::vector<std::byte> read_object(std::uint64_t handle);

 private:
  friend std::unique_ptr<ArtifactReader> open_artifact(const std::filesystem::path& path);
  ArtifactReader() = default;

  std::filesystem::path path_;
  Directory directory_;
  EntryId entry_id_{};
  std::uint64_t payload_start_ = 0;
  std::uint64_t file_bytes_ = 0;
  std::vector<std::unique_ptr<ArtifactFile>> files_;
  std::vector<std::optional<WeightEncoding>> encodings_;
};

std::unique_ptr<ArtifactReader> open_artifact(const std::filesystem::path& path);

}  // namespace drelix::artifact
