/*
 * Turns decoded frames into tightly packed, upright 8-bit RGB and works out which way is up. A
 * stream's rotation is reduced to 0, 90, 180 or 270 degrees and then mapped to an EXIF orientation
 * number, the form that both the dimension check and the pixel conversion take. Conversion runs
 * the frame through the scaler kept in the decoder context into a temporary padded buffer, packs
 * the rows, and finally moves the pixels into their displayed positions.
 */
#include "media/decoder_core.h"

#include "media/ffmpeg_library.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace drelix::media::decode {
namespace {

// Nearest integer with ties to even, reduced into [0, 360); non-finite is 0.
double reduce_degrees(double degrees) {
  if (!std::isfinite(degrees)) return 0.0;
  double r = std::fmod(std::nearbyint(degrees), 360.0);
  // fmod keeps the sign of its first argument, so -450 arrives here as -90 and becomes 270.
  if (r < 0) r += 360.0;
  return r;
}

// Owns one av_image_alloc block. The planes lie in that single allocation, so freeing data_[0]
// releases everything, and copying is deleted because two owners would free it twice.
class ImageBuffer {
 public:
  ImageBuffer(int width, int height, AVPixelFormat format) {
    // The 64-byte alignment can pad rows: an RGB24 row of 10 pixels needs 30 bytes but gets a line
    // size of 64. Readers must step by linesize().
    const int r = ffmpeg().av_image_alloc(data_, linesize_, width, height, format, 64);
    if (r == AVERROR(ENOMEM)) throw std::bad_alloc();
    if (r < 0) throw std::runtime_error("failed to allocate media conversion buffer: " + av_error_text(r));
  }
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;
  ~ImageBuffer() { ffmpeg().av_freep(&data_[0]); }
  std::uint8_t* const* data() { return data_; }
  const int* linesize() const { return linesize_; }

 private:
  std::uint8_t* data_[4] = {};
  int linesize_[4] = {};
};

}  // namespace

int rotation_degrees_from(const char* rotate_tag, const std::int32_t* display_matrix) {
  double degrees = 0.0;
  if (rotate_tag != nullptr) degrees = reduce_degrees(std::strtod(rotate_tag, nullptr));
  // The matrix overrides the tag when both exist, even if it yields 0. FFmpeg reports a
  // counterclockwise angle, so the sign is flipped to clockwise; a matrix without a valid angle
  // gives NaN, which becomes 0.
  if (display_matrix != nullptr) degrees = reduce_degrees(-ffmpeg().av_display_rotation_get(display_matrix));
  // Angles within one degree of a quarter turn snap to it; others, such as 45, count as no
  // rotation.
  if (degrees >= 89 && degrees <= 91) return 90;
  if (degrees >= 179 && degrees <= 181) return 180;
  if (degrees >= 269 && degrees <= 271) return 270;
  return 0;
}

int stream_rotation_degrees(const AVStream* stream) {
  const AVDictionaryEntry* tag = ffmpeg().av_dict_get(stream->metadata, "rotate", nullptr, 0);
  std::size_t size = 0;
  const std::uint8_t* matrix =
      ffmpeg().av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // Side data shorter than nine 32-bit values is treated as absent, which leaves the decision to
  // the rotate tag.
  const bool has_matrix = matrix != nullptr && size >= 9 * sizeof(std::int32_t);
  std::int32_t values[9];
  // The side data is a plain byte pointer, so it is copied into an aligned array before being read
  // as integers.
  if (has_matrix) std::memcpy(values, matrix, sizeof values);
  return rotation_degrees_from(tag != nullptr ? tag->value : nullptr, has_matrix ? values : nullptr);
}

// Takes clockwise degrees: 90 gives orientation 6, meaning the stored picture must be turned 90
// degrees clockwise for display.
int orientation_from_rotation(int degrees) {
  switch (degrees) {
    case 90: return 6;
    case 180: return 3;
    case 270: return 8;
    default: return 1;
  }
}

ImageDimensions check_frame_dimensions(const AVFrame* frame, int orientation, std::uint64_t max_pixels) {
  if (frame->width <= 0 || frame->height <= 0) throw_decode_failure("decoded media dimensions are invalid");
  // Both factors are widened first, since 65536 x 65536 would overflow an int. A picture of
  // exactly max_pixels passes.
  if (static_cast<std::uint64_t>(frame->width) * static_cast<std::uint64_t>(frame->height) > max_pixels) {
    throw Error("decoded media pixels exceed processor limit", Error::kLimit);
  }
  // Orientations 5 to 8 swap the axes: a 4000x3000 frame with orientation 6 is reported as
  // 3000x4000.
  if (orientation >= 5 && orientation <= 8) return {frame->height, frame->width};
  return {frame->width, frame->height};
}

