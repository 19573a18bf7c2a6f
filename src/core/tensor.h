// Tensor: the one descriptor of an n-dimensional array in device (or, for a
// few uses, host) memory that operations, arenas, layouts, caches and pools
// pass around. It owns nothing: a 64-bit address, an element type, four
// extents (innermost first: a matrix of N rows and K columns is [K, N]) and
// four byte strides. Plain value; no locks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace drelix {

// Element-type code of a tensor. Codes 8 to 255 are invalid.
enum class DType : std::uint8_t {
  BF16 = 0,
  FP32 = 1,
  I32 = 2,
  U8 = 3,
  I64 = 4,
  I8 = 5,
  FP16 = 6,
  FP8 = 7,  // E4M3
};

// Bytes per element; std::invalid_argument "invalid DType" for other codes.
std::uint64_t dtype_size(DType dtype);

// a * b for non-negative operands: std::invalid_argument "tensor dimensions
// must be positive" for a negative one, std::overflow_error "tensor size
// overflows int64" on overflow.
std::int64_t checked_mul_i64(std::int64_t a, std::int64_t b);

struct Tensor {
  std::uint64_t data = 0;  // address of element (0,0,0,0); 0 while planning or absent
  DType dtype = DType::BF16;
  std::int32_t ne[4] = {1, 1, 1, 1};  // extents; dimensions beyond the rank are 1
  std::int64_t nb[4] = {0, 0, 0, 0};  // byte strides; nb[0] is the element size

  Tensor() = default;
  // Packed tensor of the given shape (1 to 4 extents, each >= 1). Throws
  // std::invalid_argument for a bad rank, extent or dtype and
  // std::overflow_error when a stride leaves int64.
  Tensor(std::uint64_t data, DType dtype, std::span<const std::int32_t> shape);
  Tensor(std::uint64_t data, DType dtype, std::initializer_list<std::int32_t> shape)
      : Tensor(data, dtype, std::span<const std::int32_t>(shape.begin(), shape.size())) {}

  // Packed size: elements * element size, even for a non-contiguous slice.
  std::uint64_t bytes() const;
  // Product of the extents.
  std::int64_t elements() const;
  // True when the strides are packed, ignoring dimensions of extent 1.
  bool is_contiguous() const;
  // Reshape of a contiguous tensor to the same element count.
  Tensor view(std::span<const std::int32_t> shape) const;
  Tensor view(std::initializer_list<std::int32_t> shape) const {
    return view(std::span<const std::int32_t>(shape.begin(), shape.size()));
  }
  // Sub-range [start, start + length) along one dimension; strides are kept.
  Tensor slice(std::int32_t dim, std::int32_t start, std::int32_t length) const;
};

}  // namespace drelix
