/*
 * Builds packed tensor descriptors and derives reshaped and sliced ones by arithmetic on extents
 * and byte strides; no element is read. The constructor turns a shape into strides, and
 * is_contiguous tests whether the strides still match that packing. view depends on this test
 * because it computes its strides afresh, whereas slice keeps those of its source, so a slice may
 * no longer be reshapable.
 */
#include "core/tensor.h"

#include <stdexcept>

namespace drelix {
namespace {

// True when a * b does not fit in int64; otherwise stores it in `product`.
// Tensor code runs on every operation's entry, so this avoids a division.
bool product_overflows(std::int64_t a, std::int64_t b, std::int64_t& product) noexcept {
  return __builtin_mul_overflow(a, b, &product);
}

void check_shape(std::span<const std::int32_t> shape) {
  if (shape.empty() || shape.size() > 4) {
    throw std::invalid_argument("tensor rank must be in [1,4]");
  }
  for (std::int32_t extent : shape) {
    if (extent < 1) throw std::invalid_argument("tensor dimensions must be positive");
  }
}

}  // namespace

std::uint64_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::BF16:
    case DType::FP16:
      return 2;
    case DType::FP32:
    case DType::I32:
      return 4;
    case DType::I64:
      return 8;
    case DType::U8:
    case DType::I8:
    case DType::FP8:
      return 1;
  }
  throw std::invalid_argument("invalid DType");
}

std::int64_t checked_mul_i64(std::int64_t a, std::int64_t b) {
  if (a < 0 || b < 0) throw std::invalid_argument("tensor dimensions must be positive");
  std::int64_t product = 0;
  if (product_overflows(a, b, product)) throw std::overflow_error("tensor size overflows int64");
  return product;
}

Tensor::Tensor(std::uint64_t data_address, DType type, std::span<const std::int32_t> shape)
    : data(data_address), dtype(type) {
  check_shape(shape);
  for (std::size_t i = 0; i < shape.size(); ++i) ne[i] = shape[i];
  nb[0] = static_cast<std::int64_t>(dtype_size(type));
  for (int i = 1; i < 4; ++i) {
    // Each stride is the previous stride times the previous extent: FP32 of shape [3, 5] gives 4,
    // 12, 60, 60. The fourth extent enters no stride, so only bytes() checks the full size.
    if (product_overflows(nb[i - 1], ne[i - 1], nb[i]))
      throw std::overflow_error("tensor size overflows int64");
  }
}

std::int64_t Tensor::elements() const {
  std::int64_t count = 1;
  for (std::int32_t extent : ne) {
    // The extents are public fields and may have changed since construction, so they are checked
    // again.
    if (extent < 1) throw std::invalid_argument("tensor dimensions must be positive");
    count = checked_mul_i64(count, extent);
  }
  return count;
}

std::uint64_t Tensor::bytes() const {
  const std::int64_t count = elements();
  if (count < 0) throw std::overflow_error("tensor element count overflows size_t");
  const std::uint64_t size = dtype_size(dtype);
  const auto n = static_cast<std::uint64_t>(count);
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(n, size, &total)) throw std::overflow_error("tensor byte size overflows size_t");
  return total;
}

bool Tensor::is_contiguous() const {
  std::int64_t expected = static_cast<std::int64_t>(dtype_size(dtype));
  for (int i = 0; i < 4; ++i) {
    if (ne[i] < 1) return false;
    // Nothing steps along a dimension of extent 1, so its stride may differ, as after a slice to
    // length 1.
    if (ne[i] == 1) continue;
    if (nb[i] != expected) return false;
    if (i < 3 && product_overflows(expected, ne[i], expected)) return false;
  }
  return true;
}

Tensor Tensor::view(std::span<const std::int32_t> shape) const {
  if (!is_contiguous()) throw std::invalid_argument("view requires a contiguous tensor");
  check_shape(shape);
  std::int64_t count = 1;
  for (std::int32_t extent : shape) count = checked_mul_i64(count, extent);
  if (count != elements()) throw std::invalid_argument("view element count mismatch");
  return Tensor(data, dtype, shape);
}

Tensor Tensor::slice(std::int32_t dim, std::int32_t start, std::int32_t length) const {
  // The cast turns a negative dim into a large value, so one comparison rejects both ends.
  if (static_cast<std::uint32_t>(dim) > 3) throw std::invalid_argument("slice dim out of range");
  // Comparing length with what is left after start avoids the sum start + length, which could
  // overflow int32.
  if (start < 0 || length <= 0 || ne[dim] < start || ne[dim] - start < length) {
    throw std::invalid_argument("slice range out of bounds");
  }
  Tensor result = *this;
  // A zero address stays zero, so a slice of a planned tensor still counts as having no memory.
  if (data != 0) result.data = data + static_cast<std::uint64_t>(checked_mul_i64(start, nb[dim]));
  result.ne[dim] = length;
  return result;
}

}  // namespace drelix
