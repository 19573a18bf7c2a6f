/*
 * Tests the vision preprocessing steps: the byte-to-bf16 normalisation table, bicubic weights and
 * resizing, and the writing of pixels into patches. Resized pictures are compared with the output
 * of a Python script, exchanged as raw files through a temporary directory. The patch tests use
 * pictures whose bytes encode position, then look up the expected bf16 value in the same table, so
 * a misplaced element shows up as a wrong value. Cancellation and capacity failures must leave the
 * caller's data as it was.
 */
#include "models/qwen3_5/frontend/vision_patches.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "runtime/engine/public/request_error.h"
#include "support/kept_process.h"
#include "test_paths.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

using media::decode::DecodedImage;

// Fills the picture from a linear congruential generator, so one seed gives the same bytes on
// every run. The top byte is taken because the low bits of such a generator repeat after short
// periods.
DecodedImage random_picture(std::int32_t h, std::int32_t w, std::uint32_t seed) {
  DecodedImage p;
  p.height = h;
  p.width = w;
  p.rgb.resize(static_cast<std::size_t>(h) * w * 3);
  std::uint32_t s = seed;
  for (auto& b : p.rgb) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return p;
}

// Reports cancellation from the first poll, so code that polls even once must stop.
PreparationControl cancelled_control() {
  PreparationControl c;
  c.is_cancelled = [] { return true; };
  return c;
}

// The literals pin rounding to nearest. Entry 254 is 254 / 127.5 - 1, about 0x3F7DFDFE as fp32,
// which rounds to 0x3F7E; dropping the low half would give 0x3F7D.
TEST(Normalisation, TableEntries) {
  const std::uint16_t* t = vision_normalisation_table();
  EXPECT_EQ(t[0], 0xBF80);
  EXPECT_EQ(t[1], 0xBF7E);
  EXPECT_EQ(t[127], 0xBB81);
  EXPECT_EQ(t[128], 0x3B81);
  EXPECT_EQ(t[254], 0x3F7E);
  EXPECT_EQ(t[255], 0x3F80);
  // Independent of the table's own rounding: the shared codec on the same value.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(t[v], float_to_bf16((static_cast<float>(v) / 127.5f) - 1.0f)) << v;
}

