// The sampling plan of a video: which decoded frames to take, and the
// source's frame count, rate, duration and orientation, checked against the
// processor's limits before any frame is decoded. Internal to the video
// entries of media/decode.h.
#pragma once

#include <cstdint>
#include <vector>

#include "media/decode.h"

namespace drelix::media::decode {

struct VideoSamplingPlan {
  std::int32_t source_frame_count = 0;
  // Fewer decoded sampled frames than this is an error.
  std::int32_t minimum_frames = 0;
  double source_fps = 0.0;
  double duration_seconds = 0.0;  // 0 when unknown
  std::int32_t orientation = 1;
  std::vector<std::int32_t> frame_indices;  // strictly increasing decode indices
};

VideoSamplingPlan plan_video_sampling(Bytes bytes, const DecodeLimits& limits, double fps,
                                      std::int32_t min_frames, std::int32_t max_frames);

// Decodes every frame to count them; fails as soon as the count passes
// limits.max_source_frames.
std::int32_t count_video_frames(Bytes bytes, const DecodeLimits& limits);

// The pure part of the plan: the number of frames to sample, for a source of
// `count` frames at `source_fps` (both positive, count already within
// limits). Throws std::invalid_argument for a bad configuration.
std::int32_t sampled_frame_count(std::int32_t count, double source_fps, double fps,
                                 std::int32_t min_frames, std::int32_t max_frames);

// n indices spread evenly from 0 to count - 1 (ties to even); requires
// 1 <= n <= count.
std::vector<std::int32_t> sample_frame_indices(std::int32_t count, std::int32_t n);

}  // namespace drelix::media::decode
