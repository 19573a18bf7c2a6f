// Media decoding: turns the encoded bytes of one image or video, held in
// memory, into display-oriented packed RGB pictures with FFmpeg. Called
// synchronously by the prompt processor's media preparation (on the host
// worker pool) and by token counting. Every call builds and releases its own
// decoder state; nothing is shared between calls, no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace drelix::media::decode {

struct DecodeLimits {
  // Largest accepted encoded size; 0 is refused.
  std::uint64_t max_bytes = 0;
  // Largest width x height of one decoded frame.
  std::uint64_t max_pixels = 0;
  // Video: budget for the summed width x height of all sampled frames.
  std::uint64_t max_sampled_source_pixels = 0;
  // Video: largest number of frames in the source.
  std::int32_t max_source_frames = 0;
  // Video: longest source duration.
  double max_duration_seconds = 0.0;
  // Called at the start of every entry and for every decoded frame; aborts
  // the work by throwing (the caller's deadline and cancellation check).
  std::function<void()> check;
};

class Error : public std::runtime_error {
 public:
  static constexpr std::int32_t kLimit = 0;   // a byte, pixel, frame or duration limit
  static constexpr std::int32_t kDecode = 1;  // could not be opened or decoded

  Error(const std::string& message, std::int32_t kind) : std::runtime_error(message), kind(kind) {}

  std::int32_t kind;
};

// One picture: rows top to bottom, each pixel R, G, B, no row padding.
struct DecodedImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

struct ImageDimensions {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct DecodedVideo {
  std::int32_t width = 0;   // display size of the first sampled frame
  std::int32_t height = 0;
  std::int32_t source_frame_count = 0;
  double fps = 0.0;
  double duration_seconds = 0.0;
  std::vector<std::int32_t> sampled_frame_indices;
  std::vector<DecodedImage> frames;  // in source order, one per index reached
};

struct VideoInspection {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t source_frame_count = 0;
  std::int32_t sampled_frame_count = 0;
  double fps = 0.0;
  double duration_seconds = 0.0;
  std::vector<std::int32_t> sampled_frame_indices;
};

using Bytes = std::span<const std::uint8_t>;

// The first frame of the image, display-oriented (JPEG EXIF orientation, else
// the stream's rotation); alpha is dropped, not composited.
DecodedImage decode_image(Bytes bytes, const DecodeLimits& limits);

// The display size decode_image would report, without converting pixels.
ImageDimensions inspect_image(Bytes bytes, const DecodeLimits& limits);

// Samples about `fps` frames per second of video time, at least min_frames
// and at most max_frames (and never more than the source has), spread evenly
// from the first to the last frame; converts them to RGB (alpha composited
// over white).
DecodedVideo decode_video(Bytes bytes, const DecodeLimits& limits, double fps,
                          std::int32_t min_frames, std::int32_t max_frames);

// The same plan and decoding pass without converting pixels.
VideoInspection inspect_video(Bytes bytes, const DecodeLimits& limits, double fps,
                              std::int32_t min_frames, std::int32_t max_frames);

}  // namespace drelix::media::decode
