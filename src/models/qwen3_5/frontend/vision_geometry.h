// Vision geometry: the integer and double arithmetic that chooses the resized
// size of an image or video, the patch, token and attention-pair accounting
// of Vision grids, and the request-level media checks that run before any
// pixel is decoded. Pure functions called by the prompt processor on the
// request's thread and by media preparation on pool workers; no state, no
// locks.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "media/decode.h"
#include "models/qwen3_5/frontend/processor_limits.h"
#include "models/qwen3_5/frontend/prompt_input.h"
#include "models/qwen3_5/frontend/vision_item.h"

namespace drelix::models::qwen3_5::frontend {

// The fixed pixel pipeline: 16-pixel patches, temporal pairs, 2 x 2 merge.
inline constexpr std::int32_t kVisionPatchSize = 16;
inline constexpr std::int32_t kVisionTemporalPatch = 2;
inline constexpr std::int32_t kVisionMergeSize = 2;
inline constexpr std::int32_t kVisionResizeFactor = 32;
// BF16 values of one raw patch: 3 channels x 2 frames x 16 x 16.
inline constexpr std::uint64_t kVisionPatchElements = 1536;
// Vision execution capacity of one item.
inline constexpr std::uint64_t kMaxItemRawPatches = 65536;
inline constexpr std::uint64_t kMaxItemVisionTokens = 16384;

enum class ProcessorErrorKind : std::uint32_t {
  MediaBudget = 0,    // becomes RequestError media budget
  ContextLength = 1,  // becomes RequestError context length
  InvalidMedia = 2,   // becomes RequestError invalid media
};

class ProcessorError : public std::runtime_error {
 public:
  ProcessorError(ProcessorErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  ProcessorErrorKind kind() const noexcept { return kind_; }

 private:
  ProcessorErrorKind kind_;
};

struct VisionBudget {
  std::uint64_t raw_patches = 0;
  std::uint64_t vision_tokens = 0;
  std::uint64_t attention_pairs = 0;
};

struct VisionGrid {
  std::int32_t t = 0;
  std::int32_t h = 0;
  std::int32_t w = 0;
};

struct ResizedSize {
  std::int32_t height = 0;
  std::int32_t width = 0;
};

// Rounds to multiples of 32 and scales the area into [min_pixels,
// max_pixels]. std::invalid_argument "invalid image resize configuration",
// "image aspect ratio must be at most 200" or "image area overflow".
ResizedSize smart_resize_image(std::int32_t height, std::int32_t width, std::uint64_t min_pixels,
                               std::uint64_t max_pixels);

// The same over the sampled frames of a video (frame count rounded up to even
// for the pixel total, the count itself in the scale factor).
ResizedSize smart_resize_video(std::int32_t sampled_frames, std::int32_t height, std::int32_t width,
                               std::uint64_t min_pixels, std::uint64_t max_pixels);

// a x b, or std::invalid_argument name + " overflow".
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b, std::string_view name);

// Adds the grid's raw patches, tokens (raw / 4) and attention pairs
// (spatial^2 x t). Overflow checks of patches and tokens run before anything
// is added.
void accumulate_grid(VisionBudget& budget, const VisionGrid& grid);

// ProcessorError MediaBudget past 65,536 raw patches or 16,384 tokens.
void check_item_capacity(const VisionGrid& grid);

// ProcessorError MediaBudget past the limits' raw patches, then tokens.
void check_request_budget(const VisionBudget& budget, const ProcessorLimits& limits);

// Counts and byte sizes of the request's media parts, before rendering;
// returns their total encoded bytes.
std::uint64_t check_request_media(std::span<const ChatContentPart* const> parts,
                                  const ProcessorLimits& limits);

// For an image part with oversized_image_error set: ProcessorError
// InvalidMedia when its rounded area exceeds image_max_pixels. Other parts
// are accepted unchanged (the smart resize downsizes them).
void check_oversized_image(const ChatContentPart& part, const ProcessorLimits& limits,
                           const media::decode::DecodeLimits& decode_limits);

// Throws the ProcessorError a decoder error stands for (limit -> MediaBudget,
// decode -> InvalidMedia, message unchanged).
[[noreturn]] void map_decode_error(const media::decode::Error& error);

// Placeholder tokens of one temporal group of the item.
std::uint64_t tokens_per_group(const VisionItem& item);

}  // namespace drelix::models::qwen3_5::frontend
