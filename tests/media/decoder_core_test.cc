/*
 * Tests the decoder's small helpers directly, without opening any media. They cover reading and
 * seeking in a byte buffer, reducing a rotation tag or display matrix to a quarter turn, mapping
 * that angle to an EXIF orientation, and moving pixels for one orientation. The reader keeps its
 * position between calls, so the steps of its test depend on their order.
 */
#include "media/decoder_core.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#include <array>
#include <cmath>
#include <cstdio>

namespace drelix::media::decode {
namespace {

TEST(DecoderCore, MemoryReaderReadsAndSeeksWithinTheBytes) {
  const std::uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  MemoryReader reader{data, 10, 0};
  std::uint8_t out[8] = {};
  EXPECT_EQ(memory_read(&reader, out, 8), 8);
  // Only bytes 8 and 9 are left, so the read is short. End of file is reported only by the next
  // call, which starts at the end.
  EXPECT_EQ(memory_read(&reader, out, 8), 2);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(memory_read(&reader, out, 8), AVERROR_EOF);
  EXPECT_EQ(memory_seek(&reader, 0, AVSEEK_SIZE), 10);
  EXPECT_EQ(memory_seek(&reader, 10, SEEK_SET), 10);
  // Position 10, just past the last byte, is valid, but 11 is not. A refused seek leaves the
  // position where it was.
  EXPECT_EQ(memory_seek(&reader, 11, SEEK_SET), -22);
  EXPECT_EQ(reader.position, 10);
  // AVSEEK_FORCE is a flag added to the origin and must not hide SEEK_END: 10 - 3 = 7, and the
  // next seek gives 7 + 2 = 9.
  EXPECT_EQ(memory_seek(&reader, -3, SEEK_END | AVSEEK_FORCE), 7);
  EXPECT_EQ(memory_seek(&reader, 2, SEEK_CUR), 9);
  EXPECT_EQ(memory_seek(&reader, -10, SEEK_CUR), -22);
  EXPECT_EQ(memory_seek(&reader, INT64_MIN, SEEK_CUR), -22);
  // Here size plus offset, 10 + INT64_MAX, would overflow a signed 64-bit value, so the seek has
  // to be refused without relying on that sum.
  EXPECT_EQ(memory_seek(&reader, INT64_MAX, SEEK_END), -22);
  EXPECT_EQ(memory_seek(&reader, 0, 7), -22);
  EXPECT_EQ(reader.position, 9);
}

TEST(DecoderCore, RotationFromTagAndDisplayMatrix) {
  // A matrix for which av_display_rotation_get reports `degrees` (this
  // library version's setter and getter disagree in sign, so look for it).
  auto matrix = [](double degrees) {
    std::array<std::int32_t, 9> m{};
    for (const double sign : {1.0, -1.0}) {
      av_display_rotation_set(m.data(), sign * degrees);
      if (std::abs(av_display_rotation_get(m.data()) - degrees) < 1e-6) return m;
    }
    ADD_FAILURE() << "no matrix for " << degrees;
    return m;
  };
  const auto ccw90 = matrix(90);
  const auto cw90 = matrix(-90);
  EXPECT_EQ(rotation_degrees_from(nullptr, nullptr), 0);
  // The matrix angle counts counterclockwise and the result clockwise, so 90 becomes 360 - 90 =
  // 270.
  EXPECT_EQ(rotation_degrees_from(nullptr, ccw90.data()), 270);
  EXPECT_EQ(rotation_degrees_from(nullptr, cw90.data()), 90);
  EXPECT_EQ(rotation_degrees_from("90.4", nullptr), 90);
  EXPECT_EQ(rotation_degrees_from("-90", nullptr), 270);
  // A tag counts only when it is close to a quarter turn: 90.4 and 180.5 are accepted, 45 gives 0.
  EXPECT_EQ(rotation_degrees_from("45", nullptr), 0);
  EXPECT_EQ(rotation_degrees_from("180.5", nullptr), 180);
  EXPECT_EQ(rotation_degrees_from("1e300", nullptr), 0);
  EXPECT_EQ(rotation_degrees_from("nan", nullptr), 0);
  EXPECT_EQ(rotation_degrees_from("abc", nullptr), 0);
  EXPECT_EQ(rotation_degrees_from("180", ccw90.data()), 270);  // the matrix wins
  // An all-zero matrix has no angle. Its presence alone still overrules the tag, so the result is
  // 0 and not 90.
  const std::array<std::int32_t, 9> degenerate{};
  EXPECT_EQ(rotation_degrees_from("90", degenerate.data()), 0);
  EXPECT_EQ(orientation_from_rotation(90), 6);
  EXPECT_EQ(orientation_from_rotation(180), 3);
  EXPECT_EQ(orientation_from_rotation(270), 8);
  EXPECT_EQ(orientation_from_rotation(0), 1);
}

TEST(DecoderCore, OrientationSixMovesTheBottomLeftPixelFirst) {
  // 3 x 2 source, pixel value = its index.
  std::vector<std::uint8_t> rgb;
  for (std::uint8_t i = 0; i < 6; ++i) rgb.insert(rgb.end(), {i, i, i});
  // Orientation 6 is a quarter turn clockwise: the rows 0 1 2 and 3 4 5 become 3 0, 4 1 and 5 2.
  // The expected list holds the whole output in row order.
  const DecodedImage out = orient_rgb(rgb, 3, 2, 6);
  EXPECT_EQ(out.width, 2);
  EXPECT_EQ(out.height, 3);
  const std::vector<std::uint8_t> first_column{3, 0, 4, 1, 5, 2};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out.rgb[i * 3], first_column[i]);
}

}  // namespace
}  // namespace drelix::media::decode
