// ProcessorLimits: the media and Vision bounds the prompt processor works
// under. Built once when the frontend is constructed (from the preprocessor
// configurations, or placeholders without Vision) and copied by each
// processor. A plain record.
#pragma once

#include <cstdint>

namespace drelix::models::qwen3_5::frontend {

struct ProcessorLimits {
  std::uint64_t image_min_pixels = 0;
  std::uint64_t image_max_pixels = 0;
  std::uint64_t video_min_pixels = 0;
  std::uint64_t video_max_pixels = 0;
  std::uint64_t max_request_media_bytes = 268435456;  // also the byte limit of one decode
  std::uint64_t max_decoded_pixels = 67108864;
  std::uint64_t max_sampled_video_pixels = 134217728;
  std::int32_t max_source_frames = 100000;
  double max_video_seconds = 600.0;
  std::uint64_t max_raw_patches = 131072;
  std::uint64_t max_vision_tokens = 32768;
  double fps = 2.0;
  std::int32_t min_frames = 4;
  std::int32_t max_frames = 768;
};

}  // namespace drelix::models::qwen3_5::frontend
