// Media sources: the description of one image or video in a request and the
// options under which its bytes are acquired. Plain value types shared by the
// HTTP server, the command-line program and the acquisition code
// (media/media_acquire.h). No locks; copy freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace drelix {

// One media item as a request names it.
struct MediaSource {
  // Source kinds. Any other value is refused by acquisition.
  static constexpr std::int32_t kFilePath = 0;
  static constexpr std::int32_t kUrl = 1;
  static constexpr std::int32_t kDataUri = 2;
  static constexpr std::int32_t kInlineBytes = 3;

  std::int32_t kind = kFilePath;
  // The path, the URL or the whole data URI; not read for inline bytes.
  std::string location;
  // Declared MIME type, carried along for the caller; acquisition ignores it.
  std::string media_type;
  // The item itself for inline bytes; not read otherwise.
  std::vector<std::uint8_t> bytes;
};

// Limits and policy of one acquisition.
struct MediaAcquisitionOptions {
  // Largest acceptable item size in bytes; 0 is refused.
  std::uint64_t byte_limit = 0;
  std::int32_t connect_timeout_ms = 0;
  std::int32_t total_timeout_ms = 0;
  // Redirect responses a URL fetch may follow.
  std::int32_t max_redirects = 0;
  // false refuses every URL source.
  bool allow_remote_urls = false;
  // true lifts the network address policy of URL fetches.
  bool allow_private_addresses = false;
  // When non-empty, file sources must lie under it.
  std::filesystem::path media_root;
  // Request deadline; the zero time point (default) means none.
  std::chrono::steady_clock::time_point deadline{};
  // Returns true once the request is cancelled; may be empty.
  std::function<bool()> cancelled;
  // false refuses every file-path source. Off by default: only a caller that
  // trusts its input with the local file system (the command-line program)
  // turns it on; the HTTP server leaves it off.
  bool allow_file_sources = false;
};

}  // namespace drelix