TEST(BicubicWeights, TapsAndNormalisation) {
  struct Case {
    // An interior_taps of 0 skips the tap count checks for sizes too small to have a typical
    // middle row.
    std::int32_t in, out, interior_taps;
  };
  for (const Case c : {Case{64, 32, 8}, Case{32, 64, 4}, Case{7, 3, 0}, Case{1, 5, 0}}) {
    const BicubicWeights w = make_bicubic_weights(c.in, c.out);
    ASSERT_EQ(w.starts.size(), static_cast<std::size_t>(c.out));
    // Row i owns weights[offsets[i]] up to, but not including, weights[offsets[i + 1]], hence one
    // more offset than rows. Its first weight applies to source sample starts[i].
    ASSERT_EQ(w.offsets.size(), static_cast<std::size_t>(c.out) + 1);
    EXPECT_EQ(w.offsets.back(), static_cast<std::int32_t>(w.weights.size()));
    for (std::int32_t i = 0; i < c.out; ++i) {
      const std::int32_t count = w.offsets[i + 1] - w.offsets[i];
      ASSERT_GE(count, 1);
      EXPECT_GE(w.starts[i], 0);
      EXPECT_LE(w.starts[i] + count, c.in);
      double sum = 0;
      for (std::int32_t j = w.offsets[i]; j < w.offsets[i + 1]; ++j) sum += w.weights[j];
      // Weights summing to one keep a constant colour constant, which the flat picture in the
      // resize test relies on.
      EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    if (c.interior_taps > 0) {
      EXPECT_EQ(w.offsets[c.out / 2 + 1] - w.offsets[c.out / 2], c.interior_taps) << c.in << "->" << c.out;
      EXPECT_LT(w.offsets[1] - w.offsets[0], c.interior_taps);  // lo raised to 0 at the border
    }
  }
  EXPECT_THROW(make_bicubic_weights(0, 4), std::invalid_argument);
}

class BicubicReference : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("drelix_vision_bicubic_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::uint8_t> reference(const DecodedImage& in, std::int32_t out_h, std::int32_t out_w) {
    const auto input = dir_ / "in.raw";
    const auto output = dir_ / "out.raw";
    {
      // The inner scope closes the stream, so all bytes are flushed before the script reads the
      // file.
      std::ofstream f(input, std::ios::binary);
      f.write(reinterpret_cast<const char*>(in.rgb.data()), static_cast<std::streamsize>(in.rgb.size()));
    }
    const drelix::testing::ScriptRun run = drelix::testing::run_kept_script(
        std::string(DRELIX_SOURCE_DIR) + "/tests/models/qwen3_5/frontend/vision/bicubic_reference.py",
        {std::to_string(in.height), std::to_string(in.width), std::to_string(out_h), std::to_string(out_w),
         input.string(), output.string()});
    // A fatal ASSERT cannot be used in a function that returns a value. After a failure the code
    // reads on, and an output that cannot be opened yields an empty vector, which the caller's
    // size check stops.
    EXPECT_EQ(run.status, 0) << run.output;
    std::ifstream f(output, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
};

TEST_F(BicubicReference, MatchesFloat64Resampling) {
  struct Case {
    std::int32_t in_h, in_w, out_h, out_w;
  };
  const PreparationControl control;
  // The sizes cover shrinking both axes, growing both, one of each, and a height that stays at 33
  // while only the width changes.
  for (const Case c : {Case{64, 48, 32, 24}, Case{20, 30, 64, 96}, Case{100, 37, 64, 160},
                       Case{77, 53, 32, 96}, Case{33, 200, 33, 64}}) {
    const DecodedImage source =
        random_picture(c.in_h, c.in_w, static_cast<std::uint32_t>(c.in_h * 1000 + c.in_w));
    // The resize works in place, so the untouched source is kept for the reference run.
    DecodedImage picture = source;
    resize_rgb_bicubic(picture, {c.out_h, c.out_w}, control);
    ASSERT_EQ(picture.height, c.out_h);
    ASSERT_EQ(picture.width, c.out_w);
    const std::vector<std::uint8_t> expected = reference(source, c.out_h, c.out_w);
    ASSERT_EQ(expected.size(), picture.rgb.size());
    // Single-precision accumulation may land on the other side of a .5 in
    // rare samples; anything beyond one step, or frequent, is a real fault.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const int d = std::abs(static_cast<int>(expected[i]) - static_cast<int>(picture.rgb[i]));
      ASSERT_LE(d, 1) << "sample " << i << " of " << c.in_h << "x" << c.in_w;
      differing += d != 0;
    }
    // Allows one differing sample per thousand. The 32 x 24 output has 2304 samples, so two may
    // differ (2000 <= 2304) but three may not.
    EXPECT_LE(differing * 1000, expected.size()) << c.in_h << "x" << c.in_w;
  }
}

TEST(BicubicResize, IdentityConstantAndCancellation) {
  DecodedImage same = random_picture(32, 64, 7);
  const std::vector<std::uint8_t> before = same.rgb;
  resize_rgb_bicubic(same, {32, 64}, cancelled_control());  // same size: no check at all
  EXPECT_EQ(same.rgb, before);

  DecodedImage flat;
  flat.height = 45;
  flat.width = 71;
  // Three different channel values also reveal channels being mixed. The resize grows the height
  // from 45 to 96 and shrinks the width from 71 to 32.
  for (int i = 0; i < 45 * 71; ++i) flat.rgb.insert(flat.rgb.end(), {200, 3, 128});
  resize_rgb_bicubic(flat, {96, 32}, PreparationControl{});
  for (std::size_t i = 0; i < flat.rgb.size(); i += 3) {
    ASSERT_EQ(flat.rgb[i], 200);
    ASSERT_EQ(flat.rgb[i + 1], 3);
    ASSERT_EQ(flat.rgb[i + 2], 128);
  }

  DecodedImage p = random_picture(40, 40, 9);
  const std::vector<std::uint8_t> original = p.rgb;
  try {
    resize_rgb_bicubic(p, {64, 64}, cancelled_control());
    FAIL() << "no cancellation";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::Cancelled);
    EXPECT_STREQ(e.what(), "inference request was cancelled during preparation");
  }
  // A cancelled resize must not leave a half-converted picture: the old width and bytes are both
  // still there.
  EXPECT_EQ(p.width, 40);
  EXPECT_EQ(p.rgb, original);
}

// Pixel (x, y) of picture f holds channel values that encode its position.
DecodedImage coded_picture(std::int32_t h, std::int32_t w, int f) {
  // At 64 x 64 no code wraps: the largest are 63 * 3 + 1 = 190 and 63 + 63 + 100 = 226, so
  // different positions along an axis keep different bytes.
  DecodedImage p;
  p.height = h;
  p.width = w;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      p.rgb.push_back(static_cast<std::uint8_t>(x * 3 + f));
      p.rgb.push_back(static_cast<std::uint8_t>(y * 3 + f));
      p.rgb.push_back(static_cast<std::uint8_t>(x + y + 100 * f));
    }
  }
  return p;
}

