// The FFmpeg machinery under the image and video entries of media/decode.h:
// a demuxer and decoder over caller-owned bytes, the decoding loop, display
// rotation and crop, and conversion of a frame to oriented RGB. The demuxer
// reads only the given bytes: nested opens are refused, no protocol is
// allowed and only image and video containers are probed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/decode.h"

extern "C" {
struct AVFormatContext;
struct AVIOContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVStream;
struct SwsContext;
}

namespace drelix::media::decode {

// The demuxers a media item may be opened with.
extern const char* const kAllowedDemuxers;

struct MemoryReader {
  const std::uint8_t* data = nullptr;
  std::int64_t size = 0;
  std::int64_t position = 0;
};

// The I/O callbacks over a MemoryReader (the opaque pointer).
int memory_read(void* reader, std::uint8_t* destination, int capacity);
std::int64_t memory_seek(void* reader, std::int64_t offset, int whence);

// One open media item. Not copyable or movable (FFmpeg holds pointers into
// it); closed by its destructor.
struct DecoderContext {
  DecoderContext() = default;
  DecoderContext(const DecoderContext&) = delete;
  DecoderContext& operator=(const DecoderContext&) = delete;
  ~DecoderContext();

  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  AVStream* stream = nullptr;
  SwsContext* scaler = nullptr;
  MemoryReader reader;
  std::int32_t stream_index = -1;
  std::uint64_t max_pixels = 0;
  // Set when the decoder asked for a frame buffer above max_pixels (and was
  // refused it); frame-threaded decoders ask from their worker threads.
  std::atomic<bool> pixel_limit_hit{false};
};

// Releases everything a context holds; safe on a partly opened one.
void close_decoder(DecoderContext& context) noexcept;

// The common prologue of the four entries.
void check_media_bytes(Bytes bytes, const DecodeLimits& limits);

// Opens the best video stream of the bytes, which must outlive the context.
std::unique_ptr<DecoderContext> open_decoder(Bytes bytes, std::uint64_t max_pixels);

// Receives each decoded, cropped frame with its 0-based decode index; returns
// false to stop decoding.
using FrameHandler = std::function<bool(AVFrame* frame, std::int32_t index)>;

void for_each_decoded_frame(DecoderContext& context, const DecodeLimits& limits,
                            const FrameHandler& handler);

// 0, 90, 180 or 270: clockwise rotation needed for display.
int stream_rotation_degrees(const AVStream* stream);

// The rule behind stream_rotation_degrees: the "rotate" tag text (may be
// null), overridden by a display matrix (may be null; 9 values).
int rotation_degrees_from(const char* rotate_tag, const std::int32_t* display_matrix);

// EXIF-numbered orientation code for a clockwise rotation.
int orientation_from_rotation(int degrees);

// Validates the frame size against max_pixels; returns the displayed size.
ImageDimensions check_frame_dimensions(const AVFrame* frame, int orientation,
                                       std::uint64_t max_pixels);

DecodedImage convert_frame_to_rgb(DecoderContext& context, const AVFrame* frame, int orientation,
                                  bool compose_alpha);

// Moves packed RGB pixels of a w x h picture to their display orientation.
DecodedImage orient_rgb(std::vector<std::uint8_t> rgb, std::int32_t width, std::int32_t height,
                        int orientation);

std::string av_error_text(int code);

[[noreturn]] void throw_decode_failure(const std::string& message);

// JPEG EXIF orientation (1 to 8; 1 when absent or unreadable).
int jpeg_exif_orientation(Bytes bytes);

}  // namespace drelix::media::decode