// Expects rgb to hold exactly width * height * 3 bytes. Orientation 1 and out-of-range values hand
// the buffer back without a copy.
DecodedImage orient_rgb(std::vector<std::uint8_t> rgb, std::int32_t width, std::int32_t height,
                        int orientation) {
  if (orientation < 2 || orientation > 8) return DecodedImage{width, height, std::move(rgb)};
  const std::int64_t w = width;
  const std::int64_t h = height;
  const bool swap = orientation >= 5;
  const std::int64_t out_w = swap ? h : w;
  DecodedImage out{static_cast<std::int32_t>(out_w), static_cast<std::int32_t>(swap ? w : h),
                   std::vector<std::uint8_t>(rgb.size())};
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      std::int64_t dx = 0;
      std::int64_t dy = 0;
      switch (orientation) {
        case 2: dx = w - 1 - x; dy = y; break;
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;
        case 4: dx = x; dy = h - 1 - y; break;
        case 5: dx = y; dy = x; break;
        // With w = 3 and h = 2 the output is 2 wide and 3 high, and source pixel (0, 0) goes to dx
        // = 1, dy = 0, the top right corner. Every case maps pixels one to one, so no output pixel
        // is left unwritten.
        case 6: dx = h - 1 - y; dy = x; break;
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;
        default: dx = y; dy = w - 1 - x; break;  // 8
      }
      std::memcpy(&out.rgb[static_cast<std::size_t>((dy * out_w + dx) * 3)],
                  &rgb[static_cast<std::size_t>((y * w + x) * 3)], 3);
    }
  }
  return out;
}

DecodedImage convert_frame_to_rgb(DecoderContext& context, const AVFrame* frame, int orientation,
                                  bool compose_alpha) {
  const int w = frame->width;
  const int h = frame->height;
  if (w <= 0 || h <= 0) throw_decode_failure("decoded media dimensions are invalid");
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > context.max_pixels) {
    throw Error("decoded media pixels exceed processor limit", Error::kLimit);
  }
  const auto source_format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* descriptor = ffmpeg().av_pix_fmt_desc_get(source_format);
  // Alpha is blended only on request and when the format has it; otherwise the target is plain
  // RGB24 and alpha is dropped.
  const bool rgba = compose_alpha && descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
  const AVPixelFormat target = rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  ImageBuffer picture(w, h, target);
  const FfmpegLibrary& av = ffmpeg();
  // The call reuses the scaler if the sizes and formats match and otherwise frees it and makes
  // another, so the result must replace the stored pointer. Source and target sizes are equal, so
  // only the pixel format changes.
  context.scaler = av.sws_getCachedContext(context.scaler, w, h, source_format, w, h, target, SWS_POINT,
                                           nullptr, nullptr, nullptr);
  if (context.scaler == nullptr) throw std::runtime_error("failed to create media color converter");
  if (av.sws_scale(context.scaler, frame->data, frame->linesize, 0, h, picture.data(), picture.linesize()) != h) {
    throw std::runtime_error("failed to convert media frame to RGB");
  }
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 3;
  std::vector<std::uint8_t> rgb(row_bytes * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = picture.data()[0] + static_cast<std::ptrdiff_t>(y) * picture.linesize()[0];
    std::uint8_t* dst = rgb.data() + row_bytes * static_cast<std::size_t>(y);
    if (!rgba) {
      std::memcpy(dst, src, row_bytes);
      continue;
    }
    for (int x = 0; x < w; ++x) {
      const unsigned a = src[x * 4 + 3];
      for (int ch = 0; ch < 3; ++ch) {
        // Blends over white, with 127 added to round to nearest. Colour 100 at alpha 128 gives
        // (12800 + 32385 + 127) / 255 = 177; alpha 0 gives 255 and alpha 255 leaves the colour
        // unchanged.
        dst[x * 3 + ch] = static_cast<std::uint8_t>((src[x * 4 + ch] * a + 255u * (255u - a) + 127u) / 255u);
      }
    }
  }
  return orient_rgb(std::move(rgb), w, h, orientation);
}

}  // namespace drelix::media::decode
