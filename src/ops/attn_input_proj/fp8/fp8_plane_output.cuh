#pragma once
// Output record of the FP8 projection units: up to four consecutive row
// segments of the parent, each its own contiguous [rows, T] plane, with the
// segment ends as run-time values (so the attention input's four planes and
// the GDN input's two share every kernel instance). Tiles never straddle a
// segment end (the ends are multiples of the tiles' row counts).

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/linear/common/output.cuh"

namespace ops {

struct LinearBf16PlaneSegments {
  std::uint64_t data[4] = {};
  std::int32_t end[4] = {};  // cumulative row ends; unused segments repeat the last

  __device__ __forceinline__ LinearBf16SegmentOutput segment_of(int row) const {
    std::int32_t start = 0;
#pragma unroll
    for (int i = 0; i < 4; ++i) {
      if (row < end[i] || i == 3) return {data[i], end[i] - start, -static_cast<std::int64_t>(start)};
      start = end[i];
    }
    return {};
  }
  __device__ __forceinline__ void store(int r, int t, float value) const { segment_of(r).store(r, t, value); }
  __device__ __forceinline__ void store_vector(int r, int t, uint4 pack) const {
    segment_of(r).store_vector(r, t, pack);
  }
};

}  // namespace ops
