/*
 * Turns encoded image or video bytes into a Vision grid and a patch payload.
 * make_media_preparation wraps this work in a self-contained callable that picks the image or the
 * video path. Both paths decode, choose a resized size, charge the grid to the request's shared
 * budget, allocate the payload from the cache, resample the frames and write patches through a
 * running cursor. The inspect functions repeat just the size and grid arithmetic, so that a grid
 * can be known without a payload.
 */
#include "models/qwen3_5/frontend/media_preparation.h"

#include <stdexcept>
#include <utility>

#include "models/qwen3_5/frontend/vision_patches.h"

namespace drelix::models::qwen3_5::frontend {

namespace {

constexpr const char* kPhase = "preparation";

// Grid height and width count patches, not pixels, and the division drops any remainder, so the
// size must already be the resized one.
VisionItem grid_item(std::uint8_t kind, std::int32_t grid_t, const ResizedSize& size) {
  VisionItem item;
  item.kind = kind;
  item.grid_t = grid_t;
  item.grid_h = size.height / kVisionPatchSize;
  item.grid_w = size.width / kVisionPatchSize;
  return item;
}

VisionGrid grid_of(const VisionItem& item) { return {item.grid_t, item.grid_h, item.grid_w}; }

// The product of height, width, time and elements per patch is built through checked_product, each
// step with its own label. A 1 x 4 x 6 grid has 24 raw patches, hence 24 * kVisionPatchElements
// values.
std::uint64_t payload_elements(const VisionItem& item) {
  const std::uint64_t spatial =
      checked_product(static_cast<std::uint64_t>(item.grid_h), static_cast<std::uint64_t>(item.grid_w),
                      "vision spatial grid");
  const std::uint64_t raw =
      checked_product(spatial, static_cast<std::uint64_t>(item.grid_t), "vision raw patches");
  return checked_product(raw, kVisionPatchElements, "vision patch elements");
}

// The span does not own the buffer and must not outlast the payload. Constness of the payload does
// not reach its elements, which is what lets the writers fill it.
std::span<std::uint16_t> payload_span(const PreparedMediaPayload& payload) {
  return {payload.data.get(), static_cast<std::size_t>(payload.element_count)};
}

// The cursor counts the elements written so far. Equality with element_count proves that the
// writer and payload_elements agree on the size, so no unwritten tail is passed on.
void check_filled(std::uint64_t cursor, const PreparedMediaPayload& payload) {
  if (cursor != payload.element_count) throw std::logic_error("Vision patch writer left a short payload");
}

}  // namespace

media::decode::DecodeLimits make_decode_limits(const ProcessorLimits& limits,
                                               const PreparationControl& control) {
  media::decode::DecodeLimits out;
  out.max_bytes = limits.max_request_media_bytes;
  out.max_pixels = limits.max_decoded_pixels;
  out.max_sampled_source_pixels = limits.max_sampled_video_pixels;
  out.max_source_frames = limits.max_source_frames;
  out.max_duration_seconds = limits.max_video_seconds;
  // The callback keeps a reference to the control, not a copy. make_media_preparation therefore
  // calls this function inside its lambda, with the control that the lambda owns.
  out.check = [&control] { control.check(kPhase); };
  return out;
}

void add_to_shared_budget(SharedVisionBudget& shared, const VisionGrid& grid) {
  // Adding and checking happen under one lock, so two workers cannot both pass against a total
  // that lacks the other's grid. A grid stays counted even when the check throws.
  std::lock_guard lock(shared.mutex);
  accumulate_grid(shared.budget, grid);
  check_request_budget(shared.budget, shared.limits);
}

PreparedMedia prepare_image(media::decode::Bytes bytes, const ProcessorLimits& limits,
                            const media::decode::DecodeLimits& decode_limits, MediaPreprocessCache& cache,
                            SharedVisionBudget& shared, const PreparationControl& control) {
  media::decode::DecodedImage picture = media::decode::decode_image(bytes, decode_limits);
  const ResizedSize size =
      smart_resize_image(picture.height, picture.width, limits.image_min_pixels, limits.image_max_pixels);
  PreparedMedia out;
  out.item = grid_item(1, 1, size);
  // Both checks come before the allocation, so an item that is too large fails without asking the
  // cache for payload memory.
  check_item_capacity(grid_of(out.item));
  add_to_shared_budget(shared, grid_of(out.item));
  out.payload = cache.allocate_payload(payload_elements(out.item), control);
  // Resampling overwrites the picture in place, and the writer below reads the resized pixels.
  resize_rgb_bicubic(picture, size, control);
  std::uint64_t cursor = 0;
  // A temporal group is built from two frames. A still image has one, so it serves as both halves
  // of its single group.
  write_pair_grid(picture, picture, payload_span(*out.payload), cursor, control);
  check_filled(cursor, *out.payload);
  return out;
}

PreparedMedia prepare_video(media::decode::Bytes bytes, const ProcessorLimits& limits,
                            const media::decode::DecodeLimits& decode_limits, MediaPreprocessCache& cache,
                            SharedVisionBudget& shared, const PreparationControl& control) {
  media::decode::DecodedVideo video =
      media::decode::decode_video(bytes, decode_limits, limits.fps, limits.min_frames, limits.max_frames);
  const auto n = static_cast<std::int32_t>(video.frames.size());
  const ResizedSize size =
      smart_resize_video(n, video.height, video.width, limits.video_min_pixels, limits.video_max_pixels);
  PreparedMedia out;
  // Two frames form a group and an odd count rounds up: 5 frames give (5 + 1) / 2 = 3 groups. The
  // sum is taken in 64 bits so that adding 1 cannot overflow.
  out.item = grid_item(2, static_cast<std::int32_t>((static_cast<std::int64_t>(n) + 1) / 2), size);
  check_item_capacity(grid_of(out.item));
  add_to_shared_budget(shared, grid_of(out.item));
  out.payload = cache.allocate_payload(payload_elements(out.item), control);
  // Resizing precedes the duplication below, so the copied last frame is not resampled a second
  // time.
  for (media::decode::DecodedImage& frame : video.frames) resize_rgb_bicubic(frame, size, control);
  // With 5 frames the copy lands at index 5, and group 2 can read frames 4 and 5. Without it the
  // loop below would read past the end.
  if (n % 2 == 1) video.frames.push_back(video.frames.back());
  // The index list still has its original odd length here; group_timestamps repeats the last index
  // itself, matching the duplicated frame.
  out.item.timestamps = group_timestamps(video.sampled_frame_indices, out.item.grid_t, video.fps);
  std::uint64_t cursor = 0;
  const std::span<std::uint16_t> dest = payload_span(*out.payload);
  for (std::int32_t g = 0; g < out.item.grid_t; ++g) {
    // Checking once per group keeps a long video from being written from start to end without
    // consulting the control.
    control.check(kPhase);
    // The cursor carries over between groups, so their patches lie back to back in temporal order.
    write_pair_grid(video.frames[2 * g], video.frames[2 * g + 1], dest, cursor, control);
  }
  check_filled(cursor, *out.payload);
  return out;
}

// Uses the same resize function and pixel limits as prepare_image, so equal dimensions give equal
// grids. The shared budget is not charged and the digest is left unset.
VisionItem inspect_image_grid(media::decode::Bytes bytes, const ProcessorLimits& limits,
                              const media::decode::DecodeLimits& decode_limits) {
  const media::decode::ImageDimensions dims = media::decode::inspect_image(bytes, decode_limits);
  return grid_item(
      1, 1, smart_resize_image(dims.height, dims.width, limits.image_min_pixels, limits.image_max_pixels));
}

VisionItem inspect_video_grid(media::decode::Bytes bytes, const ProcessorLimits& limits,
                              const media::decode::DecodeLimits& decode_limits) {
  const media::decode::VideoInspection video =
      media::decode::inspect_video(bytes, decode_limits, limits.fps, limits.min_frames, limits.max_frames);
  const std::int32_t n = video.sampled_frame_count;
  const ResizedSize size =
      smart_resize_video(n, video.height, video.width, limits.video_min_pixels, limits.video_max_pixels);
  // The rounding must stay the same as in prepare_video, or the inspected token count would differ
  // from the prepared payload.
  VisionItem item = grid_item(2, static_cast<std::int32_t>((static_cast<std::int64_t>(n) + 1) / 2), size);
  item.timestamps = group_timestamps(video.sampled_frame_indices, item.grid_t, video.fps);
  return item;
}

// Indices 0, 12, 24 at 24 fps with 2 groups become 0, 12, 24, 24, which gives 12 / 48 = 0.25 and
// 48 / 48 = 1.0 seconds.
std::vector<double> group_timestamps(std::span<const std::int32_t> sampled_frame_indices, std::int32_t groups,
                                     double fps) {
  std::vector<std::int32_t> indices(sampled_frame_indices.begin(), sampled_frame_indices.end());
  // An empty list has even length, so back() is not reached on an empty vector.
  if (indices.size() % 2 == 1) indices.push_back(indices.back());
  // The sign is tested before the cast, which would turn a negative count into a huge one. Surplus
  // indices are accepted and ignored.
  if (groups < 0 || indices.size() / 2 < static_cast<std::size_t>(groups)) {
    throw std::logic_error("sampled video indices do not cover the temporal grid");
  }
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(groups));
  for (std::int32_t g = 0; g < groups; ++g) {
    // Indices are bounded by the source frame limit, so the sum fits 32 bits.
    const std::int64_t sum = static_cast<std::int64_t>(indices[2 * g]) + indices[2 * g + 1];
    out.push_back(static_cast<double>(sum) / (2.0 * fps));
  }
  return out;
}

