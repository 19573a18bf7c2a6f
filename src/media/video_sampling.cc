/*
 * Builds the sampling plan from stream metadata, with fallbacks where it is missing: rate first,
 * then count and duration, then the number of samples and their indices. The order matters, since
 * a missing count is estimated from duration and rate, and the indices need the final count. Only
 * when no count can be derived is the whole video decoded to count its frames.
 */
#include "media/video_sampling.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/decoder_core.h"

namespace drelix::media::decode {
namespace {

constexpr double kDefaultFps = 24.0;

// Writes the output only on success, so a failed call leaves the caller's earlier value, such as
// the default rate, in place.
bool usable_rate(AVRational rate, double* out) {
  if (rate.den == 0) return false;
  const double value = av_q2d(rate);
  // The negated comparison also rejects NaN.
  if (!(value > 0) || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

[[noreturn]] void throw_frame_limit() {
  throw Error("video source frame count exceeds processor limit", Error::kLimit);
}

}  // namespace

std::int32_t sampled_frame_count(std::int32_t count, double source_fps, double fps,
                                 std::int32_t min_frames, std::int32_t max_frames) {
  // Written as a negated conjunction so that a NaN rate is refused too.
  if (!(count > 0 && source_fps > 0 && fps > 0 && min_frames > 0 && max_frames >= min_frames)) {
    throw std::invalid_argument("invalid video sampling configuration");
  }
  // Clamped in floating point: the wanted count may be far beyond 32 bits.
  const double wanted = std::trunc(static_cast<double>(count) / source_fps * fps);
  // The minimum is applied before the caps, so the source count wins over it. 300 frames at 30 fps
  // sampled at 2 fps want 20, and a maximum of 16 gives 16; a 3-frame source with minimum 4 gives
  // 3.
  const double n = std::min({std::max(wanted, static_cast<double>(min_frames)),
                             static_cast<double>(max_frames), static_cast<double>(count)});
  return static_cast<std::int32_t>(n);
}

std::vector<std::int32_t> sample_frame_indices(std::int32_t count, std::int32_t n) {
  // Also avoids dividing by n - 1 = 0 below.
  if (n == 1) return {0};
  std::vector<std::int32_t> indices(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    // For count 6 and n 3 the positions 0, 2.5, 5 become 0, 2, 5. As n is at most count, the step
    // is at least 1 and no index repeats.
    indices[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(
        std::nearbyint(static_cast<double>(i) * (count - 1.0) / (n - 1.0)));
  }
  return indices;
}

std::int32_t count_video_frames(Bytes bytes, const DecodeLimits& limits) {
  const auto context = open_decoder(bytes, limits.max_pixels);
  std::int64_t count = 0;
  for_each_decoded_frame(*context, limits, [&](AVFrame*, std::int32_t) {
    if (++count > limits.max_source_frames) throw_frame_limit();
    return true;
  });
  return static_cast<std::int32_t>(count);
}

VideoSamplingPlan plan_video_sampling(Bytes bytes, const DecodeLimits& limits, double fps,
                                      std::int32_t min_frames, std::int32_t max_frames) {
  const auto context = open_decoder(bytes, limits.max_pixels);
  const AVStream* stream = context->stream;
  VideoSamplingPlan plan;
  plan.source_fps = kDefaultFps;
  // The average rate is preferred, then r_frame_rate; if neither is usable the default stays.
  if (!usable_rate(stream->avg_frame_rate, &plan.source_fps)) {
    usable_rate(stream->r_frame_rate, &plan.source_fps);
  }
  double count = 0;
  // A count of zero or beyond 32 bits is treated as unknown.
  if (stream->nb_frames >= 1 && stream->nb_frames <= std::numeric_limits<std::int32_t>::max()) {
    count = static_cast<double>(stream->nb_frames);
  }
  if (stream->duration > 0) {
    // Stream duration is in time_base units, while the container's fallback below is in
    // microseconds.
    plan.duration_seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (context->format->duration > 0) {
    plan.duration_seconds = static_cast<double>(context->format->duration) / 1'000'000.0;
  }
  if (!std::isfinite(plan.duration_seconds) || plan.duration_seconds < 0) plan.duration_seconds = 0;
  // For example, 2.5 seconds at 24 fps gives 60 frames.
  if (count == 0 && plan.duration_seconds > 0) {
    count = std::nearbyint(plan.duration_seconds * plan.source_fps);
  }
  if (plan.duration_seconds > limits.max_duration_seconds) {
    throw Error("video duration exceeds processor limit", Error::kLimit);
  }
  // Limits are checked on the floating-point count, before it is narrowed.
  if (count > limits.max_source_frames) throw_frame_limit();
  if (count == 0) {
    count = count_video_frames(bytes, limits);
    if (count == 0) throw_decode_failure("video contains no decoded frame");
  }
  if (count > limits.max_source_frames) throw_frame_limit();
  plan.source_frame_count = static_cast<std::int32_t>(count);

  const std::int32_t n =
      sampled_frame_count(plan.source_frame_count, plan.source_fps, fps, min_frames, max_frames);
  plan.frame_indices = sample_frame_indices(plan.source_frame_count, n);

  const std::uint64_t w = static_cast<std::uint64_t>(std::max(stream->codecpar->width, 0));
  const std::uint64_t h = static_cast<std::uint64_t>(std::max(stream->codecpar->height, 0));
  // Dividing the budget avoids overflow in n * w * h. A budget of 1,000,000 with 300,000 pixels
  // per frame allows 3 samples, so 4 are refused. Unknown dimensions skip this early check; the
  // sampling pass still budgets the real frame sizes.
  if (w * h != 0 && static_cast<std::uint64_t>(n) > limits.max_sampled_source_pixels / (w * h)) {
    throw Error("sampled source video pixels exceed processor limit", Error::kLimit);
  }
  // A source shorter than the requested minimum only has to deliver the frames it has.
  plan.minimum_frames = std::min(plan.source_frame_count, min_frames);
  plan.orientation = orientation_from_rotation(stream_rotation_degrees(stream));
  return plan;
}

}  // namespace drelix::media::decode
