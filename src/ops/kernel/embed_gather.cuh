#pragma once
// Device code of ops::embedding. Every kernel writes column t of out with
// the decoded row ids[t] (kernel/embed_gather_decode.h); they differ only in
// how the work is spread. Kernels whose work is counted in blocks loop over
// `total_blocks` in steps of the grid.

#include <cuda_bf16.h>

#include <cstdint>

#include "ops/kernel/embed_gather_decode.h"

namespace ops::kernel {

struct EmbedGatherArgs {
  EmbedTable table;
  const std::int32_t* ids;
  std::uint16_t* out;  // BF16 bits, [d, T]
  std::int64_t tokens;
  std::int64_t total_blocks;
};

// One output element per thread of a grid-stride loop: element i is column
// i / d, row position i mod d.
__device__ __forceinline__ void embed_gather_elements(const EmbedGatherArgs& a) {
  const std::int64_t d = a.table.k;
  const std::int64_t n = a.tokens * d;
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
       i += stride) {
    const std::int64_t t = i / d;
    a.out[i] = embed_decode(a.table, a.ids[t], i - t * d);
  }
}

__global__ void embed_gather_dense_kernel(EmbedGatherArgs a) { embed_gather_elements(a); }
__global__ void embed_gather_q6_kernel(EmbedGatherArgs a) { embed_gather_elements(a); }
__global__ void embed_gather_q8_kernel(EmbedGatherArgs a) { embed_gather_elements(a); }

// d = P, d % 64 == 0: block (t, g2) decodes groups 2 g2 (threads 0-63) and
// 2 g2 + 1 (threads 64-127); lane 0 of each warp reads the group's scale and
// shares it.
__global__ void embed_gather_q6_grouped_kernel(EmbedGatherArgs a) {
  const std::int64_t d = a.table.k;
  const std::int64_t pairs_per_token = (d + 127) / 128;
  const std::int64_t groups = d / 64;
  for (std::int64_t b = blockIdx.x; b < a.total_blocks; b += gridDim.x) {
    const std::int64_t t = b / pairs_per_token;
    const std::int64_t g = 2 * (b % pairs_per_token) + threadIdx.x / 64;
    if (g >= groups) continue;
    const std::int64_t row = a.ids[t];
    const std::int64_t s = row * groups + g;
    float scale = 0.0f;
    if (threadIdx.x % 32 == 0) {
      scale = load_fp16_scale(reinterpret_cast<const std::uint8_t*>(a.table.scales), s);
    }
    scale = __shfl_sync(0xffffffffu, scale, 0);
    const int j = threadIdx.x % 64;
    const auto* q = reinterpret_cast<const std::uint8_t*>(a.table.qdata);
    const auto* high = reinterpret_cast<const std::uint8_t*>(a.table.high);
    const int code = unpack_q6_code(q[s * 32 + j / 2], high[s * 16 + j / 4], j);
    a.out[t * d + g * 64 + j] = drelix::float_to_bf16(scale * static_cast<float>(code));
  }
}

// d = P = 2048, more than 6 tokens: one block of 256 per token, each thread
// decoding 8 consecutive values of one scale group from one 8-byte load (byte
// loads when the code plane is not 8-byte aligned) and writing 4 BF16 pairs
// (single values when out is not 4-byte aligned).
__global__ void embed_gather_q8_row_2048_kernel(EmbedGatherArgs a) {
  const bool wide_loads = a.table.qdata % 8 == 0;
  const bool pair_stores = reinterpret_cast<std::uintptr_t>(a.out) % 4 == 0;
  for (std::int64_t t = blockIdx.x; t < a.total_blocks; t += gridDim.x) {
    const std::int64_t row = a.ids[t];
    const std::int64_t c = 8 * threadIdx.x;
    const auto* q = reinterpret_cast<const std::uint8_t*>(a.table.qdata) + row * 2048 + c;
    std::uint64_t codes = 0;
    if (wide_loads) {
      codes = *reinterpret_cast<const std::uint64_t*>(q);
    } else {
#pragma unroll
      for (int e = 0; e < 8; ++e) codes |= static_cast<std::uint64_t>(q[e]) << (8 * e);
    }
    const float scale =
        load_fp16_scale(reinterpret_cast<const std::uint8_t*>(a.table.scales), row * 64 + c / 32);
    std::uint16_t* out = a.out + t * 2048 + c;
#pragma unroll
    for (int p = 0; p < 4; ++p) {
      const auto lo = static_cast<std::int8_t>((codes >> (16 * p)) & 0xff);
      const auto hi = static_cast<std::int8_t>((codes >> (16 * p + 8)) & 0xff);
      const std::uint16_t lo_bits = drelix::float_to_bf16(scale * lo);
      const std::uint16_t hi_bits = drelix::float_to_bf16(scale * hi);
      if (pair_stores) {
        reinterpret_cast<std::uint32_t*>(out)[p] = lo_bits | (static_cast<std::uint32_t>(hi_bits) << 16);
      } else {
        out[2 * p] = lo_bits;
        out[2 * p + 1] = hi_bits;
      }
    }
  }
}