TEST(PatchWriter, ElementLayout) {
  const DecodedImage a = coded_picture(64, 64, 0);
  const DecodedImage b = coded_picture(64, 64, 1);
  const std::uint16_t* t = vision_normalisation_table();
  std::vector<std::uint16_t> dest(2 * kVisionPatchElements, 0);
  // Starting one patch in shows that the write begins at the cursor; the first half must stay
  // zero.
  std::uint64_t cursor = kVisionPatchElements;
  write_patch(a, b, 1, 2, dest, cursor);
  EXPECT_EQ(cursor, 2 * kVisionPatchElements);
  const DecodedImage* pair[2] = {&a, &b};
  for (int c = 0; c < 3; ++c) {
    for (int f = 0; f < 2; ++f) {
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          // Patch row 1, column 2 starts at pixel y = 16, x = 32. Elements run by channel, frame,
          // y, then x: channel 1 of frame 0 starts at offset (1 * 2 + 0) * 256 = 512 and there
          // holds the table entry for 16 * 3 = 48.
          const std::size_t px = (static_cast<std::size_t>(16 + y) * 64 + 32 + x) * 3 + c;
          ASSERT_EQ(dest[kVisionPatchElements + ((c * 2 + f) * 16 + y) * 16 + x], t[pair[f]->rgb[px]])
              << c << f << y << x;
        }
      }
    }
  }
  for (std::size_t i = 0; i < kVisionPatchElements; ++i) ASSERT_EQ(dest[i], 0);
}

TEST(PatchWriter, CapacityAndMergeOrder) {
  const DecodedImage white{32, 32, std::vector<std::uint8_t>(32 * 32 * 3, 255)};
  std::vector<std::uint16_t> exact(kVisionPatchElements + 10, 0);
  std::uint64_t cursor = 10;
  write_patch(white, white, 0, 0, exact, cursor);
  EXPECT_EQ(cursor, exact.size());
  for (std::size_t i = 10; i < exact.size(); ++i) ASSERT_EQ(exact[i], 0x3F80);

  // One element too few must be refused before anything is written, so both the cursor and the
  // filler 7 survive.
  std::vector<std::uint16_t> short_dest(kVisionPatchElements - 1, 7);
  cursor = 0;
  EXPECT_THROW(write_patch(white, white, 0, 0, short_dest, cursor), std::logic_error);
  EXPECT_EQ(cursor, 0u);
  for (const std::uint16_t v : short_dest) ASSERT_EQ(v, 7);
  // A cursor already past the end is a separate case, since an unsigned size minus cursor would
  // wrap to a huge remaining capacity.
  cursor = exact.size() + 1;
  EXPECT_THROW(write_patch(white, white, 0, 0, exact, cursor), std::logic_error);

  // A 64 x 96 picture is a 4 x 6 patch grid: patches follow merge windows.
  DecodedImage grid{96, 64, {}};
  // The initialiser gives width before height, so this picture has 64 rows of 96 pixels. Its first
  // channel holds ten times the patch row plus the patch column.
  grid.rgb.resize(64 * 96 * 3);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x)
      grid.rgb[(static_cast<std::size_t>(y) * 96 + x) * 3] =
          static_cast<std::uint8_t>((y / 16) * 10 + x / 16);
  std::vector<std::uint16_t> all(24 * kVisionPatchElements);
  cursor = 0;
  write_pair_grid(grid, grid, all, cursor, PreparationControl{});
  EXPECT_EQ(cursor, all.size());
  const std::uint16_t* t = vision_normalisation_table();
  std::vector<int> order;
  for (std::size_t p = 0; p < 24; ++p) {
    // Reverses the table to recover the code from each patch's first element, which is channel 0
    // of the top left pixel.
    for (int v = 0; v < 256; ++v) {
      if (t[v] == all[p * kVisionPatchElements]) order.push_back(v);
    }
  }
  // Each group of four is a 2 x 2 window: 0, 1, 10, 11 is the top left one, and the next window to
  // the right starts at 2.
  const std::vector<int> expected = {0,  1,  10, 11, 2,  3,  12, 13, 4,  5,  14, 15,
                                     20, 21, 30, 31, 22, 23, 32, 33, 24, 25, 34, 35};
  EXPECT_EQ(order, expected);
  // Frame 0 and frame 1 of an image pair are equal.
  for (std::size_t p = 0; p < 24; ++p) {
    for (int c = 0; c < 3; ++c) {
      // A channel takes 512 elements, 256 for each frame, so the second frame starts 256 after the
      // first.
      const std::uint16_t* base = all.data() + p * kVisionPatchElements + c * 512;
      ASSERT_TRUE(std::equal(base, base + 256, base + 256));
    }
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend
