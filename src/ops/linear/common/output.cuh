#pragma once
// Output descriptors of the linear kernels: where the BF16 result of output
// row r and token t lands. Kernels hand each finished FP32 value to
// `store`, which rounds once to the nearest BF16 (ties to even). Indices are
// 32-bit, addresses 64-bit. Plain values copied into kernel parameters.

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

namespace ops {

__device__ __forceinline__ std::uint16_t linear_round_bf16(float value) {
  return __bfloat16_as_ushort(__float2bfloat16_rn(value));
}

// Contiguous or token-strided [N, T] output: element (r, t) at
// data + 2 (t stride + r).
struct LinearBf16Output {
  std::uint64_t data = 0;
  std::int32_t token_stride = 0;

  __device__ __forceinline__ std::uint16_t* at(int r, int t) const {
    return reinterpret_cast<std::uint16_t*>(data) +
           (static_cast<std::int64_t>(t) * token_stride + static_cast<std::int64_t>(r));
  }
  __device__ __forceinline__ void store(int r, int t, float value) const {
    *at(r, t) = linear_round_bf16(value);
  }
  // Eight already rounded values of rows r .. r + 7 (16-byte aligned).
  __device__ __forceinline__ void store_vector(int r, int t, uint4 pack) const {
    *reinterpret_cast<uint4*>(at(r, t)) = pack;
  }
};

// Rows shifted by `row_offset` inside a wider token-strided tensor.
struct LinearBf16StridedOutput {
  std::uint64_t data = 0;
  std::int64_t token_stride = 0;
  std::int32_t row_offset = 0;

  __device__ __forceinline__ std::uint16_t* at(int r, int t) const {
    return reinterpret_cast<std::uint16_t*>(data) +
           (static_cast<std::int64_t>(t) * token_stride + row_offset + r);
  }
  __device__ __forceinline__ void store(int r, int t, float value) const {
    *at(r, t) = linear_round_bf16(value);
  }
};

// Read-only BF16 view addressed like `LinearBf16StridedOutput`.
struct LinearBf16InputView {
  std::uint64_t data = 0;
  std::int64_t token_stride = 0;
  std::int32_t row_offset = 0;

  __device__ __forceinline__ float load(int r, int t) const {
    const auto* p = reinterpret_cast<const std::uint16_t*>(data) +
                    (static_cast<std::int64_t>(t) * token_stride + row_offset + r);
    return __bfloat162float(__ushort_as_bfloat16(*p));
  }
};

// Rows below S go to `first`, the others, rebased by S, to `second`.
template <int S>
struct LinearBf16SplitOutput2 {
  LinearBf16StridedOutput first;
  LinearBf16StridedOutput second;

  __device__ __forceinline__ void store(int r, int t, float value) const {
    if (r < S) {
      first.store(r, t, value);
    } else {
      second.store(r - S, t, value);
    }
  }
};

// One bound segment: element (r, t) at data + 2 (t stride + offset + r).
struct LinearBf16SegmentOutput {
  std::uint64_t data = 0;
  std::int64_t token_stride = 0;
  std::int64_t row_offset = 0;

  __device__ __forceinline__ std::uint16_t* at(int r, int t) const {
    return reinterpret_cast<std::uint16_t*>(data) +
           (static_cast<std::int64_t>(t) * token_stride + row_offset + r);
  }
  __device__ __forceinline__ void store(int r, int t, float value) const {
    *at(r, t) = linear_round_bf16(value);
  }
  __device__ __forceinline__ void store_vector(int r, int t, uint4 pack) const {
    *reinterpret_cast<uint4*>(at(r, t)) = pack;
  }
};

// Consecutive row segments, each its own contiguous [R_i, T] tensor.
template <int... Rows>
struct LinearBf16SegmentedOutput {
  static constexpr int kSegments = sizeof...(Rows);
  // The rows of every operand the output serves: its segments end to end.
  static constexpr std::int64_t kRows = (std::int64_t{Rows} + ...);
  static constexpr int kSegmentRows[kSegments] = {Rows...};
  std::uint64_t data[kSegments] = {};

  // The segment holding `row`: the first whose end exceeds it.
  __device__ __forceinline__ LinearBf16SegmentOutput segment_of(int row) const {
    constexpr int rows[kSegments] = {Rows...};
    std::int64_t start = 0;
#pragma unroll
    for (int i = 0; i < kSegments; ++i) {
      if (row < start + rows[i] || i + 1 == kSegments) return {data[i], rows[i], -start};
      start += rows[i];
    }
    return {};
  }
  template <int I, int Start>
  __device__ __forceinline__ LinearBf16SegmentOutput segment() const {
    constexpr int rows[kSegments] = {Rows...};
    return {data[I], rows[I], -Start};
  }
  // Requires a tile that lies inside one segment.
  template <int TileRows>
  __device__ __forceinline__ LinearBf16SegmentOutput bind_tile(int first_row) const {
    return segment_of(first_row);
  }
  __device__ __forceinline__ void store(int r, int t, float value) const { segment_of(r).store(r, t, value); }
  __device__ __forceinline__ void store_vector(int r, int t, uint4 pack) const {
    segment_of(r).store_vector(r, t, pack);
  }
};

// The output a tile of `TileRows` rows starting at `first_row` writes through.
template <int TileRows, typename Output>
__device__ __forceinline__ auto linear_output_tile(const Output& output, int first_row) {
  return output;
}
template <int TileRows, int... Rows>
__device__ __forceinline__ LinearBf16SegmentOutput
linear_output_tile(const LinearBf16SegmentedOutput<Rows...>& output, int first_row) {
  return output.template bind_tile<TileRows>(first_row);
}

template <typename Output>
__device__ __forceinline__ void linear_store_bf16_vector(const Output& output, int r, int t, uint4 pack) {
  output.store_vector(r, t, pack);
}

// The operand rows an output type fixes (its segments' sum), or 0 where the
// output takes any row count.
template <typename Output>
inline constexpr std::int64_t kLinearOutputFixedRows = 0;
template <int... Rows>
inline constexpr std::int64_t kLinearOutputFixedRows<LinearBf16SegmentedOutput<Rows...>> =
    LinearBf16SegmentedOutput<Rows...>::kRows;

}  // namespace ops
