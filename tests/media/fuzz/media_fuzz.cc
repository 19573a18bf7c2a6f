// libFuzzer target for media that arrives from outside: encoded images and
// videos, JPEG EXIF blocks and base64 data URIs. The first input byte picks
// the entry, the rest is the media. Every entry must succeed or throw one of
// its documented exceptions (media::decode::Error, the acquisition Error,
// std::invalid_argument, the converter's std::runtime_error); the tight
// limits keep each run small.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "media/decode.h"
#include "media/decoder_core.h"
#include "media/media_acquire.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace drelix;

media::decode::DecodeLimits fuzz_limits() {
  media::decode::DecodeLimits limits;
  limits.max_bytes = 1 << 20;
  limits.max_pixels = 1 << 20;
  limits.max_sampled_source_pixels = 1 << 22;
  limits.max_source_frames = 300;
  limits.max_duration_seconds = 60;
  return limits;
}

void check_image(const media::decode::DecodedImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    __builtin_trap();
  }
}

void run(std::uint8_t selector, media::decode::Bytes bytes) {
  const media::decode::DecodeLimits limits = fuzz_limits();
  switch (selector % 6) {
    case 0:
      check_image(media::decode::decode_image(bytes, limits));
      break;
    case 1:
      media::decode::inspect_image(bytes, limits);
      break;
    case 2: {
      const media::decode::DecodedVideo video = media::decode::decode_video(bytes, limits, 2.0, 1, 8);
      if (video.frames.size() > video.sampled_frame_indices.size()) __builtin_trap();
      for (const auto& frame : video.frames) check_image(frame);
      break;
    }
    case 3:
      media::decode::inspect_video(bytes, limits, 2.0, 1, 8);
      break;
    case 4: {
      const int orientation = media::decode::jpeg_exif_orientation(bytes);
      if (orientation < 1 || orientation > 8) __builtin_trap();
      break;
    }
    default: {
      MediaSource source;
      source.kind = MediaSource::kDataUri;
      source.location.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      MediaAcquisitionOptions options;
      options.byte_limit = 4096;
      const auto out = product::media_acquire::acquire(source, options);
      if (out.empty() || out.size() > options.byte_limit) __builtin_trap();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  av_log_set_level(AV_LOG_QUIET);
  try {
    run(data[0], media::decode::Bytes(data + 1, size - 1));
  } catch (const media::decode::Error&) {
  } catch (const product::media_acquire::Error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::runtime_error& e) {
    // Only the converter's local failures may surface as plain runtime errors.
    const std::string message = e.what();
    if (message.rfind("failed to ", 0) != 0) throw;
  }
  return 0;
}
