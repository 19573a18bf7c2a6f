/*
 * Walks the items of a prepared prompt once, in order, and either returns a compact record per
 * item or throws at the first inconsistency. Running totals tie the items together: patch ranges
 * must follow each other without gaps, token spans must move forward through the prompt, and the
 * final sums must equal the prompt's statistics. The checked conversion and product helpers keep
 * size arithmetic from wrapping before it is compared.
 */
#include "models/qwen3_5/execution/vision/vision_control.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint8_t kVideo = 2;

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

}  // namespace

std::int32_t checked_vision_int32(std::uint64_t value, std::string_view what) {
  // The comparison happens in 64 bits, before the narrowing cast could change the value.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::overflow_error("vision control " + std::string(what) + " exceeds int32");
  }
  return static_cast<std::int32_t>(value);
}

std::uint64_t checked_vision_product(std::uint64_t a, std::uint64_t b, std::string_view what) {
  // Dividing the limit by a detects overflow without forming the product; a zero factor is
  // excluded first because it cannot be a divisor.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    throw std::overflow_error("vision control " + std::string(what) + " exceeds size_t");
  }
  return a * b;
}

VisionControl validate_vision_control(const PreparedPromptContents& prompt, std::uint64_t merge_size,
                                      std::uint64_t position_grid_side) {
  VisionControl control;
  control.merge_size = checked_vision_int32(merge_size, "merge size");
  control.position_grid_side = checked_vision_int32(position_grid_side, "position grid side");
  if (control.merge_size < 1 || control.position_grid_side < 1)
    refuse("Vision control geometry must be positive");
  const std::uint64_t n = prompt.ids.size();
  if (prompt.token_kinds.size() != n) refuse("vision control token types must cover the prompt");

  const std::uint64_t m = merge_size;
  const std::uint64_t m2 = m * m;  // m fits i32
  std::uint64_t patches = 0;
  std::uint64_t merged = 0;
  std::uint64_t previous_end = 0;  // carried across items: spans never overlap
  control.items.reserve(prompt.items.size());
  for (const frontend::VisionItem& item : prompt.items) {
    const std::int32_t t = item.grid_t, h = item.grid_h, w = item.grid_w;
    // Height and width must divide by m so that whole m x m groups tile each slice. The signs are
    // tested first, which makes the unsigned casts exact.
    if (t < 1 || h < 1 || w < 1 || static_cast<std::uint64_t>(h) % m != 0 ||
        static_cast<std::uint64_t>(w) % m != 0) {
      throw std::invalid_argument("vision control grid must be positive and merge-aligned: " +
                                  std::to_string(t) + "x" + std::to_string(h) + "x" + std::to_string(w));
    }
    const std::uint64_t b = checked_vision_product(
        checked_vision_product(static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(h),
                               "temporal/spatial patch product"),
        static_cast<std::uint64_t>(w), "patch product");
    // An item starts where the previous one ended: after a first item of 1x4x6 = 24 patches at
    // offset 0, the second must have offset 24.
    if (item.patch_offset != patches || item.patch_count != b)
      refuse("vision control patch ranges are not canonical");
    // A video has one token span per temporal slice; other kinds have a single span whatever their
    // grid_t.
    const std::uint64_t spans = item.kind == kVideo ? static_cast<std::uint64_t>(t) : 1;
    if (item.token_spans.size() != spans) refuse("vision control token spans do not match modality grid");
    std::uint64_t count = 0;
    for (const frontend::VisionTokenSpan& span : item.token_spans) {
      if (span.token_count == 0 || span.first_token > n || span.token_count > n - span.first_token)
        refuse("vision control token span exceeds prompt");
      // Touching spans are accepted: a span of tokens 5 to 8 ends at 9, and the next may start at
      // 9 but not at 8.
      if (span.first_token < previous_end) refuse("vision control token spans are not ordered");
      if (count > std::numeric_limits<std::uint64_t>::max() - span.token_count)
        throw std::overflow_error("vision control merged token count exceeds size_t");
      count += span.token_count;
      previous_end = span.first_token + span.token_count;
    }
    // For a 2x4x6 grid with m = 2, b is 48 and m2 is 4, so the spans must add up to 12 tokens.
    if (count != b / m2) refuse("vision control token spans do not cover merged patches");
    // At least one span exists here, since the span count was matched against a value of 1 or
    // more.
    const std::uint64_t first = item.token_spans.front().first_token;
    const std::uint64_t end = item.token_spans.back().first_token + item.token_spans.back().token_count;
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    if (first > kU32 || end > kU32) throw std::overflow_error("vision control token frontier exceeds uint32");
    control.items.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end), count});
    merged += count;  // spans are disjoint inside the prompt: no overflow
    if (patches > std::numeric_limits<std::uint64_t>::max() - b)
      throw std::overflow_error("vision control patch product exceeds size_t");
    patches += b;
  }
  if (patches != prompt.statistics.raw_patches || merged != prompt.statistics.vision_tokens ||
      control.items.size() != prompt.items.size()) {
    refuse("vision control metadata does not cover prepared prompt");
  }
  return control;
}

}  // namespace drelix::models::qwen3_5
