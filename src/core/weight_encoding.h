#pragma once
// Weight formats and the byte geometry of one encoded weight object: which
// planes (codes, extra high bits, scales, NVFP4 divisor) an object of a given
// format, layout and logical shape has, where each starts and how large it is.
// The artifact reader checks every tensor object against this geometry, the
// weight upload sizes placements by it and the native operand builders
// (weight_view.h) address planes through it. Pure functions; no state.

#include <cstdint>
#include <span>
#include <vector>

namespace drelix {

enum class QType : std::uint16_t {
  Q4_G64_FP16 = 0,
  Q5_G64_FP16 = 1,
  Q6_G64_FP16 = 2,
  Q8_G32_FP16 = 3,
  BF16 = 4,
  FP32 = 5,
  INT32 = 6,
  NVFP4 = 7,
  FP8 = 8,
};

enum class WeightLayout : std::uint16_t {
  RowSplit = 0,
  Direct = 1,
  BlockScale = 2,
  RowScale = 3,
};

inline constexpr std::uint64_t kWeightAlignment = 256;
inline constexpr std::size_t kMaxWeightRank = 16;

// Geometry of one encoded object. Shapes of matrices are [N, K] (rows,
// columns; K contiguous). Fields a layout does not use stay 0 (alignment
// excepted). Every plane starts 256-byte aligned relative to the object; the
// object's end is not rounded.
struct WeightEncoding {
  QType qtype = QType::Q4_G64_FP16;
  WeightLayout layout = WeightLayout::RowSplit;
  std::vector<std::uint64_t> shape;
  std::uint64_t elements = 0;
  std::uint64_t encoded_bytes = 0;
  std::uint64_t alignment = kWeightAlignment;
  std::uint64_t padded_k = 0;
  std::uint64_t group = 0;
  std::uint64_t low_row_bytes = 0;
  std::uint64_t high_row_bytes = 0;
  std::uint64_t scale_row_bytes = 0;
  std::uint64_t low_bytes = 0;
  std::uint64_t high_offset = 0;
  std::uint64_t high_bytes = 0;
  std::uint64_t scale_offset = 0;
  std::uint64_t scale_bytes = 0;
  std::uint64_t divisor_offset = 0;

  WeightEncoding() = default;
  // Computes the geometry. Throws std::invalid_argument for an inadmissible
  // format, layout or shape and std::overflow_error on u64 overflow.
  WeightEncoding(QType qtype, WeightLayout layout, std::span<const std::uint64_t> shape);

  bool operator==(const WeightEncoding&) const = default;
};

// Product of the extents (1 for an empty shape); refuses rank > 16, zero
// extents and overflow.
std::uint64_t weight_element_count(std::span<const std::uint64_t> shape);

// Bytes per element of a directly stored format: BF16 2, FP32 4, INT32 4.
std::uint64_t direct_weight_element_size(QType qtype);

}  // namespace drelix
