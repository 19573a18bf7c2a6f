/*
 * Samples frames from an in-memory video in two stages: a plan fixes the decode indices, then a
 * pass with a freshly opened decoder walks the frames and takes those indices. Decoding and
 * inspection share that pass and its checks; they differ in that decoding converts each taken
 * frame to RGB, while inspection passes no callback and keeps only sizes and counts.
 */
#include "media/decoder_core.h"
#include "media/video_sampling.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace drelix::media::decode {
namespace {

// The size comes from the first taken frame. The selected count also serves as the cursor into the
// plan's indices.
struct SamplingResult {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t selected = 0;
};

// One decoding pass that takes the planned frames; `take` receives each
// selected frame after its size and the pixel budget were checked.
SamplingResult run_sampling_pass(Bytes bytes, const DecodeLimits& limits, const VideoSamplingPlan& plan,
                                 const std::function<void(DecoderContext&, AVFrame*)>& take) {
  const auto context = open_decoder(bytes, limits.max_pixels);
  const auto n = static_cast<std::int32_t>(plan.frame_indices.size());
  SamplingResult result;
  std::int64_t decoded = 0;
  std::uint64_t used_pixels = 0;
  for_each_decoded_frame(*context, limits, [&](AVFrame* frame, std::int32_t index) {
    ++decoded;
    // One forward pass is enough because the indices strictly increase. With 0, 2, 4 planned,
    // frame 1 is decoded but passed over while the cursor waits at 2.
    if (result.selected < n && index == plan.frame_indices[static_cast<std::size_t>(result.selected)]) {
      const ImageDimensions shown = check_frame_dimensions(frame, plan.orientation, limits.max_pixels);
      const std::uint64_t pixels =
          static_cast<std::uint64_t>(frame->width) * static_cast<std::uint64_t>(frame->height);
      // Comparing with the remaining budget avoids overflow in the sum; the first test keeps the
      // subtraction from wrapping.
      if (used_pixels > limits.max_sampled_source_pixels ||
          pixels > limits.max_sampled_source_pixels - used_pixels) {
        throw Error("sampled source video pixels exceed processor limit", Error::kLimit);
      }
      used_pixels += pixels;
      if (result.selected == 0) {
        result.width = shown.width;
        result.height = shown.height;
      }
      if (take) take(*context, frame);
      ++result.selected;
    }
    // Decoding need not go on once the last planned frame is taken.
    return result.selected < n;
  });
  // The planned count may rest on container metadata, so a stream that ends early is accepted if
  // the minimum was reached. With 0, 5, 10 planned, a minimum of 2 and 8 decoded frames, two
  // frames suffice.
  if (result.selected < plan.minimum_frames) {
    throw_decode_failure("video decoder produced fewer than the minimum sampled frames");
  }
  // An untaken index below the decoded count means the frame numbering jumped over it, not that
  // the stream ended. In the same example, missing index 5 fails, but missing index 10 does not.
  if (result.selected < n && plan.frame_indices[static_cast<std::size_t>(result.selected)] < decoded) {
    throw_decode_failure("video decoder skipped a requested internal frame");
  }
  return result;
}

// Without a known duration it is derived from count and rate: 48 frames at 24 fps give 2 seconds.
double reported_duration(const VideoSamplingPlan& plan) {
  return plan.duration_seconds > 0 ? plan.duration_seconds : plan.source_frame_count / plan.source_fps;
}

}  // namespace

DecodedVideo decode_video(Bytes bytes, const DecodeLimits& limits, double fps, std::int32_t min_frames,
                          std::int32_t max_frames) {
  check_media_bytes(bytes, limits);
  VideoSamplingPlan plan = plan_video_sampling(bytes, limits, fps, min_frames, max_frames);
  DecodedVideo video;
  video.source_frame_count = plan.source_frame_count;
  video.fps = plan.source_fps;
  video.duration_seconds = reported_duration(plan);
  video.frames.reserve(plan.frame_indices.size());
  const SamplingResult result =
      run_sampling_pass(bytes, limits, plan, [&](DecoderContext& context, AVFrame* frame) {
        video.frames.push_back(convert_frame_to_rgb(context, frame, plan.orientation, true));
      });
  video.width = result.width;
  video.height = result.height;
  // Moved only after the pass, which reads these indices. It is the planned list, so it can be
  // longer than the frames when the stream ended early.
  video.sampled_frame_indices = std::move(plan.frame_indices);
  return video;
}

VideoInspection inspect_video(Bytes bytes, const DecodeLimits& limits, double fps, std::int32_t min_frames,
                              std::int32_t max_frames) {
  check_media_bytes(bytes, limits);
  VideoSamplingPlan plan = plan_video_sampling(bytes, limits, fps, min_frames, max_frames);
  VideoInspection inspection;
  inspection.source_frame_count = plan.source_frame_count;
  inspection.fps = plan.source_fps;
  inspection.duration_seconds = reported_duration(plan);
  const SamplingResult result = run_sampling_pass(bytes, limits, plan, {});
  inspection.width = result.width;
  inspection.height = result.height;
  // Counts the frames actually reached, which may be fewer than the planned indices.
  inspection.sampled_frame_count = result.selected;
  inspection.sampled_frame_indices = std::move(plan.frame_indices);
  return inspection;
}

}  // namespace drelix::media::decode
