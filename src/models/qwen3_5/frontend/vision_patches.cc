/*
 * Resamples 8-bit RGB pictures with precomputed taps per axis and cuts pairs of pictures into BF16
 * patches. resize_rgb_bicubic builds one tap table for each axis, runs a horizontal pass into a
 * temporary byte buffer and a vertical pass out of it, and replaces the picture's fields only at
 * the end. write_pair_grid walks a pair in windows of four patches and calls write_patch, which
 * turns bytes into BF16 by table lookup. The caller's cursor carries the write position from patch
 * to patch. The grid size comes from the first picture's dimensions, so pictures must have their
 * final size by then.
 */
#include "models/qwen3_5/frontend/vision_patches.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace drelix::models::qwen3_5::frontend {

namespace {

constexpr const char* kPhase = "preparation";

// Expects x >= 0; the caller passes a fabs. The two pieces meet at x = 1, where both give 0.
// Between 1 and 2 the value is negative, for example -0.0625 at 1.5 against 0.5625 at 0.5, so a
// weighted sum of bytes can leave 0..255.
double cubic_kernel(double x) {
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// Round half to even (the default rounding mode), clamp to a byte.
std::uint8_t to_byte(float v) {
  const float r = std::nearbyint(v);
  // Written as a negated comparison so that NaN also becomes 0. Both bounds are tested before the
  // cast, because converting an out-of-range float to an integer is undefined.
  if (!(r > 0.0f)) return 0;
  if (r >= 255.0f) return 255;
  return static_cast<std::uint8_t>(r);
}

// One single-precision multiply and one add per tap, in tap order. The build
// compiles ISO C++ (no GNU extensions), where GCC does not contract them into
// fused multiply-adds.
float accumulate_taps(const float* weights, std::int32_t count, const std::uint8_t* first,
                      std::int64_t stride) {
  float sum = 0.0f;
  for (std::int32_t j = 0; j < count; ++j) {
    const float product = weights[j] * static_cast<float>(first[j * stride]);
    sum = sum + product;
  }
  return sum;
}

std::uint16_t round_bf16(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  // Rounds to nearest, ties to even, through the carry into the upper half. A low half of 0x8000
  // is a tie: adding 0x7FFF gives 0xFFFF and no carry when the kept bit is 0, but 0x10000 and a
  // carry when it is 1. A carry out of the mantissa moves into the exponent, which is the correct
  // next value.
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>(bits >> 16);
}

struct NormalisationTable {
  std::uint16_t values[256];
  NormalisationTable() {
    // The end points are exact: byte 0 gives -1.0 (0xBF80) and byte 255 gives 1.0 (0x3F80).
    for (int v = 0; v < 256; ++v) values[v] = round_bf16((static_cast<float>(v) / 127.5f) - 1.0f);
  }
};

}  // namespace

BicubicWeights make_bicubic_weights(std::int32_t in_size, std::int32_t out_size) {
  if (in_size < 1 || out_size < 1) throw std::invalid_argument("bicubic resize sizes must be positive");
  const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  // Half-width of the kernel in input samples. Going from 100 to 50 gives scale 2, support 4 and
  // inverse 0.5, so an inner output reads 8 taps; when enlarging, the width stays at 2 on each
  // side.
  const double support = 2.0 * std::max(scale, 1.0);
  const double inverse = scale >= 1.0 ? 1.0 / scale : 1.0;
  BicubicWeights table;
  table.starts.reserve(static_cast<std::size_t>(out_size));
  table.offsets.reserve(static_cast<std::size_t>(out_size) + 1);
  for (std::int32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    // The window is clipped to the input. With 100 to 50, output 10 has center 21 and reads
    // samples 17 to 24, while output 0 has center 1 and keeps only samples 0 to 4. The division by
    // the sum below makes up for the lost taps.
    const std::int32_t lo = std::max(0, static_cast<std::int32_t>(center - support + 0.5));
    const std::int32_t hi = std::min(in_size, static_cast<std::int32_t>(center + support + 0.5));
    const std::int32_t count = hi - lo;
    table.starts.push_back(lo);
    const std::size_t first = table.weights.size();
    table.offsets.push_back(static_cast<std::int32_t>(first));
    if (count < 1) throw std::runtime_error("bicubic resize produced zero weights");
    double sum = 0.0;
    for (std::int32_t j = 0; j < count; ++j) {
      const double x = std::fabs((lo + j - center + 0.5) * inverse);
      const double k = cubic_kernel(x);
      table.weights.push_back(static_cast<float>(k));
      sum += k;
    }
    if (sum == 0.0) throw std::runtime_error("bicubic resize produced zero weights");
    for (std::size_t j = first; j < table.weights.size(); ++j) {
      // The weight already rounded to float is widened, divided by the unrounded double sum and
      // rounded again. Changing this order can change the last bit of a weight and so a resampled
      // byte.
      table.weights[j] = static_cast<float>(static_cast<double>(table.weights[j]) / sum);
    }
  }
  // Closing entry, so that offsets[i + 1] is valid for the last output too.
  table.offsets.push_back(static_cast<std::int32_t>(table.weights.size()));
  return table;
}

void resize_rgb_bicubic(media::decode::DecodedImage& picture, const ResizedSize& target,
                        const PreparationControl& control) {
  if (picture.width == target.width && picture.height == target.height) return;
  const BicubicWeights horizontal = make_bicubic_weights(picture.width, target.width);
  const BicubicWeights vertical = make_bicubic_weights(picture.height, target.height);
  const std::int64_t in_w = picture.width;
  const std::int64_t in_h = picture.height;
  const std::int64_t out_w = target.width;
  const std::int64_t out_h = target.height;
  // The passes below index the pixels through raw pointers, so a short buffer would be read past
  // its end. Sizes below 1 have already been refused while the weights were built.
  if (static_cast<std::uint64_t>(picture.rgb.size()) != static_cast<std::uint64_t>(in_w * in_h * 3)) {
    throw std::invalid_argument("bicubic resize: picture size does not match its pixel data");
  }

  // Target width but still source height, since the vertical taps need input rows.
  std::vector<std::uint8_t> middle(static_cast<std::size_t>(out_w * in_h * 3), 0);
  for (std::int64_t r = 0; r < in_h; ++r) {
    if (r % 16 == 0) control.check(kPhase);
    const std::uint8_t* src = picture.rgb.data() + r * in_w * 3;
    std::uint8_t* dst = middle.data() + r * out_w * 3;
    for (std::int64_t x = 0; x < out_w; ++x) {
      const std::int32_t begin = horizontal.offsets[x];
      const std::int32_t count = horizontal.offsets[x + 1] - begin;
      const std::uint8_t* taps = src + static_cast<std::int64_t>(horizontal.starts[x]) * 3;
      for (int c = 0; c < 3; ++c) {
        dst[x * 3 + c] = to_byte(accumulate_taps(horizontal.weights.data() + begin, count, taps + c, 3));
      }
    }
  }

  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_w * out_h * 3), 0);
  const std::int64_t stride = out_w * 3;
  for (std::int64_t r = 0; r < out_h; ++r) {
    if (r % 16 == 0) control.check(kPhase);
    const std::int32_t begin = vertical.offsets[r];
    const std::int32_t count = vertical.offsets[r + 1] - begin;
    const std::uint8_t* column0 = middle.data() + static_cast<std::int64_t>(vertical.starts[r]) * stride;
    std::uint8_t* dst = out.data() + r * stride;
    for (std::int64_t i = 0; i < stride; ++i) {
      // Treats each byte column of the row, channels included, as its own signal; a step of one
      // stride moves the tap one row down.
      dst[i] = to_byte(accumulate_taps(vertical.weights.data() + begin, count, column0 + i, stride));
    }
  }
  // The picture is modified only from here on, after the last control check that could throw.
  picture.width = target.width;
  picture.height = target.height;
  picture.rgb = std::move(out);
}

