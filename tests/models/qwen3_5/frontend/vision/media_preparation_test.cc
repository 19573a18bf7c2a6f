/*
 * Runs real encoded images and a short video through decoding, resizing, patch writing and budget
 * checks, then compares grids, timestamps, payload values and the exact errors. The media files
 * are generated once per suite, while limits, decode settings and the cache are new for each test.
 * Most tests call the prepare functions directly, with the cache only supplying payload memory;
 * one sends the work through begin_prepare. A SharedVisionBudget accumulates over the calls it is
 * passed to, so the order of calls within a test matters.
 */
#include "models/qwen3_5/frontend/media_preparation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/media_fixtures.h"
#include "media_test_keys.h"
#include "models/qwen3_5/frontend/vision_patches.h"
#include "runtime/engine/public/request_error.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

using media_test::kMiB;

ProcessorLimits test_limits() {
  ProcessorLimits l;
  l.image_min_pixels = 3136;
  l.image_max_pixels = 1003520;
  // The video range is wide open, so the test clip is only rounded to multiples of 32 and never
  // scaled to meet a pixel limit.
  l.video_min_pixels = 1;
  l.video_max_pixels = 1u << 30;
  return l;
}

// Media made with the ffmpeg command-line tool, once for every test process
// of a run (kept in the test-model cache).
class MediaPreparation : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, which is why the fixture directory and its path are
  // static.
  static void SetUpTestSuite() {
    fixtures_ = new media::testing::FixtureDir();
    dir_ = fixtures_->path();
    media::testing::make_fixtures(
        *fixtures_,
        {"ffmpeg -v error -y -f lavfi -i testsrc=size=100x60:rate=1 -frames:v 1 '{dir}/image.png'",
         "ffmpeg -v error -y -f lavfi -i color=c=0x40C080:size=50x40 -frames:v 1 -pix_fmt rgb24 '{dir}/flat.png'",
         // 4,160 pixels a side: a 260 x 260 patch grid, past one item's capacity.
         "ffmpeg -v error -y -f lavfi -i color=c=gray:size=4160x4160 -frames:v 1 '{dir}/huge.png'",
         // Five frames at one frame per second: all five are sampled.
         "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=1:duration=5 -c:v mpeg4 -q:v 2 '{dir}/video.mp4'"});
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  // A file that cannot be opened yields an empty vector instead of an error here.
  static std::vector<std::uint8_t> bytes(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  static inline media::testing::FixtureDir* fixtures_ = nullptr;
  static inline std::filesystem::path dir_;
  ProcessorLimits limits_ = test_limits();
  PreparationControl control_;
  // Built from limits_ and control_, so both must stay declared above it: members are initialised
  // in declaration order.
  media::decode::DecodeLimits decode_ = make_decode_limits(limits_, control_);
  // 64 MiB may be retained and 256 MiB may be live, with two workers and a maximum payload of 0.
  MediaPreprocessCache cache_{64 * kMiB, 256 * kMiB, 2, 0};
};

// Every patch of `media` holds equal frame-0 and frame-1 halves when `pairs`.
void expect_frames_equal(const PreparedMedia& media, std::uint64_t first_patch, std::uint64_t count,
                         bool equal) {
  const std::uint16_t* data = media.payload->data.get();
  for (std::uint64_t p = first_patch; p < first_patch + count; ++p) {
    bool same = true;
    for (int c = 0; c < 3; ++c) {
      // A patch stores three channels of 512 values, and each channel holds 256 values of the
      // first frame followed by 256 of the second.
      const std::uint16_t* base = data + p * kVisionPatchElements + c * 512;
      same = same && std::equal(base, base + 256, base + 256);
    }
    if (equal) {
      ASSERT_TRUE(same) << "patch " << p;
    }
    // The two modes differ in strictness: `equal` must hold for every patch, while a single
    // differing patch is enough to show that the frames differ. Still areas of a picture may
    // match.
    if (!equal && !same) return;
  }
  if (!equal) ADD_FAILURE() << "the two frames of every patch are equal";
}

TEST_F(MediaPreparation, ImageGridPayloadAndBudget) {
  const std::vector<std::uint8_t> png = bytes("image.png");
  SharedVisionBudget shared(limits_);
  const PreparedMedia m = prepare_image(png, limits_, decode_, cache_, shared, control_);
  EXPECT_EQ(m.item.kind, 1);
  EXPECT_EQ(m.item.grid_t, 1);
  // Sides round to the nearest multiple of 32 and are then cut into patches of 16: 60 / 32 = 1.875
  // gives 64 and 4 patches, 100 / 32 = 3.125 gives 96 and 6.
  EXPECT_EQ(m.item.grid_h, 4);  // 60 -> 64
  EXPECT_EQ(m.item.grid_w, 6);  // 100 -> 96
  EXPECT_TRUE(m.item.timestamps.empty());
  EXPECT_EQ(m.payload->element_count, 24 * kVisionPatchElements);
  EXPECT_EQ(shared.budget.raw_patches, 24u);
  // Four neighbouring patches make one token, so 24 patches cost 6.
  EXPECT_EQ(shared.budget.vision_tokens, 6u);
  // A still image fills both frames of its single temporal group with the same pixels.
  expect_frames_equal(m, 0, 24, true);
  // No table entry is the BF16 zero, so a zero left behind is an unwritten element.
  const std::uint16_t* d = m.payload->data.get();
  EXPECT_EQ(std::count(d, d + m.payload->element_count, 0), 0);

  const VisionItem inspected = inspect_image_grid(png, limits_, decode_);
  EXPECT_EQ(inspected.grid_h, 4);
  EXPECT_EQ(inspected.grid_w, 6);
  // Only m's payload is charged, 24 x 3,072 = 73,728 bytes; the inspection in between left no live
  // payload behind.
  EXPECT_EQ(cache_.stats().live_bytes, m.patch_bytes());
}

TEST_F(MediaPreparation, FlatImageNormalisesEveryElement) {
  SharedVisionBudget shared(limits_);
  const std::vector<std::uint8_t> png = bytes("flat.png");
  // The expected values come from a decoded pixel and not from the colour given to ffmpeg, so a
  // shift in that conversion cannot break the comparison.
  const media::decode::DecodedImage decoded = media::decode::decode_image(png, decode_);
  const PreparedMedia m = prepare_image(png, limits_, decode_, cache_, shared, control_);
  const std::uint16_t* t = vision_normalisation_table();
  const std::uint16_t* d = m.payload->data.get();
  for (std::uint64_t p = 0; p < m.payload->element_count / kVisionPatchElements; ++p) {
    for (int c = 0; c < 3; ++c) {
      const std::uint16_t want = t[decoded.rgb[c]];
      const std::uint16_t* base = d + p * kVisionPatchElements + c * 512;
      // The 512 values span both frames of the channel. Resizing a flat picture keeps its colour,
      // so one table entry must fill them all.
      ASSERT_TRUE(std::all_of(base, base + 512, [&](std::uint16_t v) { return v == want; })) << p << " " << c;
    }
  }
}

TEST_F(MediaPreparation, BudgetFailsBeforeAllocation) {
  ProcessorLimits tight = limits_;
  tight.max_vision_tokens = 8;
  tight.max_raw_patches = 32;
  SharedVisionBudget shared(tight);
  const std::vector<std::uint8_t> png = bytes("image.png");
  EXPECT_NO_THROW(prepare_image(png, tight, decode_, cache_, shared, control_));  // 24 raw patches
  try {
    // The budget still holds the first call's 24 patches and 6 tokens. The new totals of 48 and 12
    // break both limits, 32 and 8, and the raw patch error is the one reported.
    prepare_image(png, tight, decode_, cache_, shared, control_);
    FAIL();
  } catch (const ProcessorError& e) {
    EXPECT_EQ(e.kind(), ProcessorErrorKind::MediaBudget);
    EXPECT_STREQ(e.what(), "vision raw patches exceed processor budget");
  }
  // The first result was discarded and gave its bytes back; the second call must fail before it
  // allocates anything.
  EXPECT_EQ(cache_.stats().live_bytes, 0u);

  PreparationControl cancelled;
  cancelled.is_cancelled = [] { return true; };
  SharedVisionBudget fresh(limits_);
  // The decode limits are built from the cancelled control as well, so decoding and preparation
  // see the same cancellation.
  const media::decode::DecodeLimits cancelling = make_decode_limits(limits_, cancelled);
  EXPECT_THROW(prepare_image(png, limits_, cancelling, cache_, fresh, cancelled), RequestError);
  // Undecodable bytes come out as the decoder's own error type; prepare_image does not turn them
  // into a ProcessorError.
  EXPECT_THROW(prepare_image(std::vector<std::uint8_t>{1, 2, 3}, limits_, decode_, cache_, fresh, control_),
               media::decode::Error);
}

TEST_F(MediaPreparation, ItemCapacityAndOversizedImages) {
  ProcessorLimits wide = limits_;
  // 2^26 is 67,108,864 pixels, well above 4,160 x 4,160 = 17,305,600. The grid's 67,600 patches
  // then exceed the 65,536 allowed for one item.
  wide.image_max_pixels = 1ull << 26;  // no downsizing: the grid stays 260 x 260
  SharedVisionBudget shared(wide);
  const std::vector<std::uint8_t> huge = bytes("huge.png");
  try {
    prepare_image(huge, wide, decode_, cache_, shared, control_);
    FAIL();
  } catch (const ProcessorError& e) {
    EXPECT_EQ(e.kind(), ProcessorErrorKind::MediaBudget);
    EXPECT_STREQ(e.what(), "single media item raw patches exceed Vision execution capacity");
  }
  // The item check comes before the shared budget is charged, so a refused item uses up none of
  // the request's allowance.
  EXPECT_EQ(shared.budget.raw_patches, 0u);
  EXPECT_EQ(cache_.stats().live_bytes, 0u);

  ChatContentPart part;
  part.kind = ChatContentKind::Image;
  part.bytes = bytes("image.png");  // rounds to 64 x 96 = 6,144 pixels
  ProcessorLimits small = limits_;
  small.image_max_pixels = 6143;
  EXPECT_NO_THROW(check_oversized_image(part, small, decode_));  // no flag: the resize downsizes it
  part.oversized_image_error = true;
  try {
    // 6,144 pixels against a limit of 6,143: with the flag set, one pixel too many is an error
    // instead of a resize.
    check_oversized_image(part, small, decode_);
    FAIL();
  } catch (const ProcessorError& e) {
    EXPECT_EQ(e.kind(), ProcessorErrorKind::InvalidMedia);
    EXPECT_STREQ(e.what(), "image exceeds the native Vision geometry and oversized_image is set to 'error'");
  }
  small.image_max_pixels = 6144;
  // The limit is inclusive, so the rounded size may equal it.
  EXPECT_NO_THROW(check_oversized_image(part, small, decode_));
  part.kind = ChatContentKind::Video;
  small.image_max_pixels = 1;
  // The flag is still set and the limit is a single pixel, but the check applies to images only.
  EXPECT_NO_THROW(check_oversized_image(part, small, decode_));
}

TEST_F(MediaPreparation, VideoPairsGroupsAndTimestamps) {
  const std::vector<std::uint8_t> mp4 = bytes("video.mp4");
  SharedVisionBudget shared(limits_);
  const PreparedMedia m = prepare_video(mp4, limits_, decode_, cache_, shared, control_);
  EXPECT_EQ(m.item.kind, 2);
  // The groups are (0, 1), (2, 3) and (4, 4). At one frame per second their mean times are 0.5,
  // 2.5 and 4.0.
  EXPECT_EQ(m.item.grid_t, 3);  // five frames, the last paired with itself
  // 48 / 32 = 1.5 rounds to the even 2, so the height becomes 64 and gives 4 patches, the same as
  // the width.
  EXPECT_EQ(m.item.grid_h, 4);
  EXPECT_EQ(m.item.grid_w, 4);
  EXPECT_EQ(m.item.timestamps, (std::vector<double>{0.5, 2.5, 4.0}));
  EXPECT_EQ(m.payload->element_count, 3 * 16 * kVisionPatchElements);
  // Each group holds 4 x 4 = 16 patches in sequence, so group 0 starts at patch 0 and group 2 at
  // patch 32.
  expect_frames_equal(m, 0, 16, false);  // frames 0 and 1 differ
  expect_frames_equal(m, 32, 16, true);  // frame 4 and its copy

  const VisionItem inspected = inspect_video_grid(mp4, limits_, decode_);
  EXPECT_EQ(inspected.grid_t, 3);
  EXPECT_EQ(inspected.grid_h, 4);
  EXPECT_EQ(inspected.timestamps, m.item.timestamps);
}

TEST_F(MediaPreparation, PreparationFunctionThroughTheCache) {
  auto part = std::make_shared<ChatContentPart>();
  part->kind = ChatContentKind::Image;
  part->bytes = bytes("image.png");
  std::array<std::uint8_t, 32> digest{};
  digest.fill(0xAB);
  auto shared = std::make_shared<SharedVisionBudget>(limits_);
  const MediaCacheKey key{digest, 1};
  const PendingMedia pending = cache_.begin_prepare(
      key, control_, make_media_preparation(limits_, cache_, part, digest, shared, control_));
  // The worker may not have read the bytes yet, so dropping this pointer tests that the function
  // keeps its own reference.
  part.reset();  // the preparation owns what it reads
  MediaWaitStatistics stats;
  const PreparedMedia m = pending.wait(control_, stats);
  // The digest given to make_media_preparation has to be carried into the finished item.
  EXPECT_EQ(m.item.digest, digest);
  EXPECT_EQ(m.item.grid_h, 4);
  EXPECT_EQ(stats.cache_misses, 1u);
  EXPECT_EQ(stats.built_patch_bytes, 24 * 3072u);

  auto text = std::make_shared<ChatContentPart>();
  // A part that is left at its default kind is refused when the function is made, before any
  // flight exists for it.
  EXPECT_THROW(make_media_preparation(limits_, cache_, text, digest, shared, control_),
               std::invalid_argument);
}

TEST(GroupTimestamps, MeansOfPairs) {
  // Each time is the sum of the pair's indices over twice the rate: (0 + 15) / 60 = 0.25 and (30 +
  // 45) / 60 = 1.25.
  EXPECT_EQ(group_timestamps(std::vector<std::int32_t>{0, 15, 30, 45}, 2, 30.0),
            (std::vector<double>{0.25, 1.25}));
  const std::vector<double> odd = group_timestamps(std::vector<std::int32_t>{0, 10, 20, 30, 40}, 3, 10.0);
  EXPECT_EQ(odd, (std::vector<double>{0.5, 2.5, 4.0}));  // (40 + 40) / 20
  EXPECT_TRUE(group_timestamps(std::vector<std::int32_t>{}, 0, 2.0).empty());
  try {
    // Three indices fill only two groups, the last one repeating, so a grid of three cannot be
    // covered.
    group_timestamps(std::vector<std::int32_t>{0, 1, 2}, 3, 2.0);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "sampled video indices do not cover the temporal grid");
  }
  EXPECT_THROW(group_timestamps(std::vector<std::int32_t>{0, 1}, -1, 2.0), std::logic_error);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
