/*
 * Tests the frame-sampling arithmetic and the video decoder on clips generated with ffmpeg.
 * SetUpTestSuite fills one directory for the whole suite, including copies patched byte by byte so
 * that their headers disagree with their content, and the tests only read from it. Each test
 * starts from the limits of video_limits() and changes what it is about. Decoded pixels are
 * compared with the ffmpeg command line or with computed values, and most expected failures go
 * through failure(), which reduces an exception to a kind and a message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <tuple>

#include "media/decode.h"
#include "media/video_sampling.h"
#include "media_fixtures.h"

namespace drelix::media::decode {
namespace {
namespace video_decode_test {

using testing::FixtureDir;
using testing::run;

TEST(VideoSamplingPlan, CountsAndIndices) {
  // The arguments are source frames, source rate, wanted rate, minimum and maximum: 300 frames at
  // 30 per second last 10 s, and 2 per second gives 20.
  EXPECT_EQ(sampled_frame_count(300, 30, 2, 4, 32), 20);
  // The indices are spread evenly from the first frame to the last and rounded: the step is 299 /
  // 19, about 15.74, which gives 16, 31 and 47.
  EXPECT_EQ(sample_frame_indices(300, 20),
            (std::vector<std::int32_t>{0, 16, 31, 47, 63, 79, 94, 110, 126, 142, 157, 173, 189, 205, 220,
                                       236, 252, 268, 283, 299}));
  // One second at 2 per second gives 2, which the minimum raises to 4.
  EXPECT_EQ(sampled_frame_count(25, 25, 2, 4, 32), 4);
  EXPECT_EQ(sample_frame_indices(25, 4), (std::vector<std::int32_t>{0, 8, 16, 24}));
  // Exact halves round to the even index: the middle of 0 to 3 is 1.5 and becomes 2, while the
  // middle of 0 to 5 is 2.5 and becomes 2 as well.
  EXPECT_EQ(sample_frame_indices(4, 3), (std::vector<std::int32_t>{0, 2, 3}));
  EXPECT_EQ(sample_frame_indices(6, 3), (std::vector<std::int32_t>{0, 2, 5}));
  // The minimum of 4 cannot ask for more frames than the source has.
  EXPECT_EQ(sampled_frame_count(1, 30, 2, 4, 32), 1);
  EXPECT_EQ(sample_frame_indices(1, 1), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(sampled_frame_count(2, 30, 2, 4, 32), 2);
  // 100 s at 2 per second would be 200 frames; the maximum cuts that to 32.
  EXPECT_EQ(sampled_frame_count(1000, 10, 2, 4, 32), 32);
  // Far beyond 32 bits before clamping.
  EXPECT_EQ(sampled_frame_count(INT32_MAX, 1e-300, 1e300, 1, 64), 64);
  // In turn: a minimum of zero, a maximum below the minimum, and rates that are zero, negative and
  // not a number. NaN needs its own case because fps <= 0 is false for it.
  for (const auto& [fps, min, max] : std::vector<std::tuple<double, int, int>>{
           {2, 0, 32}, {2, 4, 3}, {0, 4, 32}, {-1, 4, 32}, {std::nan(""), 4, 32}}) {
    EXPECT_THROW(sampled_frame_count(300, 30, fps, min, max), std::invalid_argument);
  }
}

// Roomy for the small clips, whose frames have under a thousand pixels, but below the 2048 x 2048
// and 3000 x 3000 fixtures: a test that means to decode one of those has to raise max_pixels.
DecodeLimits video_limits() {
  DecodeLimits limits;
  limits.max_bytes = 64 << 20;
  limits.max_pixels = 1 << 20;
  limits.max_sampled_source_pixels = 1 << 24;
  limits.max_source_frames = 10000;
  limits.max_duration_seconds = 600;
  return limits;
}

// Stores the Error's kind, or -2 for a std::invalid_argument, which has none. On success *kind is
// left untouched, so callers set it to a value of their own beforehand.
std::string failure(const std::string& path, const DecodeLimits& limits, double fps, int min, int max,
                    std::int32_t* kind) {
  try {
    decode_video(testing::read_file(path), limits, fps, min, max);
  } catch (const Error& e) {
    *kind = e.kind;
    return e.what();
  } catch (const std::invalid_argument& e) {
    *kind = -2;
    return e.what();
  }
  return "<decoded>";
}

class VideoDecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new FixtureDir();
    const std::string src = "ffmpeg -v error -y -f lavfi -i ";
    std::string maps;
    // Each repeated -map selects the same input stream again, so the copy gets 40 video streams
    // without encoding 40 times.
    for (int i = 0; i < 40; ++i) maps += "-map 0:v ";
    testing::make_fixtures(
        *dir_,
        {src + "testsrc2=s=32x24:r=10 -t 2 -pix_fmt yuv420p -c:v libx264 '{dir}/v.mp4'",
         src + "testsrc2=s=34x26:r=10 -t 2 -c:v libvpx-vp9 -deadline realtime '{dir}/v.webm'",
         "ffmpeg -v error -y -i '{dir}/v.mp4' -c copy -metadata:s:v:0 rotate=90 '{dir}/rot.mp4'",
         // A plain "rotate" tag in Matroska: written under another name of
         // the same length, renamed in place below.
         "ffmpeg -v error -y -i '{dir}/v.mp4' -c copy -metadata:s:v:0 ROTATX=90 '{dir}/tagx.mkv'",
         // One large picture in 40 video streams of one small file.
         src + "color=s=3000x3000 -frames:v 1 -c:v libx264 -preset ultrafast '{dir}/one.mkv'",
         "ffmpeg -v error -y -i '{dir}/one.mkv' " + maps + "-c copy '{dir}/streams.mkv'",
         // AV1 (decoded by libdav1d, which allocates its own pictures): one
         // 2048 x 2048 frame, and below a copy whose container claims 64 x 64.
         src + "color=s=2048x2048 -frames:v 1 -c:v libsvtav1 -preset 12 '{dir}/av1.mkv' 2>/dev/null",
         src + "color=c=black:s=9x3:r=5,format=rgba -vf \"geq=r='if(lt(X,6),200,0)':"
               "g='if(lt(X,6),100,0)':b='if(lt(X,6),50,0)':a='if(lt(X,3),0,if(lt(X,6),255,128))'\" "
               "-t 1 -c:v png '{dir}/alpha.mov'"});
    const std::string d = dir_->path().string() + "/";
    auto mkv = testing::read_file(d + "tagx.mkv");
    const std::string from = "ROTATX";
    auto at = std::search(mkv.begin(), mkv.end(), from.begin(), from.end());
    ASSERT_NE(at, mkv.end());
    // Only the X is overwritten. Keeping the length the same leaves the element sizes stored in
    // the Matroska file valid.
    at[5] = 'E';
    testing::write_file(d + "tag.mkv", mkv);
    // The same video (with its tag) claiming 4 s instead of 2 (the Segment's Duration, an
    // 8-byte big-endian float of milliseconds): only half the planned frames
    // exist.
    const std::uint8_t duration_id[] = {0x44, 0x89, 0x88};
    auto duration = std::search(mkv.begin(), mkv.end(), std::begin(duration_id), std::end(duration_id));
    ASSERT_NE(duration, mkv.end());
    // As a double, 0x40AF4000... has the exponent 0x40A - 1023 = 11 and the fraction 0xF4 / 256 =
    // 0.953125, so 2048 * 1.953125 = 4000.
    const std::uint8_t four_seconds[8] = {0x40, 0xAF, 0x40, 0, 0, 0, 0, 0};  // 4000.0
    std::copy(std::begin(four_seconds), std::end(four_seconds), duration + 3);
    testing::write_file(d + "long.mkv", mkv);
    auto av1 = testing::read_file(d + "av1.mkv");
    for (const std::uint8_t id : {0xB0, 0xBA}) {  // PixelWidth, PixelHeight
      // The size byte 0x82 announces two bytes, and 0x0800 is 2048. Replacing them with 0x0040
      // makes the container claim 64, while the AV1 data still describes the full picture.
      const std::uint8_t declared[] = {id, 0x82, 0x08, 0x00};
      auto at = std::search(av1.begin(), av1.end(), std::begin(declared), std::end(declared));
      ASSERT_NE(at, av1.end());
      at[2] = 0;
      at[3] = 64;
    }
    testing::write_file(d + "av1-small-header.mkv", av1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Deleting the FixtureDir removes its files; clearing the pointer leaves nothing dangling if
    // the suite is set up again in the same process.
    dir_ = nullptr;
  }
  // Static because SetUpTestSuite runs before any test object exists and all tests of the suite
  // share the directory.
  static FixtureDir* dir_;
};

FixtureDir* VideoDecodeTest::dir_ = nullptr;

TEST_F(VideoDecodeTest, SampledFramesMatchTheCommandLine) {
  struct Case {
    const char* name;
    const char* filters;  // what the command line must add to display the frames
    int width;
    int height;
  };
  const Case cases[] = {
      {"v.mp4", "", 32, 24},
      {"v.webm", "", 34, 26},
      {"rot.mp4", "", 24, 32},  // the command line applies the display matrix itself
      {"tag.mkv", "transpose=1", 24, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = *dir_ / c.name;
    const auto bytes = testing::read_file(path);
    const DecodedVideo video = decode_video(bytes, video_limits(), 2.0, 2, 8);
    EXPECT_EQ(video.source_frame_count, testing::ffprobe_frame_count(path));
    EXPECT_DOUBLE_EQ(video.fps, 10.0);
    EXPECT_NEAR(video.duration_seconds, 2.0, 0.05);
    // 2 s at 2 per second asks for 4 of the 20 frames: 0, 6.33, 12.67 and 19, rounded.
    EXPECT_EQ(video.sampled_frame_indices, (std::vector<std::int32_t>{0, 6, 13, 19}));
    ASSERT_EQ(video.frames.size(), 4u);
    EXPECT_EQ(video.width, c.width);
    EXPECT_EQ(video.height, c.height);
    // frames[k] belongs to sampled_frame_indices[k], so each picture is compared with the one the
    // command line selects by that source index.
    for (std::size_t k = 0; k < video.frames.size(); ++k) {
      EXPECT_TRUE(video.frames[k].rgb ==
                  testing::ffmpeg_rgb(path, video.sampled_frame_indices[k], c.filters))
          << "frame " << video.sampled_frame_indices[k];
    }
    // Inspection must report the same size, counts and indices as a full decode with the same
    // settings.
    const VideoInspection inspection = inspect_video(bytes, video_limits(), 2.0, 2, 8);
    EXPECT_EQ(inspection.width, video.width);
    EXPECT_EQ(inspection.height, video.height);
    EXPECT_EQ(inspection.source_frame_count, video.source_frame_count);
    EXPECT_EQ(inspection.sampled_frame_count, 4);
    EXPECT_EQ(inspection.sampled_frame_indices, video.sampled_frame_indices);
  }
}

TEST_F(VideoDecodeTest, AlphaIsCompositedOverWhite) {
  const DecodedVideo video = decode_video(testing::read_file(*dir_ / "alpha.mov"), video_limits(), 1.0, 1, 1);
  ASSERT_EQ(video.frames.size(), 1u);
  const auto& rgb = video.frames[0].rgb;
  // 9 x 3 pixels of 3 bytes each: rows are packed without padding, which the indexing below relies
  // on.
  ASSERT_EQ(rgb.size(), 9u * 3 * 3);
  const std::uint8_t transparent[] = {255, 255, 255};
  const std::uint8_t opaque[] = {200, 100, 50};
  // Black at alpha 128 over white leaves 255 - 128 = 127 in each channel.
  const std::uint8_t half_black[] = {127, 127, 127};
  for (int x = 0; x < 9; ++x) {
    // The fixture has three bands of three columns: fully transparent, opaque, and
    // half-transparent black.
    const std::uint8_t* expected = x < 3 ? transparent : x < 6 ? opaque : half_black;
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(rgb[x * 3 + ch], expected[ch]) << x;
  }
}

TEST_F(VideoDecodeTest, LimitsComeBeforeTheConfigurationAndBeforeDecoding) {
  const std::string mp4 = (*dir_ / "v.mp4").string();
  struct Case {
    const char* name;
    DecodeLimits limits;
    int min_frames;
    std::int32_t kind;
    const char* message;
  };
  std::vector<Case> cases;
  // Every case starts from fresh roomy limits and tightens at most one, so no other limit can
  // cause the failure.
  auto add = [&](const char* name, auto edit, int min_frames, std::int32_t kind, const char* message) {
    DecodeLimits limits = video_limits();
    edit(limits);
    cases.push_back({name, limits, min_frames, kind, message});
  };
  // A minimum of 0 is itself an invalid configuration, so getting the limit's message shows that
  // the limit is checked first. The "configuration" case below uses the same minimum with roomy
  // limits and does reach the configuration error.
  add("duration", [](DecodeLimits& l) { l.max_duration_seconds = 1.5; }, 0, Error::kLimit,
      "video duration exceeds processor limit");
  add("frames", [](DecodeLimits& l) { l.max_source_frames = 19; }, 0, Error::kLimit,
      "video source frame count exceeds processor limit");
  // Four sampled frames of 32 x 24 make 3072 source pixels, and the limit is one less. The minimum
  // has to be valid here, because this total depends on the sampled count.
  add("sampled pixels", [](DecodeLimits& l) { l.max_sampled_source_pixels = 32 * 24 * 4 - 1; }, 2,
      Error::kLimit, "sampled source video pixels exceed processor limit");
  add("frame pixels", [](DecodeLimits& l) { l.max_pixels = 32 * 24 - 1; }, 2, Error::kLimit,
      "decoded media pixels exceed processor limit");
  add("configuration", [](DecodeLimits&) {}, 0, -2, "invalid video sampling configuration");
  for (const Case& c : cases) {
    std::int32_t kind = -1;
    EXPECT_EQ(failure(mp4, c.limits, 2.0, c.min_frames, 8, &kind), c.message) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  // Each limit equals what the clip needs: reaching a limit is allowed, only going past it fails.
  DecodeLimits exact = video_limits();
  exact.max_sampled_source_pixels = 32 * 24 * 4;
  exact.max_pixels = 32 * 24;
  exact.max_source_frames = 20;
  exact.max_duration_seconds = 2.0;
  EXPECT_EQ(decode_video(testing::read_file(mp4), exact, 2.0, 2, 8).frames.size(), 4u);
}

TEST_F(VideoDecodeTest, AVideoEndingEarlyKeepsItsPlanButNeedsTheMinimum) {
  const auto bytes = testing::read_file(*dir_ / "long.mkv");
  const DecodedVideo video = decode_video(bytes, video_limits(), 2.0, 2, 8);
  // The count comes from the claimed 4 s at 10 frames per second, not from the 20 frames present.
  EXPECT_EQ(video.source_frame_count, 40);
  EXPECT_EQ(video.sampled_frame_indices, (std::vector<std::int32_t>{0, 6, 11, 17, 22, 28, 33, 39}));
  // Of the planned indices only 0, 6, 11 and 17 lie below 20, so four of the eight frames are
  // delivered while the plan stays whole.
  ASSERT_EQ(video.frames.size(), 4u);
  // It carries the "rotate" tag of tag.mkv too.
  EXPECT_TRUE(video.frames[3].rgb == testing::ffmpeg_rgb(*dir_ / "long.mkv", 17, "transpose=1"));
  // Inspection also counts the frames that can really be had, not the eight planned.
  EXPECT_EQ(inspect_video(bytes, video_limits(), 2.0, 2, 8).sampled_frame_count, 4);
  std::int32_t kind = -1;
  // The same four frames fall short once the minimum is 8, and that is reported as a decoding
  // error, not as an exceeded limit.
  EXPECT_EQ(failure((*dir_ / "long.mkv").string(), video_limits(), 2.0, 8, 8, &kind),
            "video decoder produced fewer than the minimum sampled frames");
  EXPECT_EQ(kind, Error::kDecode);
}

TEST_F(VideoDecodeTest, CorruptedVideosFailCleanly) {
  // Damaged copies either decode (within their plan) or fail with the
  // decoder's own exceptions; nothing else escapes and nothing crashes.
  std::uint32_t state = 2024;
  // A fixed seed with wrapping 32-bit arithmetic damages the same bytes in every run, so a failing
  // round can be repeated.
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (const char* name : {"v.mp4", "v.webm", "tag.mkv"}) {
    const auto original = testing::read_file(*dir_ / name);
    for (int round = 0; round < 30; ++round) {
      auto bytes = original;
      // The new value is drawn before the position, as C++17 evaluates the right side of an
      // assignment first. It uses the top byte because the low bits of such a generator repeat
      // after short periods.
      for (int k = 0; k < 6; ++k) bytes[next() % bytes.size()] = static_cast<std::uint8_t>(next() >> 24);
      // Every third round also cuts the file short; the + 1 keeps at least one byte.
      if (round % 3 == 0) bytes.resize(next() % bytes.size() + 1);
      try {
        const DecodedVideo video = decode_video(bytes, video_limits(), 2.0, 1, 8);
        EXPECT_LE(video.frames.size(), video.sampled_frame_indices.size());
        inspect_video(bytes, video_limits(), 2.0, 1, 8);
      } catch (const Error&) {
      } catch (const std::invalid_argument&) {
      }
    }
  }
}

TEST_F(VideoDecodeTest, OversizedPicturesAreNeverDecoded) {
  // Whatever the container declares, no frame above the limit reaches the
  // frame loop (each decoded frame would be counted by `check`).
  for (const char* name : {"av1.mkv", "av1-small-header.mkv"}) {
    SCOPED_TRACE(name);
    DecodeLimits limits = video_limits();
    // 262144 pixels lie between the claimed 64 x 64 and the real 2048 x 2048, so the patched copy
    // passes any check of the container's size and must be stopped by the size in its AV1 data.
    limits.max_pixels = 512 * 512;
    int checks = 0;
    limits.check = [&] { ++checks; };
    std::int32_t kind = -1;
    const std::string message = failure((*dir_ / name).string(), limits, 1.0, 1, 1, &kind);
    EXPECT_NE(message, "<decoded>");
    EXPECT_EQ(checks, 1) << message;  // the entry's own call only
    // Only the unpatched file has its exact error fixed; for the patched one the test leaves open
    // which failure is reported.
    if (std::string(name) == "av1.mkv") {
      EXPECT_EQ(message, "decoded media pixels exceed processor limit");
      EXPECT_EQ(kind, Error::kLimit);
    }
  }
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matches the field at the start of the line, colon included. stol skips the blanks before the
    // number and stops at the unit.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  // A missing field or an unreadable status file gives -1.
  return -1;
}

TEST_F(VideoDecodeTest, ManyLargeStreamsDoNotMultiplyTheMemory) {
  const auto bytes = testing::read_file(*dir_ / "streams.mkv");
  // Shows that the file itself is small, so large memory growth can only come from decoding.
  ASSERT_LT(bytes.size(), 4u << 20);
  DecodeLimits limits = video_limits();
  // Exactly one 3000 x 3000 picture, as a single sampled frame, fits both limits.
  limits.max_pixels = 3000 * 3000;
  limits.max_sampled_source_pixels = 3000 * 3000;
  {
    // The block closes the stream, so the reset has reached the kernel before memory is measured.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // peak resident size := current (best effort)
  }
  // Taken after the file has been loaded, so its bytes do not count as growth.
  const long before = status_kib("VmRSS");
  const DecodedVideo video = decode_video(bytes, limits, 1.0, 1, 1);
  const long peak = status_kib("VmHWM");
  ASSERT_EQ(video.frames.size(), 1u);
  EXPECT_EQ(video.width, 3000);
  // One picture is 13.5 MB as decoded and 27 MB as RGB; one per stream
  // would be well over half a gigabyte.
  EXPECT_LT(peak - before, 300 * 1024) << "peak grew by " << (peak - before) << " KiB";
}

TEST_F(VideoDecodeTest, CountingPassStopsAtTheFrameLimit) {
  const auto bytes = testing::read_file(*dir_ / "v.webm");
  EXPECT_EQ(count_video_frames(bytes, video_limits()), testing::ffprobe_frame_count(*dir_ / "v.webm"));
  DecodeLimits limits = video_limits();
  limits.max_source_frames = 5;
  int frames_seen = 0;
  limits.check = [&] { ++frames_seen; };
  try {
    count_video_frames(bytes, limits);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, Error::kLimit);
    EXPECT_STREQ(e.what(), "video source frame count exceeds processor limit");
  }
  // Six calls for a limit of five: the pass ends as soon as the limit is passed instead of running
  // through all 20 frames.
  EXPECT_EQ(frames_seen, 6);
}

}  // namespace video_decode_test
}  // namespace
}  // namespace drelix::media::decode
