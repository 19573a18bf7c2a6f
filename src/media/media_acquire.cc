/*
 * Fetches the encoded bytes of a media item by sending its source down one of four roads: inline
 * copy, URL, data URI or file. Options are checked first, then the kind, then whether a location
 * is present, and only then does the chosen road run. Cancellation and the deadline are tested
 * before the work starts and again after an inline copy or a base64 decode. Bad input is reported
 * as std::invalid_argument, while limits, cancellation and deadlines are reported as Error.
 */
#include "media/media_acquire.h"

#include <chrono>
#include <cstdint>

namespace drelix::product::media_acquire {
namespace {

constexpr std::string_view kDataScheme = "data:";

// A default-constructed time point means that no deadline was set.
bool deadline_passed(const MediaAcquisitionOptions& options) {
  return options.deadline != std::chrono::steady_clock::time_point{} &&
         std::chrono::steady_clock::now() >= options.deadline;
}

std::vector<std::uint8_t> acquire_data_uri(const std::string& location,
                                           const MediaAcquisitionOptions& options) {
  const std::size_t comma = location.find(',');
  // The base64 marker must stand before the first comma; the same text inside the payload does not
  // count.
  if (location.size() < kDataScheme.size() || location.compare(0, kDataScheme.size(), kDataScheme) != 0 ||
      comma == std::string::npos ||
      std::string_view(location).substr(0, comma).find(";base64") == std::string_view::npos) {
    throw std::invalid_argument("media data source must be a base64 data URI");
  }
  const std::string_view payload = std::string_view(location).substr(comma + 1);
  // Only alphabet characters carry data: white space and padding must not
  // make a payload that fits look too large.
  // (limit / 3) * 4 + 4 without wrapping: a limit that large never refuses.
  const std::uint64_t groups = options.byte_limit / 3;
  const bool bounded = groups <= (UINT64_MAX - 4) / 4;
  // Refuses an oversized payload before the decoder allocates for it. A limit of 10 gives 3 groups
  // and allows 16 characters, though 10 bytes need just 14. Since 16 characters decode to 12
  // bytes, the exact size check after decoding is still needed.
  if (bounded && count_base64_alphabet(payload) > groups * 4 + 4) {
    throw Error("media data exceeds byte limit", Error::kByteLimit);
  }
  std::vector<std::uint8_t> bytes = decode_base64_media(payload);
  check_acquisition(options);
  if (bytes.size() > options.byte_limit) {
    throw Error("media data exceeds byte limit", Error::kByteLimit);
  }
  if (bytes.empty()) throw std::invalid_argument("media source is empty");
  return bytes;
}

}  // namespace

bool acquisition_should_stop(const MediaAcquisitionOptions& options) noexcept {
  // An exception leaving a noexcept function would end the process, so a throwing predicate is
  // turned into a request to stop.
  try {
    if (options.cancelled && options.cancelled()) return true;
  } catch (...) {
    return true;
  }
  return deadline_passed(options);
}

void check_acquisition(const MediaAcquisitionOptions& options) {
  // Cancellation is tested first, so a request that is both cancelled and late is reported as
  // cancelled.
  if (options.cancelled && options.cancelled()) {
    throw Error("media acquisition was cancelled", Error::kCancelled);
  }
  if (deadline_passed(options)) {
    throw Error("media acquisition exceeded request deadline", Error::kDeadline);
  }
}

std::vector<std::uint8_t> acquire(const MediaSource& source, const MediaAcquisitionOptions& options) {
  // Zero is refused and does not stand for an unlimited size.
  if (options.byte_limit == 0) throw std::invalid_argument("media byte limit must be positive");
  check_acquisition(options);
  switch (source.kind) {
    case MediaSource::kInlineBytes: {
      if (source.bytes.empty()) throw std::invalid_argument("media source is empty");
      // Tested before the copy, so an oversized item costs no second allocation.
      if (source.bytes.size() > options.byte_limit) {
        throw Error("media bytes exceed byte limit", Error::kByteLimit);
      }
      std::vector<std::uint8_t> copy = source.bytes;
      check_acquisition(options);
      return copy;
    }
    case MediaSource::kUrl:
    case MediaSource::kDataUri:
    case MediaSource::kFilePath:
      break;
    default:
      // Never guess: an unknown kind is not silently read as a file.
      throw std::invalid_argument("media source kind is not supported");
  }
  if (source.location.empty()) throw std::invalid_argument("media source is empty");
  if (source.kind == MediaSource::kUrl) {
    std::vector<std::uint8_t> bytes = fetch_media_url(source.location, options);
    if (bytes.empty()) throw std::invalid_argument("media source contains no data");
    return bytes;
  }
  if (source.kind == MediaSource::kDataUri) return acquire_data_uri(source.location, options);
  // The file road is the one kind left here, because the switch has already refused unknown kinds.
  if (!options.allow_file_sources) throw std::invalid_argument("media file sources are disabled");
  return read_media_file(source, options);
}

}  // namespace drelix::product::media_acquire