MediaPreprocessCache::PrepareFn make_media_preparation(const ProcessorLimits& limits,
                                                       MediaPreprocessCache& cache,
                                                       std::shared_ptr<const ChatContentPart> part,
                                                       const std::array<std::uint8_t, 32>& digest,
                                                       std::shared_ptr<SharedVisionBudget> shared,
                                                       const PreparationControl& control) {
  // These checks run on the caller's side, before any work is queued, and the null test must
  // precede the first use of part.
  if (!part || !shared) throw std::invalid_argument("media preparation needs a content part and a budget");
  if (part->kind != ChatContentKind::Image && part->kind != ChatContentKind::Video) {
    throw std::invalid_argument("media preparation needs an image or video part");
  }
  // The cache is the one capture held by reference; the limits, digest and control are copies, and
  // the two shared pointers keep the part and the budget alive.
  return [limits, &cache, part = std::move(part), digest, shared = std::move(shared),
          control]() -> PreparedMedia {
    const media::decode::DecodeLimits decode_limits = make_decode_limits(limits, control);
    PreparedMedia out = part->kind == ChatContentKind::Image
                            ? prepare_image(part->bytes, limits, decode_limits, cache, *shared, control)
                            : prepare_video(part->bytes, limits, decode_limits, cache, *shared, control);
    // Neither preparation function sets the digest, so it is stamped here, after a successful
    // preparation.
    out.item.digest = digest;
    return out;
  };
}

}  // namespace drelix::models::qwen3_5::frontend
