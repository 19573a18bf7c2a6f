/*
 * Checks the arithmetic that turns media dimensions into sizes, grids and costs before any pixels
 * are processed. The resize functions round sides to multiples of 32 and scale them into a pixel
 * range; the resulting grids are accumulated into a budget of raw patches, tokens and attention
 * pairs, which is then checked against limits. Many cases sit exactly on a limit or one step past
 * it. Where an input breaks several rules, the expected message also fixes the order of the
 * checks.
 */
#include "models/qwen3_5/frontend/vision_geometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace drelix::models::qwen3_5::frontend {
namespace {
namespace vision_geometry_test {

constexpr std::uint64_t kImageMin = 3136;
constexpr std::uint64_t kImageMax = 1003520;

template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  // An empty result means that nothing was thrown, so comparing with an expected message also
  // fails when the call succeeds.
  return "";
}

template <typename Fn>
ProcessorErrorKind processor_kind_of(Fn&& fn) {
  try {
    fn();
  } catch (const ProcessorError& e) {
    // Only ProcessorError is caught; another exception type escapes and fails the test.
    return e.kind();
  }
  ADD_FAILURE() << "no ProcessorError";
  // Reached only after the failure is recorded; no expectation below uses this kind, so it cannot
  // pass for a match.
  return ProcessorErrorKind::ContextLength;
}

TEST(SmartResize, ImageTable) {
  struct Case {
    std::int32_t h, w;
    std::uint64_t min, max;
    std::int32_t out_h, out_w;
  };
  // Shrinking divides by beta and rounds down so the area stays within the maximum: 1080 / 1.4375
  // / 32 = 23.5 gives 23 x 32 = 736. Growing multiplies and rounds up so the area reaches the
  // minimum: 10 x 5.6 / 32 = 1.75 gives 2 x 32 = 64.
  const std::vector<Case> cases = {
      {1080, 1920, kImageMin, kImageMax, 736, 1312},  // area 2,088,960 > max, beta 1.4375
      {1920, 1080, kImageMin, kImageMax, 1312, 736},
      {10, 10, kImageMin, kImageMax, 64, 64},        // rounds to 0, beta sqrt(31.36)
      {1, 200, kImageMin, kImageMax, 32, 800},       // ratio exactly 200 passes
      {64, 64, kImageMin, kImageMax, 64, 64},        // already inside the range
      {48, 80, kImageMin, kImageMax, 64, 64},        // half rounds to even: 1.5 -> 2, 2.5 -> 2
      {4000, 4000, kImageMin, kImageMax, 992, 992},  // floor(4000 / 3.9929 / 32) = 31
  };
  for (const Case& c : cases) {
    const ResizedSize r = smart_resize_image(c.h, c.w, c.min, c.max);
    EXPECT_EQ(r.height, c.out_h) << c.h << "x" << c.w;
    EXPECT_EQ(r.width, c.out_w) << c.h << "x" << c.w;
    EXPECT_EQ(r.height % 32, 0);
    EXPECT_EQ(r.width % 32, 0);
  }
}

TEST(SmartResize, ImageRefusals) {
  const std::string config = "invalid image resize configuration";
  EXPECT_EQ(error_of([] { smart_resize_image(0, 10, kImageMin, kImageMax); }), config);
  EXPECT_EQ(error_of([] { smart_resize_image(10, -1, kImageMin, kImageMax); }), config);
  EXPECT_EQ(error_of([] { smart_resize_image(10, 10, 0, kImageMax); }), config);
  // A minimum above the maximum leaves no valid size, so it counts as a configuration error.
  EXPECT_EQ(error_of([] { smart_resize_image(10, 10, 100, 99); }), config);
  EXPECT_EQ(error_of([] { smart_resize_image(1, 201, kImageMin, kImageMax); }),
            "image aspect ratio must be at most 200");
  EXPECT_THROW(smart_resize_image(1, 201, kImageMin, kImageMax), std::invalid_argument);
}

TEST(SmartResize, VideoRules) {
  // The width of 31 is below one 32-pixel unit. The ratio is also above 200, but the configuration
  // error takes precedence.
  EXPECT_EQ(error_of([] { smart_resize_video(4, 31, 6400, 1, 1u << 30); }),
            "invalid video resize configuration");
  EXPECT_EQ(error_of([] { smart_resize_video(0, 64, 64, 1, 1u << 30); }),
            "invalid video resize configuration");
  // 6,432 / 32 = 201, just past the allowed ratio, while both sides are large enough.
  EXPECT_EQ(error_of([] { smart_resize_video(4, 32, 6432, 1, 1u << 30); }),
            "video aspect ratio must be at most 200");

  // Five frames count as six for the pixel total: 6 x 64 x 64 = 24,576 pixels
  // exceed a 20,480 limit although 5 x 64 x 64 = 20,480 does not.
  {
    const ResizedSize r = smart_resize_video(5, 64, 64, 1, 20480);
    // beta uses n = 5: sqrt(5 x 4096 / 20480) = 1, so each side stays 64.
    EXPECT_EQ(r.height, 64);
    EXPECT_EQ(r.width, 64);
  }
  {
    // Four frames need no padding: 4 x 4,096 = 16,384 pixels are under the limit and the size is
    // kept.
    const ResizedSize r = smart_resize_video(4, 64, 64, 1, 20480);
    EXPECT_EQ(r.height, 64);
    EXPECT_EQ(r.width, 64);
  }
  // Six frames at 64 x 64 exceed the limit and use beta sqrt(1.2): 58.4 -> 32.
  {
    const ResizedSize r = smart_resize_video(6, 64, 64, 1, 20480);
    // 58.4 / 32 = 1.8 is rounded down to one unit; rounding to the nearest would go back to 64 and
    // break the limit again.
    EXPECT_EQ(r.height, 32);
    EXPECT_EQ(r.width, 32);
  }
  // Below the minimum: beta = sqrt(min / (n h w)).
  {
    // Four 32 x 32 frames have 4,096 pixels and the minimum is 16,384, so beta is 2 and each side
    // doubles.
    const ResizedSize r = smart_resize_video(4, 32, 32, 4 * 64 * 64, 1u << 30);
    EXPECT_EQ(r.height, 64);
    EXPECT_EQ(r.width, 64);
  }
}

TEST(VisionBudget, CheckedProductAndAccumulation) {
  // 2^63 still fits in 64 bits, but 2^64 does not. The label passed in becomes the start of the
  // error message.
  EXPECT_EQ(checked_product(1ull << 32, 1ull << 31, "x"), 1ull << 63);
  EXPECT_EQ(error_of([] { checked_product(1ull << 32, 1ull << 32, "image area"); }), "image area overflow");

  VisionBudget b;
  accumulate_grid(b, {2, 4, 6});
  EXPECT_EQ(b.raw_patches, 48u);
  EXPECT_EQ(b.vision_tokens, 12u);
  // Patches attend only within their own temporal group: 4 x 6 = 24 patches give 24 x 24 pairs,
  // counted for each of the 2 groups.
  EXPECT_EQ(b.attention_pairs, 24u * 24u * 2u);
  accumulate_grid(b, {1, 2, 2});
  EXPECT_EQ(b.raw_patches, 52u);
  EXPECT_EQ(b.vision_tokens, 13u);
  // The second grid adds 4 patches, 1 token and 4 x 4 = 16 pairs to the existing totals.
  EXPECT_EQ(b.attention_pairs, 1152u + 16u);

  // Attention pairs overflow after raw patches and tokens were added.
  VisionBudget big;
  const std::int32_t m = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(error_of([&] { accumulate_grid(big, {1, m, m}); }), "vision attention pairs overflow");
  // Nothing is rolled back on overflow. The patch count, just under 2^62, stays in the budget, so
  // a budget that has thrown holds partial totals.
  EXPECT_EQ(big.raw_patches, static_cast<std::uint64_t>(m) * m);
  EXPECT_EQ(big.attention_pairs, 0u);
}

TEST(VisionBudget, ItemCapacityAndRequestBudget) {
  // 65,536 raw patches is the largest item accepted; 258 x 256 = 66,048 is not.
  EXPECT_NO_THROW(check_item_capacity({1, 256, 256}));
  EXPECT_EQ(error_of([] {
              check_item_capacity({1, 258, 256});
            }),
            "single media item raw patches exceed Vision execution capacity");
  // The temporal groups count too: two full grids make 131,072 patches although each alone would
  // pass.
  EXPECT_EQ(processor_kind_of([] { check_item_capacity({2, 256, 256}); }), ProcessorErrorKind::MediaBudget);

  ProcessorLimits limits;
  limits.max_vision_tokens = 1000;
  limits.max_raw_patches = 4000;
  VisionBudget b;
  accumulate_grid(b, {1, 46, 82});  // 3,772 raw patches, 943 tokens
  EXPECT_EQ(b.vision_tokens, 943u);
  EXPECT_NO_THROW(check_request_budget(b, limits));
  accumulate_grid(b, {1, 46, 82});
  // Now 7,544 patches and 1,886 tokens exceed both limits, and raw patches are checked first.
  // Raising that limit below brings out the token error.
  EXPECT_EQ(error_of([&] { check_request_budget(b, limits); }), "vision raw patches exceed processor budget");
  limits.max_raw_patches = 100000;
  EXPECT_EQ(error_of([&] { check_request_budget(b, limits); }), "vision tokens exceed processor budget");
}

TEST(VisionBudget, RequestMedia) {
  ProcessorLimits limits;
  limits.max_vision_tokens = 4;
  limits.max_raw_patches = 16;
  limits.max_request_media_bytes = 10;
  std::vector<ChatContentPart> parts(5);
  for (auto& p : parts) {
    p.kind = ChatContentKind::Image;
    p.bytes.assign(100, 1);  // far beyond the byte budget: the count is checked first
  }
  std::vector<const ChatContentPart*> ptrs;
  // The pointers refer to elements of `parts`, so later changes to their bytes are seen through
  // ptrs; resizing `parts` would leave them dangling.
  for (const auto& p : parts) ptrs.push_back(&p);
  // The smallest grid is 2 x 2 patches, or one token. Five parts need at least 5 tokens and 20
  // patches, over the limits of 4 and 16.
  EXPECT_EQ(error_of([&] { check_request_media(ptrs, limits); }),
            "minimum Vision grids exceed processor extent budget");

  ptrs.resize(3);
  parts[0].bytes.assign(4, 0);
  parts[1].bytes.assign(6, 0);
  parts[2].bytes.clear();
  // 4 + 6 + 0 = 10 equals the byte budget and passes; the single byte added next makes 11 and
  // fails.
  EXPECT_EQ(check_request_media(ptrs, limits), 10u);
  parts[2].bytes.assign(1, 0);
  EXPECT_EQ(error_of([&] { check_request_media(ptrs, limits); }),
            "request media bytes exceed processor budget");
  EXPECT_EQ(processor_kind_of([&] { check_request_media(ptrs, limits); }), ProcessorErrorKind::MediaBudget);
}

TEST(VisionBudget, DecodeErrorMapping) {
  // The mapping function reports its result by throwing, which is why it runs inside these
  // helpers.
  EXPECT_EQ(processor_kind_of(
                [] { map_decode_error(media::decode::Error("too big", media::decode::Error::kLimit)); }),
            ProcessorErrorKind::MediaBudget);
  EXPECT_EQ(
      processor_kind_of([] { map_decode_error(media::decode::Error("bad", media::decode::Error::kDecode)); }),
      ProcessorErrorKind::InvalidMedia);
  EXPECT_EQ(error_of([] { map_decode_error(media::decode::Error("bad bytes", 1)); }), "bad bytes");
  // A code outside the known ones is treated as a programming error and not as bad media.
  EXPECT_THROW(map_decode_error(media::decode::Error("x", 7)), std::logic_error);

  VisionItem item;
  item.grid_h = 46;
  item.grid_w = 82;
  // 46 x 82 / 4 = 943 tokens. The count is for one temporal group, so grid_t is left unset.
  EXPECT_EQ(tokens_per_group(item), 943u);
}

}  // namespace vision_geometry_test
}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
