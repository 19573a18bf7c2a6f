/*
 * Compares in-process decoding with the ffmpeg command line, then checks limits, failures and
 * damaged input. The suite setup creates a few small media files once, and the tests read them
 * back as bytes for decode_image and inspect_image. Reference pixels are produced by ffmpeg during
 * the run, not stored, so both sides see the same file. Tests damage only copies in memory or add
 * new files beside the shared ones, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "media/decode.h"
#include "media_fixtures.h"

namespace drelix::media::decode {
namespace {

using testing::FixtureDir;
using testing::quote;
using testing::run;

// Room for all the fixtures: 64 MiB of input and 16 * 1,048,576 = 16,777,216 pixels. A test that
// wants a refusal lowers one field, so the other limit cannot be the cause.
DecodeLimits image_limits() {
  DecodeLimits limits;
  limits.max_bytes = 64 << 20;
  limits.max_pixels = 16 << 20;
  return limits;
}

// Returns the message of the Error that a decode throws. kind is written only in that case; after
// a successful decode or another exception it keeps its earlier value, which is why callers start
// it at -1. Exceptions of other types pass through to the test.
std::string decode_failure(const testing::Bytes& bytes, const DecodeLimits& limits, std::int32_t* kind) {
  try {
    decode_image(bytes, limits);
  } catch (const Error& e) {
    *kind = e.kind;
    return e.what();
  }
  return "<decoded>";
}

class ImageDecodeTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since starting ffmpeg for each test would repeat
  // the same work.
  static void SetUpTestSuite() {
    dir_ = new FixtureDir();
    const std::string src = "ffmpeg -v error -y -f lavfi -i ";
    const std::string d = "{dir}/";
    // The odd size, 37 x 23, matters for the JPEG: with 4:2:0 chroma one colour sample covers 2 x
    // 2 pixels, so the last column and row have only part of a block.
    const std::string odd = "'testsrc2=s=40x24,format=rgb24,crop=37:23:1:1' -frames:v 1 ";
    testing::make_fixtures(
        *dir_,
        {src + odd + "'" + d + "odd.png'", src + odd + "-pix_fmt yuvj420p -q:v 2 '" + d + "odd.jpg'",
         src + "testsrc2=s=36x24 -frames:v 1 -c:v libwebp -lossless 0 '" + d + "lossy.webp'",
         src + "testsrc2=s=20x14:r=5 -t 1 '" + d + "anim.gif'",
         // Transparent red on the left, opaque blue on the right.
         src + "color=c=black:s=9x7,format=rgba -vf \"geq=r='if(lt(X,4),255,0)':g=0:b='if(lt(X,4),0,255)':"
               "a='if(lt(X,4),0,255)'\" -frames:v 1 '" + d + "alpha.png'",
         src + "testsrc2=s=16x12 -frames:v 1 -q:v 2 '" + d + "base.jpg'",
         "ffmpeg -v error -y -f lavfi -i sine=d=0.2 -c:a aac '" + d + "audio.m4a'"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Static because googletest builds a new fixture object for each test. The suite owns the
  // directory object from setup to teardown.
  static FixtureDir* dir_;
};

FixtureDir* ImageDecodeTest::dir_ = nullptr;

TEST_F(ImageDecodeTest, DecodesLikeTheCommandLine) {
  for (const char* name : {"odd.png", "odd.jpg", "lossy.webp", "anim.gif", "alpha.png"}) {
    SCOPED_TRACE(name);
    const auto bytes = testing::read_file(*dir_ / name);
    const DecodedImage image = decode_image(bytes, image_limits());
    const auto reference = testing::ffmpeg_rgb(*dir_ / name);
    // The sizes must agree before the pixels are worth comparing. The comparison below is wrapped
    // in EXPECT_TRUE so that a mismatch does not print pixel values.
    ASSERT_EQ(static_cast<std::size_t>(image.width) * image.height * 3, reference.size());
    EXPECT_TRUE(image.rgb == reference);
    // The size reported without the pixels has to match the decoded picture.
    const ImageDimensions dims = inspect_image(bytes, image_limits());
    EXPECT_EQ(dims.width, image.width);
    EXPECT_EQ(dims.height, image.height);
  }
}

TEST_F(ImageDecodeTest, AlphaIsDroppedNotComposited) {
  const DecodedImage image = decode_image(testing::read_file(*dir_ / "alpha.png"), image_limits());
  // The indexes below assume a row of 9 pixels: 8 * 3 + 2 = 26 is the blue byte of the last pixel
  // in the first row.
  ASSERT_EQ(image.width, 9);
  EXPECT_EQ(image.rgb[0], 255);  // transparent red stays red
  EXPECT_EQ(image.rgb[1], 0);
  EXPECT_EQ(image.rgb[8 * 3 + 2], 255);
}

TEST_F(ImageDecodeTest, ExifOrientationsInBothByteOrders) {
  // The reference: the stored picture transformed by the command line's own
  // filters (it does not apply EXIF orientation itself).
  const char* filters[] = {"", "", "hflip", "hflip,vflip", "vflip", "transpose=0", "transpose=1",
                           "transpose=3", "transpose=2"};
  // Every file tagged by one exiftool process (one command per file).
  std::string tag = "exiftool";
  for (const char* order : {"II", "MM"}) {
    for (int o = 1; o <= 8; ++o) {
      const auto path = *dir_ / ("o" + std::to_string(o) + order + ".jpg");
      std::filesystem::copy_file(*dir_ / "base.jpg", path, std::filesystem::copy_options::overwrite_existing);
      // Commands after the first are separated by -execute. The first follows the program name
      // directly, which is what the comparison with "exiftool" detects.
      tag += std::string(tag == "exiftool" ? "" : " -execute") + " -ExifByteOrder=" + order +
             " -Orientation=" + std::to_string(o) + " " + quote(path);
    }
  }
  // Options after -common_args apply to each of the joined commands. With -n the orientation is
  // taken as a number instead of a text label, and -overwrite_original keeps no backup files.
  run(tag + " -common_args -q -overwrite_original -n");
  for (int o = 1; o <= 8; ++o) {
    // The orientation is the index into the filter list, so entry 0 is only a filler. Orientation
    // 6, for example, uses transpose=1, a quarter turn clockwise.
    const testing::Bytes reference = testing::ffmpeg_rgb(*dir_ / "base.jpg", 0, filters[o]);
    for (const char* order : {"II", "MM"}) {
      SCOPED_TRACE(std::string(order) + " orientation " + std::to_string(o));
      const auto bytes = testing::read_file(*dir_ / ("o" + std::to_string(o) + order + ".jpg"));
      const DecodedImage image = decode_image(bytes, image_limits());
      // Orientations 5 to 8 exchange the axes, so the stored 16 x 12 picture comes out as 12 x 16.
      // inspect_image must report the size after that exchange too.
      const bool swapped = o >= 5;
      EXPECT_EQ(image.width, swapped ? 12 : 16);
      EXPECT_EQ(image.height, swapped ? 16 : 12);
      EXPECT_TRUE(image.rgb == reference);
      const ImageDimensions dims = inspect_image(bytes, image_limits());
      EXPECT_EQ(dims.width, image.width);
      EXPECT_EQ(dims.height, image.height);
    }
  }
}

TEST_F(ImageDecodeTest, LimitsAndFailures) {
  const auto png = testing::read_file(*dir_ / "odd.png");
  DecodeLimits limits = image_limits();
  // The limit is inclusive: 37 * 23 = 851 pixels pass with a limit of 851 and are refused with
  // 850.
  limits.max_pixels = 37 * 23;
  EXPECT_EQ(decode_image(png, limits).width, 37);
  limits.max_pixels = 37 * 23 - 1;
  std::int32_t kind = -1;
  EXPECT_EQ(decode_failure(png, limits, &kind), "decoded media pixels exceed processor limit");
  EXPECT_EQ(kind, Error::kLimit);
  EXPECT_THROW(inspect_image(png, limits), Error);

  limits = image_limits();
  limits.max_bytes = png.size() - 1;
  EXPECT_EQ(decode_failure(png, limits, &kind), "media bytes exceed byte limit");
  EXPECT_EQ(kind, Error::kLimit);
  // The input is empty as well, so this also shows that a zero limit is rejected first, as a wrong
  // argument. With a usable limit, empty input is a decode error.
  limits.max_bytes = 0;
  EXPECT_THROW(decode_image({}, limits), std::invalid_argument);
  EXPECT_EQ(decode_failure({}, image_limits(), &kind), "media bytes are empty");
  EXPECT_EQ(kind, Error::kDecode);

  // Either stage may reject this filler, depending on what FFmpeg's probing makes of it, so both
  // message beginnings are accepted.
  const testing::Bytes garbage(300, 0x5A);
  const std::string garbage_failure = decode_failure(garbage, image_limits(), &kind);
  EXPECT_TRUE(garbage_failure.starts_with("failed to open media: ") ||
              garbage_failure.starts_with("failed to inspect media: "))
      << garbage_failure;
  EXPECT_EQ(kind, Error::kDecode);
  EXPECT_EQ(decode_failure(testing::read_file(*dir_ / "audio.m4a"), image_limits(), &kind),
            "media has no decodable video stream");

  limits = image_limits();
  int checks = 0;
  // The second call throws, which shows that the callback can end a decode already under way. The
  // count also proves that it is not called again afterwards.
  limits.check = [&] {
    if (++checks == 2) throw std::runtime_error("stop here");
  };
  EXPECT_THROW(decode_image(png, limits), std::runtime_error);
  EXPECT_EQ(checks, 2);  // once at the start, once for the frame
}

TEST_F(ImageDecodeTest, CorruptedInputFailsCleanly) {
  // Damaged copies of real files either decode or fail with the decoder's
  // own exceptions; nothing else escapes and nothing crashes.
  std::uint32_t state = 12345;
  // A linear congruential generator with a fixed seed, so each run makes the same damage and a
  // failure can be repeated. The unsigned arithmetic wraps modulo 2^32 by definition.
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  for (const char* name : {"odd.png", "odd.jpg", "lossy.webp", "anim.gif"}) {
    const auto original = testing::read_file(*dir_ / name);
    for (int round = 0; round < 40; ++round) {
      auto bytes = original;
      // The right side is evaluated first, so the new byte value is drawn before its position. The
      // value uses the top eight bits because the low bits of such a generator repeat quickly.
      for (int k = 0; k < 4; ++k) bytes[next() % bytes.size()] = static_cast<std::uint8_t>(next() >> 24);
      // Every fourth round also shortens the file. The + 1 keeps at least one byte, so the round
      // does not end in the check for empty input.
      if (round % 4 == 0) bytes.resize(next() % bytes.size() + 1);
      try {
        const DecodedImage image = decode_image(bytes, image_limits());
        EXPECT_EQ(image.rgb.size(), static_cast<std::size_t>(image.width) * image.height * 3);
      } catch (const Error&) {
      } catch (const std::runtime_error&) {
      }
    }
  }
}

// Computes the CRC-32 that PNG uses, one bit at a time. The expression 0u - (crc & 1u) is all ones
// when the low bit is set and zero otherwise, so the polynomial is mixed in without a branch. With
// n = 0 the result is ~0xFFFFFFFF = 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST_F(ImageDecodeTest, HugeDeclaredDimensionsAreRefusedBeforeDecoding) {
  auto png = testing::read_file(*dir_ / "odd.png");
  // IHDR: length at 8, type at 12, width at 16, height at 20, CRC at 29.
  ASSERT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  // Width and height are big-endian 32-bit fields. 46000 is 0xB3B0 and fits in the low two bytes,
  // so the upper two are cleared.
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t v = 46000;
    png[16 + 4 * i] = 0;
    png[17 + 4 * i] = 0;
    png[18 + 4 * i] = static_cast<std::uint8_t>(v >> 8);
    png[19 + 4 * i] = static_cast<std::uint8_t>(v);
  }
  // The checksum covers the chunk type and its data, 4 + 13 = 17 bytes, but not the length field.
  // It must be renewed after each edit, or the header could be rejected as damaged and not for its
  // size.
  const std::uint32_t crc = crc32(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  std::int32_t kind = -1;
  // FFmpeg itself calls this size invalid; it must fail before any frame
  // buffer exists.
  const std::string failure = decode_failure(png, image_limits(), &kind);
  EXPECT_NE(failure, "<decoded>");
  EXPECT_EQ(kind, Error::kDecode) << failure;
  // A size FFmpeg would decode, far above the limit, is refused from the
  // header as a limit problem.
  for (int i = 0; i < 2; ++i) {
    // 8000 is 0x1F40, giving the bytes 0x1F and 0x40; the upper bytes are still zero from the
    // first edit. The picture would have 64,000,000 pixels against a limit of 16,777,216.
    png[18 + 4 * i] = 8000 >> 8;
    png[19 + 4 * i] = 8000 & 0xFF;
  }
  const std::uint32_t crc2 = crc32(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc2 >> (24 - 8 * i));
  EXPECT_EQ(decode_failure(png, image_limits(), &kind), "decoded media pixels exceed processor limit");
  EXPECT_EQ(kind, Error::kLimit);
}

// These inputs are text formats that tell a demuxer to open something else. Two of them name a
// real picture, so following the reference could produce a decoded image, and kind would then stay
// at -1 instead of becoming kDecode.
TEST_F(ImageDecodeTest, PlaylistsAndConcatScriptsDoNotOpenAnything) {
  const std::string target = (*dir_ / "odd.png").string();
  const std::string sentinel = (*dir_ / "never-created").string();
  const std::vector<std::string> scripts = {
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + target + "\n#EXT-X-ENDLIST\n",
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:9/x.ts\n#EXT-X-ENDLIST\n",
      "ffconcat version 1.0\nfile '" + target + "'\n",
      "ffconcat version 1.0\nfile 'file:" + sentinel + "'\n",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    const testing::Bytes bytes(script.begin(), script.end());
    std::int32_t kind = -1;
    const std::string failure = decode_failure(bytes, image_limits(), &kind);
    EXPECT_EQ(kind, Error::kDecode) << failure;
  }
  EXPECT_FALSE(std::filesystem::exists(sentinel));
}

}  // namespace
}  // namespace drelix::media::decode
