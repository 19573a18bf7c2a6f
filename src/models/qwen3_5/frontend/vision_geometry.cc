#include "models/qwen3_5/frontend/vision_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace drelix::models::qwen3_5::frontend {

namespace {

// round(v / 32) x 32 as a 32-bit signed value; a result past the 32-bit range
// would wrap negative and counts as 0.
std::uint64_t rounded_extent(std::int32_t v) {
  const double q = std::nearbyint(static_cast<double>(v) / kVisionResizeFactor);
  const std::int64_t r = static_cast<std::int64_t>(q) * kVisionResizeFactor;
  if (r <= 0 || r > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::uint64_t>(r);
}

std::int32_t to_extent(double v, std::string_view name) {
  if (!(v >= 0.0) || v > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument(std::string(name) + " overflow");
  }
  return static_cast<std::int32_t>(v);
}

double aspect_ratio(std::int32_t h, std::int32_t w) {
  return static_cast<double>(std::max(h, w)) / static_cast<double>(std::min(h, w));
}

// Steps 4 and 5 shared by images and videos; `pixels` is the rounded pixel
// count and `source` the pixel count that scales beta.
ResizedSize fit_area(std::int32_t h, std::int32_t w, std::uint64_t rounded_h, std::uint64_t rounded_w,
                     std::uint64_t pixels, double source, std::uint64_t min_pixels, std::uint64_t max_pixels,
                     std::string_view name) {
  const double f = kVisionResizeFactor;
  if (pixels > max_pixels) {
    const double beta = std::sqrt(source / static_cast<double>(max_pixels));
    const double hh = std::max(f, std::floor(h / beta / f) * f);
    const double ww = std::max(f, std::floor(w / beta / f) * f);
    return {to_extent(hh, name), to_extent(ww, name)};
  }
  if (pixels < min_pixels) {
    const double beta = std::sqrt(static_cast<double>(min_pixels) / source);
    return {to_extent(std::ceil(h * beta / f) * f, name), to_extent(std::ceil(w * beta / f) * f, name)};
  }
  return {static_cast<std::int32_t>(rounded_h), static_cast<std::int32_t>(rounded_w)};
}

}  // namespace

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b, std::string_view name) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw std::invalid_argument(std::string(name) + " overflow");
  return out;
}

ResizedSize smart_resize_image(std::int32_t height, std::int32_t width, std::uint64_t min_pixels,
                               std::uint64_t max_pixels) {
  if (height <= 0 || width <= 0 || min_pixels == 0 || max_pixels < min_pixels) {
    throw std::invalid_argument("invalid image resize configuration");
  }
  if (aspect_ratio(height, width) > 200.0)
    throw std::invalid_argument("image aspect ratio must be at most 200");
  const std::uint64_t rh = rounded_extent(height);
  const std::uint64_t rw = rounded_extent(width);
  const std::uint64_t area = checked_product(rh, rw, "image area");
  const double source = static_cast<double>(height) * static_cast<double>(width);
  return fit_area(height, width, rh, rw, area, source, min_pixels, max_pixels, "image area");
}

ResizedSize smart_resize_video(std::int32_t sampled_frames, std::int32_t height, std::int32_t width,
                               std::uint64_t min_pixels, std::uint64_t max_pixels) {
  if (sampled_frames <= 0 || height < kVisionResizeFactor || width < kVisionResizeFactor || min_pixels == 0 ||
      max_pixels < min_pixels) {
    throw std::invalid_argument("invalid video resize configuration");
  }
  if (aspect_ratio(height, width) > 200.0)
    throw std::invalid_argument("video aspect ratio must be at most 200");
  const std::uint64_t rh = rounded_extent(height);
  const std::uint64_t rw = rounded_extent(width);
  const std::uint64_t area = checked_product(rh, rw, "video area");
  const std::uint64_t even_frames = (static_cast<std::uint64_t>(sampled_frames) + 1) / 2 * 2;
  const std::uint64_t pixels = checked_product(even_frames, area, "video pixels");
  const double source =
      static_cast<double>(sampled_frames) * static_cast<double>(height) * static_cast<double>(width);
  return fit_area(height, width, rh, rw, pixels, source, min_pixels, max_pixels, "video area");
}