// d = P = 2048, at most 6 tokens: one warp per group of 32 values.
__global__ void embed_gather_q8_grouped_2048_kernel(EmbedGatherArgs a) {
  for (std::int64_t b = blockIdx.x; b < a.total_blocks; b += gridDim.x) {
    const std::int64_t t = b / 64;
    const std::int64_t g = b % 64;
    const std::int64_t s = static_cast<std::int64_t>(a.ids[t]) * 64 + g;
    float scale = 0.0f;
    if (threadIdx.x == 0) {
      scale = load_fp16_scale(reinterpret_cast<const std::uint8_t*>(a.table.scales), s);
    }
    scale = __shfl_sync(0xffffffffu, scale, 0);
    const auto code =
        static_cast<std::int8_t>(reinterpret_cast<const std::uint8_t*>(a.table.qdata)[s * 32 + threadIdx.x]);
    a.out[t * 2048 + g * 32 + threadIdx.x] = drelix::float_to_bf16(scale * code);
  }
}

// d = P = 5120 with 4-byte aligned codes: Blocks blocks per token, each
// thread decoding 4 codes per 32-bit load; PairStores writes BF16 pairs with
// 32-bit stores (out 4-byte aligned), else single values.
template <int Blocks, int Threads, bool PairStores>
__global__ void embed_gather_q8_packed_5120_kernel(EmbedGatherArgs a) {
  constexpr int kSpan = 5120 / Blocks;
  for (std::int64_t b = blockIdx.x; b < a.total_blocks; b += gridDim.x) {
    const std::int64_t t = b / Blocks;
    const std::int64_t row = a.ids[t];
    for (int c = (static_cast<int>(b % Blocks)) * kSpan + 4 * threadIdx.x; c < (b % Blocks + 1) * kSpan;
         c += 4 * Threads) {
      const std::uint32_t codes = *reinterpret_cast<const std::uint32_t*>(
          reinterpret_cast<const std::uint8_t*>(a.table.qdata) + row * 5120 + c);
      const float scale =
          load_fp16_scale(reinterpret_cast<const std::uint8_t*>(a.table.scales), row * 160 + c / 32);
      std::uint16_t v[4];
#pragma unroll
      for (int e = 0; e < 4; ++e) {
        v[e] = drelix::float_to_bf16(scale * static_cast<std::int8_t>((codes >> (8 * e)) & 0xff));
      }
      std::uint16_t* out = a.out + t * 5120 + c;
      if constexpr (PairStores) {
        reinterpret_cast<std::uint32_t*>(out)[0] = v[0] | (static_cast<std::uint32_t>(v[1]) << 16);
        reinterpret_cast<std::uint32_t*>(out)[1] = v[2] | (static_cast<std::uint32_t>(v[3]) << 16);
      } else {
#pragma unroll
        for (int e = 0; e < 4; ++e) out[e] = v[e];
      }
    }
  }
}

// FP8 table 248320 x 5120: Blocks blocks per token, 4 codes per 32-bit load,
// BF16 pairs stored with 32-bit stores.
template <int Blocks, int Threads>
__global__ void embed_gather_fp8_kernel(EmbedGatherArgs a) {
  constexpr int kSpan = 5120 / Blocks;
  for (std::int64_t b = blockIdx.x; b < a.total_blocks; b += gridDim.x) {
    const std::int64_t t = b / Blocks;
    const std::int64_t row = a.ids[t];
    const float scale = drelix::bf16_to_float(reinterpret_cast<const std::uint16_t*>(a.table.scales)[row]);
    for (int c = (static_cast<int>(b % Blocks)) * kSpan + 4 * threadIdx.x; c < (b % Blocks + 1) * kSpan;
         c += 4 * Threads) {
      const std::uint32_t codes = *reinterpret_cast<const std::uint32_t*>(
          reinterpret_cast<const std::uint8_t*>(a.table.qdata) + row * 5120 + c);
      std::uint16_t v[4];
#pragma unroll
      for (int e = 0; e < 4; ++e) {
        v[e] = drelix::float_to_bf16(
            drelix::e4m3_to_float(static_cast<std::uint8_t>((codes >> (8 * e)) & 0xff)) * scale);
      }
      auto* out = reinterpret_cast<std::uint32_t*>(a.out + t * 5120 + c);
      out[0] = v[0] | (static_cast<std::uint32_t>(v[1]) << 16);
      out[1] = v[2] | (static_cast<std::uint32_t>(v[3]) << 16);
    }
  }
}

}  // namespace ops::kernel
