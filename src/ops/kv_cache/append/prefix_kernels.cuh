#pragma once
// Device code of the prefix appends into the DFlash draft context's caches:
// 8 heads x 128 elements per token, K copied as BF16 and V rounded to FP16.
// Row b (grid y) takes part when lo <= counts[b] <= hi and then writes its
// tokens t < counts[b]. Included only by the append launcher.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/warp.cuh"
#include "ops/kv_cache/append/kv_quantize.h"

namespace ops::kernel::kv_append {

struct PrefixSource {
  const std::uint16_t* k;  // BF16 [128, 8, T, B]
  const std::uint16_t* v;
  const std::int32_t* positions;  // [T, B]
  const std::int32_t* counts;     // [B]
  const std::int32_t* selectors;  // [B]
  int tokens;
  unsigned lo;
  unsigned hi;
};

__device__ __forceinline__ bool prefix_row_active(const PrefixSource& s, int b, int* count) {
  const int n = s.counts[b];
  *count = n;
  return n >= 0 && static_cast<unsigned>(n) >= s.lo && static_cast<unsigned>(n) <= s.hi;
}

__device__ __forceinline__ void copy_prefix_elements(const PrefixSource& s, std::int64_t in,
                                                     std::uint16_t* k_out, std::uint16_t* v_out,
                                                     std::int64_t out, int n) {
  for (int i = 0; i < n; ++i) {
    k_out[out + i] = s.k[in + i];
    v_out[out + i] = kv::fp16_value_of_bf16(s.v[in + i]);
  }
}

// HeadMajor paged destination [128, 64, pages, 8]; block 256 = four tokens
// of 64 threads, each thread 16 consecutive elements of one head.
__global__ void kv_cache_append_prefix_paged_kernel(PrefixSource s, std::uint16_t* k_out,
                                                    std::uint16_t* v_out, const std::int32_t* block_tables,
                                                    int pages_per_row, int table_rows, int pages) {
  const int b = static_cast<int>(blockIdx.y);
  int n = 0;
  if (!prefix_row_active(s, b, &n)) return;
  const int t = static_cast<int>(blockIdx.x) * 4 + static_cast<int>(threadIdx.x / 64);
  if (t >= n) return;
  const std::int64_t position = checked_device_index(s.positions[static_cast<std::int64_t>(b) * s.tokens + t],
                                                     std::int64_t{64} * pages_per_row, "position");
  const std::int64_t row = checked_device_index(s.selectors[b], table_rows, "block-table row");
  const std::int64_t page =
      checked_device_index(block_tables[row * pages_per_row + position / 64], pages, "block-table entry");
  const int q = static_cast<int>(threadIdx.x % 64) * 16;
  const int h = q / 128;
  const std::int64_t in = (static_cast<std::int64_t>(b) * s.tokens + t) * 1024 + q;
  const std::int64_t out =
      ((h * static_cast<std::int64_t>(pages) + page) * 64 + position % 64) * 128 + q % 128;
  copy_prefix_elements(s, in, k_out, v_out, out, 16);
}

// Cyclic destination [128, padded capacity, 8, slots]: ring row position mod
// Capacity of slot selectors[b] (of `slots`). Block 128: one token per
// block; block 64: half a token per block. Each thread moves 8 consecutive
// elements.
template <unsigned Capacity, int Block>
__global__ void kv_cache_append_prefix_cyclic_kernel(PrefixSource s, std::uint16_t* k_out,
                                                     std::uint16_t* v_out, int padded_capacity, int slots) {
  const int b = static_cast<int>(blockIdx.y);
  int n = 0;
  if (!prefix_row_active(s, b, &n)) return;
  constexpr int kBlocksPerToken = 1024 / (Block * 8);
  const int t = static_cast<int>(blockIdx.x) / kBlocksPerToken;
  if (t >= n) return;
  const int q =
      (static_cast<int>(blockIdx.x) % kBlocksPerToken) * Block * 8 + static_cast<int>(threadIdx.x) * 8;
  const std::int64_t position = checked_device_index(s.positions[static_cast<std::int64_t>(b) * s.tokens + t],
                                                     std::int64_t{INT32_MAX}, "position");
  const std::int64_t ring = position % Capacity;
  const std::int64_t slot = checked_device_index(s.selectors[b], slots, "cyclic slot");
  const int h = q / 128;
  const std::int64_t in = (static_cast<std::int64_t>(b) * s.tokens + t) * 1024 + q;
  const std::int64_t out = ((slot * 8 + h) * padded_capacity + ring) * 128 + q % 128;
  copy_prefix_elements(s, in, k_out, v_out, out, 8);
}

}  // namespace ops::kernel::kv_append