void accumulate_grid(VisionBudget& budget, const VisionGrid& grid) {
  // Negative extents never come from the smart resize; refuse them rather
  // than let them wrap into huge counts.
  if (grid.t < 0 || grid.h < 0 || grid.w < 0)
    throw std::invalid_argument("vision grid extents must be nonnegative");
  const auto t = static_cast<std::uint64_t>(grid.t);
  const auto h = static_cast<std::uint64_t>(grid.h);
  const auto w = static_cast<std::uint64_t>(grid.w);
  const std::uint64_t spatial = checked_product(h, w, "vision spatial grid");
  const std::uint64_t raw = checked_product(spatial, t, "vision raw patches");
  budget.raw_patches += raw;
  budget.vision_tokens += raw / 4;
  const std::uint64_t pairs = checked_product(checked_product(spatial, spatial, "vision attention pairs"), t,
                                              "vision attention pairs");
  budget.attention_pairs += pairs;
}

void check_item_capacity(const VisionGrid& grid) {
  VisionBudget own;
  accumulate_grid(own, grid);
  if (own.raw_patches > kMaxItemRawPatches) {
    throw ProcessorError(ProcessorErrorKind::MediaBudget,
                         "single media item raw patches exceed Vision execution capacity");
  }
  if (own.vision_tokens > kMaxItemVisionTokens) {
    throw ProcessorError(ProcessorErrorKind::MediaBudget,
                         "single media item tokens exceed Vision execution capacity");
  }
}

void check_request_budget(const VisionBudget& budget, const ProcessorLimits& limits) {
  if (budget.raw_patches > limits.max_raw_patches) {
    throw ProcessorError(ProcessorErrorKind::MediaBudget, "vision raw patches exceed processor budget");
  }
  if (budget.vision_tokens > limits.max_vision_tokens) {
    throw ProcessorError(ProcessorErrorKind::MediaBudget, "vision tokens exceed processor budget");
  }
}

std::uint64_t check_request_media(std::span<const ChatContentPart* const> parts,
                                  const ProcessorLimits& limits) {
  const std::uint64_t extent = std::min(limits.max_vision_tokens, limits.max_raw_patches / 4);
  if (parts.size() > extent) {
    throw ProcessorError(ProcessorErrorKind::MediaBudget,
                         "minimum Vision grids exceed processor extent budget");
  }
  std::uint64_t remaining = limits.max_request_media_bytes;
  for (const ChatContentPart* part : parts) {
    const std::uint64_t size = part->bytes.size();
    if (size > remaining) {
      throw ProcessorError(ProcessorErrorKind::MediaBudget, "request media bytes exceed processor budget");
    }
    remaining -= size;
  }
  return limits.max_request_media_bytes - remaining;
}

void check_oversized_image(const ChatContentPart& part, const ProcessorLimits& limits,
                           const media::decode::DecodeLimits& decode_limits) {
  if (part.kind != ChatContentKind::Image || !part.oversized_image_error) return;
  const media::decode::ImageDimensions size = media::decode::inspect_image(part.bytes, decode_limits);
  const std::uint64_t area =
      checked_product(rounded_extent(size.height), rounded_extent(size.width), "image area");
  if (area > limits.image_max_pixels) {
    throw ProcessorError(ProcessorErrorKind::InvalidMedia,
                         "image exceeds the native Vision geometry and oversized_image is set to 'error'");
  }
}

void map_decode_error(const media::decode::Error& error) {
  if (error.kind == media::decode::Error::kLimit)
    throw ProcessorError(ProcessorErrorKind::MediaBudget, error.what());
  if (error.kind == media::decode::Error::kDecode) {
    throw ProcessorError(ProcessorErrorKind::InvalidMedia, error.what());
  }
  throw std::logic_error("unknown media decode error kind");
}

std::uint64_t tokens_per_group(const VisionItem& item) {
  return static_cast<std::uint64_t>(item.grid_h / 2) * static_cast<std::uint64_t>(item.grid_w / 2);
}

}  // namespace drelix::models::qwen3_5::frontend
