#pragma once
// Device code of the paged KV-cache appends. One warp per (token, head): in
// the quantising formats lane l holds elements l, l + 32, ..., l + 224 of the
// head, so the Walsh-Hadamard butterflies and every scale reduction stay in
// the warp (shuffles). The rounding rules are those of kv_quantize.h, shared
// with the host reference. Included only by the append launchers.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/warp.cuh"
#include "ops/kv_cache/append/kv_cache_append_metadata.h"
#include "ops/kv_cache/append/kv_quantize.h"

namespace ops::kernel::kv_append {

inline constexpr unsigned kFullMask = 0xffffffffu;

enum Kind : int { kBf16 = 0, kInt8 = 1, kFp8 = 2, kNvfp4 = 3, kK8v4 = 4 };

struct Source {
  const std::uint16_t* k;  // BF16 [256, H, T]
  const std::uint16_t* v;
  const std::int32_t* positions;  // element 0: the first position
};

struct Planes {
  void* k;
  void* v;
  void* k_scale;
  void* v_scale;
};

// The row's logical-to-physical table, the number of tokens to append and the
// bounds of the table's entries (pages_per_row) and of their values (pages).
struct RowTable {
  const std::int32_t* table;
  int count;
  std::int32_t pages_per_row;
  std::int64_t pages;

