/*
 * Decodes a still picture from encoded bytes, or finds just its displayed size, using the first
 * decoded frame. Both entry points check the bytes, open a decoder, settle the orientation and
 * then take frame 0 in a callback that returns false once it has it.
 */
#include "media/decoder_core.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace drelix::media::decode {
namespace {

int image_orientation(Bytes bytes, const DecoderContext& context) {
  // A result of 1 covers both an upright tag and no usable tag, so in either case the stream's own
  // rotation decides.
  const int exif = jpeg_exif_orientation(bytes);
  return exif != 1 ? exif : orientation_from_rotation(stream_rotation_degrees(context.stream));
}

}  // namespace

DecodedImage decode_image(Bytes bytes, const DecodeLimits& limits) {
  check_media_bytes(bytes, limits);
  const auto context = open_decoder(bytes, limits.max_pixels);
  const int orientation = image_orientation(bytes, *context);
  DecodedImage picture;
  for_each_decoded_frame(*context, limits, [&](AVFrame* frame, std::int32_t index) {
    if (index != 0) return true;
    picture = convert_frame_to_rgb(*context, frame, orientation, false);
    return false;
  });
  // The picture stays empty unless the callback converted a frame, so empty pixels mean that
  // nothing was decoded.
  if (picture.rgb.empty()) throw_decode_failure("image contains no decoded frame");
  return picture;
}

ImageDimensions inspect_image(Bytes bytes, const DecodeLimits& limits) {
  check_media_bytes(bytes, limits);
  const auto context = open_decoder(bytes, limits.max_pixels);
  const int orientation = image_orientation(bytes, *context);
  ImageDimensions dimensions;
  for_each_decoded_frame(*context, limits, [&](AVFrame* frame, std::int32_t index) {
    if (index != 0) return true;
    // Applying the same orientation as decode_image keeps the reported size equal to that of the
    // decoded picture.
    dimensions = check_frame_dimensions(frame, orientation, limits.max_pixels);
    return false;
  });
  if (dimensions.width == 0 || dimensions.height == 0) throw_decode_failure("image contains no decoded frame");
  return dimensions;
}

}  // namespace drelix::media::decode
