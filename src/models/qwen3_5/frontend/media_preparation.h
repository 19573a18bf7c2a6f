// Media item preparation: turns the encoded bytes of one image or video into
// a PreparedMedia (Vision grid, timestamps, BF16 patch payload), and computes
// the grid alone for token counting. Preparation runs on the media cache's
// pool workers (several at once for one request, sharing only the request's
// SharedVisionBudget under its mutex, and the cache); grid inspection runs on
// the request's thread. Decoder errors propagate unchanged (the processor
// maps them with map_decode_error).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "media/decode.h"
#include "models/qwen3_5/frontend/media_cache.h"
#include "models/qwen3_5/frontend/processor_limits.h"
#include "models/qwen3_5/frontend/prompt_input.h"
#include "models/qwen3_5/frontend/vision_geometry.h"

namespace drelix::models::qwen3_5::frontend {

// The Vision budget of one request while its media are prepared. Holds its
// own copy of the limits: a preparation may outlive the request's processor.
struct SharedVisionBudget {
  explicit SharedVisionBudget(const ProcessorLimits& limits) : limits(limits) {}

  const ProcessorLimits limits;
  std::mutex mutex;
  VisionBudget budget;  // guarded by mutex
};

// Decoder limits from the processor limits; `check` calls control.check
// ("preparation"). The control must outlive every use of the result.
media::decode::DecodeLimits make_decode_limits(const ProcessorLimits& limits,
                                               const PreparationControl& control);

// Adds the grid to the request's budget and checks it, under its mutex, so a
// request fails as soon as its items together exceed the limits.
void add_to_shared_budget(SharedVisionBudget& shared, const VisionGrid& grid);

// Grid and budget checks, then the payload (which may wait for live bytes),
// then resampling and patch writing. std::logic_error "Vision patch writer
// left a short payload" if the grid does not fill the payload exactly.
PreparedMedia prepare_image(media::decode::Bytes bytes, const ProcessorLimits& limits,
                            const media::decode::DecodeLimits& decode_limits, MediaPreprocessCache& cache,
                            SharedVisionBudget& shared, const PreparationControl& control);

// As prepare_image over the sampled frames; an odd last frame is paired with
// a copy of itself, and each temporal group gets its mean timestamp.
PreparedMedia prepare_video(media::decode::Bytes bytes, const ProcessorLimits& limits,
                            const media::decode::DecodeLimits& decode_limits, MediaPreprocessCache& cache,
                            SharedVisionBudget& shared, const PreparationControl& control);

// The grid of an image or video without decoding pixels into a payload.
VisionItem inspect_image_grid(media::decode::Bytes bytes, const ProcessorLimits& limits,
                              const media::decode::DecodeLimits& decode_limits);
VisionItem inspect_video_grid(media::decode::Bytes bytes, const ProcessorLimits& limits,
                              const media::decode::DecodeLimits& decode_limits);

// Seconds of each temporal group: the mean of its two sampled indices over
// the frame rate. std::logic_error "sampled video indices do not cover the
// temporal grid" when there are too few indices.
std::vector<double> group_timestamps(std::span<const std::int32_t> sampled_frame_indices, std::int32_t groups,
                                     double fps);

// The preparation function of one item for MediaPreprocessCache::begin_prepare.
// It owns what it reads (the part, the budget, a copy of the limits and of
// the control), since it may outlive a request that stops waiting for it;
// `cache` must outlive it (the cache joins its workers before it goes away).
// std::invalid_argument for a part that is neither an image nor a video.
MediaPreprocessCache::PrepareFn make_media_preparation(const ProcessorLimits& limits,
                                                       MediaPreprocessCache& cache,
                                                       std::shared_ptr<const ChatContentPart> part,
                                                       const std::array<std::uint8_t, 32>& digest,
                                                       std::shared_ptr<SharedVisionBudget> shared,
                                                       const PreparationControl& control);

}  // namespace drelix::models::qwen3_5::frontend
