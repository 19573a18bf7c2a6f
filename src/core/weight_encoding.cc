/*
 * Computes where each plane of an encoded weight starts and how many bytes it takes. The
 * WeightEncoding constructor counts the elements, then finishes a Direct object itself or hands a
 * matrix to the fill function of its layout. Those functions place the planes front to back, codes
 * first, so each offset follows from the end of the plane before it. Sizes that could exceed 64
 * bits go through mul and add, which throw instead of wrapping.
 */
#include "core/weight_encoding.h"

#include <limits>
#include <stdexcept>

namespace drelix {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) {
    throw std::overflow_error("weight geometry multiplication overflows u64");
  }
  return a * b;
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  if (b > kU64Max - a) throw std::overflow_error("weight geometry addition overflows u64");
  return a + b;
}

// Smallest multiple of m (m > 0, not necessarily a power of two) >= x.
std::uint64_t align(std::uint64_t x, std::uint64_t m) {
  const std::uint64_t rest = x % m;
  return rest == 0 ? x : add(x, m - rest);
}

void fill_row_split(WeightEncoding& e, std::uint64_t n, std::uint64_t k) {
  std::uint64_t high_per_group = 0;
  switch (e.qtype) {
    case QType::Q4_G64_FP16: e.group = 64; break;
    case QType::Q5_G64_FP16: e.group = 64; high_per_group = 8; break;
    case QType::Q6_G64_FP16: e.group = 64; high_per_group = 16; break;
    case QType::Q8_G32_FP16: e.group = 32; break;
    default: throw std::invalid_argument("RowSplit requires a grouped integer format");
  }
  // Q5 of shape [10, 100] pads to 128, two groups per row, so low rows take 64 bytes, high rows 16
  // and scale rows 4. That gives 640 low bytes, high bits at 768, scales at 1024 and 1064 bytes in
  // all.
  e.padded_k = align(k, 128);
  const std::uint64_t groups = e.padded_k / e.group;
  // 32 bytes hold 64 codes of 4 bits or, for Q8, 32 codes of 8 bits. Q5 and Q6 keep their one or
  // two further bits per code in the high plane.
  e.low_row_bytes = mul(32, groups);
  e.high_row_bytes = mul(high_per_group, groups);
  e.scale_row_bytes = mul(2, groups);
  e.low_bytes = mul(n, e.low_row_bytes);
  e.high_offset = align(e.low_bytes, kWeightAlignment);
  e.high_bytes = mul(n, e.high_row_bytes);
  // Without high bits this equals high_offset.
  e.scale_offset = add(e.high_offset, align(e.high_bytes, kWeightAlignment));
  e.scale_bytes = mul(n, e.scale_row_bytes);
  e.encoded_bytes = add(e.scale_offset, e.scale_bytes);
}

void fill_row_scale(WeightEncoding& e, std::uint64_t n, std::uint64_t k) {
  if (e.qtype != QType::FP8) throw std::invalid_argument("RowScale requires row-scaled FP8");
  e.padded_k = k;
  e.group = k;
  e.low_row_bytes = k;
  e.scale_row_bytes = 2;
  e.low_bytes = e.elements;
  e.scale_offset = align(e.elements, kWeightAlignment);
  e.scale_bytes = mul(2, n);
  e.encoded_bytes = add(e.scale_offset, e.scale_bytes);
}

void fill_block_scale(WeightEncoding& e, std::uint64_t n, std::uint64_t k) {
  if (e.qtype != QType::NVFP4 || n % 128 != 0 || k % 64 != 0) {
    throw std::invalid_argument("NVFP4 BlockScale requires N%128=0 and K%64=0");
  }
  e.padded_k = k;
  e.group = 16;
  e.low_row_bytes = k / 2;
  e.scale_row_bytes = k / 16;
  e.low_bytes = e.elements / 2;
  e.scale_offset = align(e.low_bytes, kWeightAlignment);
  e.scale_bytes = mul(n, k / 16);
  // The multiples required above make n * k / 16 a multiple of 512, so the divisor is 256-byte
  // aligned without a call to align.
  e.divisor_offset = add(e.scale_offset, e.scale_bytes);
  e.encoded_bytes = add(e.divisor_offset, 4);
}

}  // namespace

std::uint64_t weight_element_count(std::span<const std::uint64_t> shape) {
  if (shape.size() > kMaxWeightRank) throw std::invalid_argument("weight rank exceeds 16");
  std::uint64_t count = 1;
  for (const std::uint64_t extent : shape) {
    if (extent == 0) throw std::invalid_argument("weight dimensions must be positive");
    count = mul(count, extent);
  }
  return count;
}

std::uint64_t direct_weight_element_size(QType qtype) {
  switch (qtype) {
    case QType::BF16: return 2;
    case QType::FP32:
    case QType::INT32: return 4;
    default: throw std::invalid_argument("direct weight requires BF16, FP32 or INT32");
  }
}

WeightEncoding::WeightEncoding(QType qtype_in, WeightLayout layout_in,
                               std::span<const std::uint64_t> shape_in)
    : qtype(qtype_in), layout(layout_in), shape(shape_in.begin(), shape_in.end()) {
  elements = weight_element_count(shape);
  if (layout == WeightLayout::Direct) {
    const std::uint64_t size = direct_weight_element_size(qtype);
    encoded_bytes = low_bytes = mul(elements, size);
    // Only a matrix has rows; for other ranks these two fields stay 0.
    if (shape.size() == 2) {
      padded_k = shape[1];
      low_row_bytes = mul(size, shape[1]);
    }
    return;
  }
  if (shape.size() != 2) throw std::invalid_argument("quantized weight must be a matrix");
  const std::uint64_t n = shape[0];
  const std::uint64_t k = shape[1];
  switch (layout) {
    case WeightLayout::RowSplit: fill_row_split(*this, n, k); break;
    case WeightLayout::RowScale: fill_row_scale(*this, n, k); break;
    case WeightLayout::BlockScale: fill_block_scale(*this, n, k); break;
    default: throw std::invalid_argument("unknown quantized weight layout");
  }
}

}  // namespace drelix