  // Physical page of `position`; both reads are checked under emulation.
  __device__ __forceinline__ std::int64_t page_of(std::int64_t position) const {
    checked_device_index(position, std::int64_t{64} * pages_per_row, "position");
    return checked_device_index(table[position / 64], pages, "block-table entry");
  }
};

__device__ __forceinline__ RowTable resolve_row(const detail::PagedKVDirectMetadata& m, int tokens) {
  return {m.block_table, tokens, m.pages_per_row, m.pages};
}

template <bool with_count>
__device__ __forceinline__ RowTable resolve_row(const detail::PagedKVBatchMetadata<with_count>& m,
                                                int tokens) {
  const std::int64_t r = checked_device_index(*m.row, m.rows, "block-table row");
  RowTable row{m.block_tables + r * m.pages_per_row, tokens, m.pages_per_row, m.pages};
  if constexpr (with_count) {
    const int c = *m.token_count;
    row.count = c < 0 ? 0 : (c > tokens ? tokens : c);
  }
  return row;
}

__device__ __forceinline__ float warp_max(float a) {
  for (int m = 16; m > 0; m >>= 1) a = fmaxf(a, __shfl_xor_sync(kFullMask, a, m));
  return a;
}

// Maximum over the 16 lanes of each half warp.
__device__ __forceinline__ float half_warp_max(float a) {
  for (int m = 8; m > 0; m >>= 1) a = fmaxf(a, __shfl_xor_sync(kFullMask, a, m));
  return a;
}

// Normalised 256-point Walsh-Hadamard transform of the warp's head, natural
// order: five stages across lanes, three within each lane, then 1/16.
__device__ __forceinline__ void rotate(float (&x)[8], int lane) {
#pragma unroll
  for (int m = 1; m < 32; m <<= 1) {
#pragma unroll
    for (int j = 0; j < 8; ++j) {
      const float partner = __shfl_xor_sync(kFullMask, x[j], m);
      x[j] = (lane & m) != 0 ? partner - x[j] : x[j] + partner;
    }
  }
#pragma unroll
  for (int s = 1; s < 8; s <<= 1) {
#pragma unroll
    for (int j = 0; j < 8; ++j) {
      if ((j & s) != 0) continue;
      const float a = x[j];
      const float b = x[j + s];
      x[j] = a + b;
      x[j + s] = a - b;
    }
  }
#pragma unroll
  for (int j = 0; j < 8; ++j) x[j] *= 0.0625f;
}

__device__ __forceinline__ void store_int8(const float (&x)[8], std::int8_t* codes, std::uint16_t* scales,
                                           int lane) {
#pragma unroll
  for (int g = 0; g < 4; ++g) {
    const float amax = warp_max(fmaxf(fabsf(x[2 * g]), fabsf(x[2 * g + 1])));
    const std::uint16_t scale = kv::int8_group_scale(amax);
    const float inverse = kv::int8_inverse_scale(scale);
    if (lane == 0) scales[g] = scale;
    codes[lane + 64 * g] = kv::int8_code(x[2 * g], inverse);
    codes[lane + 64 * g + 32] = kv::int8_code(x[2 * g + 1], inverse);
  }
}

__device__ __forceinline__ void store_fp8(const float (&x)[8], std::uint8_t* codes, std::uint16_t* scale,
                                          int lane) {
  float amax = 0.0f;
#pragma unroll
  for (int j = 0; j < 8; ++j) amax = fmaxf(amax, fabsf(x[j]));
  amax = warp_max(amax);
  const std::uint16_t s = kv::fp8_head_scale(amax);
  const float inverse = kv::fp8_inverse_scale(s);
  if (lane == 0) *scale = s;
#pragma unroll
  for (int j = 0; j < 8; ++j) codes[lane + 32 * j] = kv::fp8_code(x[j], inverse);
}

// Element l + 32 j is in group 2 j + l / 16; the even lane of each pair packs
// its neighbour's code into the high nibble.
__device__ __forceinline__ void store_nvfp4(const float (&x)[8], std::uint8_t* codes, std::uint8_t* scales,
                                            int lane) {
#pragma unroll
  for (int j = 0; j < 8; ++j) {
    const std::uint8_t scale = kv::nvfp4_group_scale(half_warp_max(fabsf(x[j])));
    if ((lane & 15) == 0) scales[2 * j + lane / 16] = scale;
    const std::uint8_t code = kv::nvfp4_code(x[j], scale);
    const std::uint8_t high = static_cast<std::uint8_t>(__shfl_down_sync(kFullMask, code, 1));
    if ((lane & 1) == 0) codes[(lane + 32 * j) / 2] = static_cast<std::uint8_t>(code | (high << 4));
  }
}

// One (token, head) by one warp; `entry` = (page * H + head) * 64 + slot.
template <int K>
__device__ __forceinline__ void store_head(const std::uint16_t* k_in, const std::uint16_t* v_in,
                                           const Planes& planes, std::int64_t entry, int lane) {
  if constexpr (K == kBf16) {
    auto* k_out = static_cast<std::uint16_t*>(planes.k) + entry * 256 + 8 * lane;
    auto* v_out = static_cast<std::uint16_t*>(planes.v) + entry * 256 + 8 * lane;
#pragma unroll
    for (int i = 0; i < 8; ++i) {
      k_out[i] = k_in[8 * lane + i];
      v_out[i] = kv::fp16_value_of_bf16(v_in[8 * lane + i]);
    }
  } else {
    float k[8];
    float v[8];
#pragma unroll
    for (int j = 0; j < 8; ++j) {
      k[j] = drelix::bf16_to_float(k_in[lane + 32 * j]);
      v[j] = drelix::bf16_to_float(v_in[lane + 32 * j]);
    }
    rotate(k, lane);
    if constexpr (K == kNvfp4 || K == kK8v4) rotate(v, lane);
    auto* k8 = static_cast<std::uint8_t*>(planes.k);
    auto* v8 = static_cast<std::uint8_t*>(planes.v);
    auto* ks16 = static_cast<std::uint16_t*>(planes.k_scale);
    auto* vs16 = static_cast<std::uint16_t*>(planes.v_scale);
    auto* ks8 = static_cast<std::uint8_t*>(planes.k_scale);
    auto* vs8 = static_cast<std::uint8_t*>(planes.v_scale);
    if constexpr (K == kInt8) {
      store_int8(k, reinterpret_cast<std::int8_t*>(k8) + entry * 256, ks16 + entry * 4, lane);
      store_int8(v, reinterpret_cast<std::int8_t*>(v8) + entry * 256, vs16 + entry * 4, lane);
    } else if constexpr (K == kFp8) {
      store_fp8(k, k8 + entry * 256, ks16 + entry, lane);
      store_fp8(v, v8 + entry * 256, vs16 + entry, lane);
    } else if constexpr (K == kNvfp4) {
      store_nvfp4(k, k8 + entry * 128, ks8 + entry * 16, lane);
      store_nvfp4(v, v8 + entry * 128, vs8 + entry * 16, lane);
    } else {
      store_fp8(k, k8 + entry * 256, ks16 + entry, lane);
      store_nvfp4(v, v8 + entry * 128, vs8 + entry * 16, lane);
    }
  }
}

// Per-token form: global warp w is token w / H, head w mod H.
template <int K, int H, typename Meta>
__device__ __forceinline__ void append_full(const Source& source, const Planes& planes, const Meta& meta,
                                            int tokens) {
  const std::int64_t warp = (static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x) / 32;
  const int lane = static_cast<int>(threadIdx.x & 31);
  if (warp >= static_cast<std::int64_t>(tokens) * H) return;
  const int t = static_cast<int>(warp / H);
  const int h = static_cast<int>(warp % H);
  const RowTable row = resolve_row(meta, tokens);
  if (t >= row.count) return;
  const std::int64_t position = static_cast<std::int64_t>(source.positions[0]) + t;
  int page = 0;
  if (lane == 0) page = static_cast<int>(row.page_of(position));
  page = __shfl_sync(kFullMask, page, 0);
  const std::int64_t entry = (static_cast<std::int64_t>(page) * H + h) * 64 + position % 64;
  const std::int64_t in = (static_cast<std::int64_t>(t) * H + h) * 256;
  store_head<K>(source.k + in, source.v + in, planes, entry, lane);
}

// Page-window form (H = 2): block x covers the 8-aligned position window
// floor(p0 / 8) + x of head y; warp i takes the window's i-th position. One
// block-table lookup serves the window.
template <int K, typename Meta>
__device__ __forceinline__ void append_page_window(const Source& source, const Planes& planes,
                                                   const Meta& meta, int tokens) {
  constexpr int H = 2;
  const RowTable row = resolve_row(meta, tokens);
  const std::int64_t first = source.positions[0];
  const std::int64_t window = first / 8 + blockIdx.x;
  const std::int64_t begin = window * 8 - first;  // token of the window's first position
  if (begin + 8 <= 0 || begin >= row.count) return;
  __shared__ int page;
  if (threadIdx.x == 0) page = static_cast<int>(row.page_of(window * 8));
  __syncthreads();
  const std::int64_t t = begin + threadIdx.x / 32;
  if (t < 0 || t >= row.count) return;
  const int h = static_cast<int>(blockIdx.y);
  const std::int64_t position = first + t;
  const std::int64_t entry = (static_cast<std::int64_t>(page) * H + h) * 64 + position % 64;
  const std::int64_t in = (t * H + h) * 256;
  store_head<K>(source.k + in, source.v + in, planes, entry, static_cast<int>(threadIdx.x & 31));
}

// The named kernel instantiations of each format.
template <int H, typename Meta>
__global__ void kv_cache_append_full_bf16_kernel(Source s, Planes p, Meta m, int tokens) {
  append_full<kBf16, H>(s, p, m, tokens);
}
template <int H, typename Meta>
__global__ void kv_cache_append_full_i8_kernel(Source s, Planes p, Meta m, int tokens) {
  append_full<kInt8, H>(s, p, m, tokens);
}
template <typename Meta>
__global__ void kv_cache_append_full_i8_page_kernel(Source s, Planes p, Meta m, int tokens) {
  append_page_window<kInt8>(s, p, m, tokens);
}
template <int H, typename Meta>
__global__ void kv_cache_append_full_fp8_kernel(Source s, Planes p, Meta m, int tokens) {
  append_full<kFp8, H>(s, p, m, tokens);
}
template <typename Meta>
__global__ void kv_cache_append_full_fp8_page_kernel(Source s, Planes p, Meta m, int tokens) {
  append_page_window<kFp8>(s, p, m, tokens);
}
template <int H, typename Meta>
__global__ void kv_cache_append_full_nvfp4_kernel(Source s, Planes p, Meta m, int tokens) {
  append_full<kNvfp4, H>(s, p, m, tokens);
}
template <typename Meta>
__global__ void kv_cache_append_full_nvfp4_page_kernel(Source s, Planes p, Meta m, int tokens) {
  append_page_window<kNvfp4>(s, p, m, tokens);
}
template <int H, typename Meta>
__global__ void kv_cache_append_full_k8v4_kernel(Source s, Planes p, Meta m, int tokens) {
  append_full<kK8v4, H>(s, p, m, tokens);
}
template <typename Meta>
__global__ void kv_cache_append_full_k8v4_page_kernel(Source s, Planes p, Meta m, int tokens) {
  append_page_window<kK8v4>(s, p, m, tokens);
}

}  // namespace ops::kernel::kv_append
