// Media acquisition: turns a MediaSource (inline bytes, a base64 data URI, a
// file under a configured media root, or an HTTP(S) URL) into the complete
// encoded bytes of the item, within a byte limit, a request deadline and a
// cancellation predicate. Called synchronously on the caller's thread by the
// HTTP server's media callback and the command-line messages loader. Calls
// share nothing but the URL road's process-wide one-time initialisation; no
// locks of its own.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_source.h"

namespace drelix::product::media_acquire {

// An acquisition failure the caller must tell apart from bad input (bad
// input is std::invalid_argument).
class Error : public std::runtime_error {
 public:
  static constexpr std::int32_t kByteLimit = 0;
  static constexpr std::int32_t kFetchFailed = 1;
  static constexpr std::int32_t kFetchTimedOut = 2;
  static constexpr std::int32_t kDeadline = 3;
  static constexpr std::int32_t kCancelled = 4;

  Error(const std::string& message, std::int32_t kind) : std::runtime_error(message), kind(kind) {}

  std::int32_t kind;
};

// Returns the item's bytes. Throws Error, std::invalid_argument (a malformed,
// empty, disabled or unknown source, or bad options), std::runtime_error
// (local set-up failures of the URL road) and std::bad_alloc.
std::vector<std::uint8_t> acquire(const MediaSource& source, const MediaAcquisitionOptions& options);

// Throws Error kind 4 when cancelled, else kind 3 when the deadline passed.
void check_acquisition(const MediaAcquisitionOptions& options);

// The non-throwing form: true when check_acquisition would throw. Never
// throws (a throwing cancellation predicate counts as cancelled).
bool acquisition_should_stop(const MediaAcquisitionOptions& options) noexcept;

// Standard base64 (RFC 4648 section 4), tolerant of white space and missing
// padding. Throws std::invalid_argument on malformed input.
std::vector<std::uint8_t> decode_base64_media(std::string_view payload);

// Number of base64 alphabet characters in the payload (padding and white
// space not counted).
std::uint64_t count_base64_alphabet(std::string_view payload) noexcept;

// The file road: reads the regular file named by source.location, confined
// to options.media_root when that is set.
std::vector<std::uint8_t> read_media_file(const MediaSource& source,
                                          const MediaAcquisitionOptions& options);

// The URL without its query and fragment, for logs and messages (they may
// carry access tokens).
std::string redact_media_url(std::string_view url);

// The URL road (media/media_url.h has its parts).
std::vector<std::uint8_t> fetch_media_url(std::string url, const MediaAcquisitionOptions& options);

}  // namespace drelix::product::media_acquire