const std::uint16_t* vision_normalisation_table() {
  static const NormalisationTable table;
  return table.values;
}

void write_patch(const media::decode::DecodedImage& first, const media::decode::DecodedImage& second,
                 std::int32_t patch_row, std::int32_t patch_col, std::span<std::uint16_t> dest,
                 std::uint64_t& cursor) {
  const std::uint64_t capacity = dest.size();
  // The first test keeps the unsigned subtraction in the second from wrapping when the cursor is
  // already past the end.
  if (cursor > capacity || capacity - cursor < kVisionPatchElements) {
    throw std::logic_error("Vision patch writer exceeded its allocation");
  }
  const std::uint16_t* table = vision_normalisation_table();
  const media::decode::DecodedImage* pair[2] = {&first, &second};
  std::uint16_t* out = dest.data() + cursor;
  for (int c = 0; c < 3; ++c) {
    for (int f = 0; f < 2; ++f) {
      const media::decode::DecodedImage& picture = *pair[f];
      const std::int64_t row_bytes = static_cast<std::int64_t>(picture.width) * 3;
      for (int y = 0; y < kVisionPatchSize; ++y) {
        const std::int64_t source_row = static_cast<std::int64_t>(kVisionPatchSize) * patch_row + y;
        // Patch (1, 2) with size 16 starts at source row 16, byte 96 of that row. Nothing here
        // checks the position against the picture's bounds.
        const std::uint8_t* src = picture.rgb.data() + source_row * row_bytes +
                                  static_cast<std::int64_t>(kVisionPatchSize) * patch_col * 3;
        std::uint16_t* row_out = out + ((c * 2 + f) * kVisionPatchSize + y) * kVisionPatchSize;
        for (int x = 0; x < kVisionPatchSize; ++x) row_out[x] = table[src[x * 3 + c]];
      }
    }
  }
  cursor += kVisionPatchElements;
}

void write_pair_grid(const media::decode::DecodedImage& first, const media::decode::DecodedImage& second,
                     std::span<std::uint16_t> dest, std::uint64_t& cursor,
                     const PreparationControl& control) {
  // Integer division: rows and columns that do not fill a whole window are not written. A grid of
  // 2 by 3 windows writes 24 patches, so dest needs 36,864 free elements.
  const std::int32_t merged_rows = first.height / kVisionResizeFactor;
  const std::int32_t merged_cols = first.width / kVisionResizeFactor;
  for (std::int32_t i = 0; i < merged_rows; ++i) {
    control.check(kPhase);
    for (std::int32_t k = 0; k < merged_cols; ++k) {
      write_patch(first, second, 2 * i, 2 * k, dest, cursor);
      write_patch(first, second, 2 * i, 2 * k + 1, dest, cursor);
      write_patch(first, second, 2 * i + 1, 2 * k, dest, cursor);
      write_patch(first, second, 2 * i + 1, 2 * k + 1, dest, cursor);
    }
  }
}

}  // namespace drelix::models::qwen3_5::frontend
