#pragma once
// Q8 grouped sliced-K tensor-core kernel: a block owns 16 weight rows and a
// token tile; its warps form token groups of KSlices warps. Each K chunk's
// codes are staged once per block and shared by all groups; within a group
// warp s multiplies its 64-column slice of the chunk for the group's tokens
// (exact integer codes, FP32 group sums folded with their FP16 scales), and
// the slices are added in a fixed order at the end.

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/sliced_k_pipeline.cuh"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_shared.cuh"

namespace ops::detail {

template <typename S, bool Complete, typename Output, typename Epilogue>
__global__ void __launch_bounds__(S::kThreads, S::kMinBlocks)
    q8_a16_grouped_sliced_k_mma_kernel(Q8LinearOperands o, Output output, Epilogue epilogue, int first,
                                       int count) {
  constexpr int KS = S::kKSlices, TG = S::kGroupTokens, NT = TG / 8, kChunk = S::kChunk;
  constexpr Cache kXCache = static_cast<Cache>(S::kActivationCache);
  constexpr Cache kWCache = static_cast<Cache>(S::kWeightCache);
  unsigned char* smem = q8_shared_storage<S::kSharedBytes, S::kDynamicShared>();
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int group = warp / KS, slice = warp % KS;
  const int g = lane / 4, q = lane % 4;
  int row_block = static_cast<int>(blockIdx.x), tile_first = first, tile_tokens = count;
  if constexpr (S::kTiledTokens) {
    const int id = static_cast<int>(blockIdx.y * gridDim.x + blockIdx.x);
    row_block = id / static_cast<int>(gridDim.y);
    const int tile = id % static_cast<int>(gridDim.y);
    tile_first = first + S::kTokenTile * tile;
    tile_tokens = count - S::kTokenTile * tile < S::kTokenTile ? count - S::kTokenTile * tile : S::kTokenTile;
  }
  const int group_first = tile_first + group * TG;
  const int valid =
      tile_tokens - group * TG < 0 ? 0 : (tile_tokens - group * TG < TG ? tile_tokens - group * TG : TG);
  const int row0 = 16 * row_block;
  const std::int64_t row_stride = S::kFixedK ? S::kStaticK : o.padded_k;
  const std::int64_t token_stride = S::kFixedK ? S::kStaticK : o.k;
  const int chunks = S::kFixedK ? S::kStaticK / kChunk : (o.k + kChunk - 1) / kChunk;
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes);
  const auto* scales = reinterpret_cast<const unsigned char*>(o.scales);
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x);
  auto row_valid = [&](int i) { return Complete || row0 + i < o.rows; };

  auto copy_chunk = [&](int c, int stage) {
    unsigned char* code_tile = smem + stage * S::kStageBytes;
    const std::int64_t column0 = static_cast<std::int64_t>(c) * kChunk;
    for (int i = thread; i < 64 * KS; i += S::kThreads) {
      const int r = i / (4 * KS), p = i % (4 * KS);
      unsigned char* to = code_tile + r * 64 * KS + (p ^ (r & 7)) * 16;
      const std::int64_t column = column0 + 16 * p;
      if (row_valid(r) && (S::kFixedK || column < o.padded_k)) {
        cp_async<16, kWCache>(to, codes + (row0 + r) * row_stride + column);
      } else {
        store_vec<unsigned char>(to, uint4{});
      }
    }
    unsigned char* act_tile = code_tile + S::kCodeBytes + warp * TG * 128;
    const std::int64_t slice_column = column0 + 64 * slice;
    for (int n = lane; n < valid * 8; n += 32) {
      const int t = n / 8, p = n % 8;
      const std::int64_t column = slice_column + 8 * p;
      const bool inside = S::kFixedK || column < o.k;
      const std::uint16_t* from =
          inside ? x + static_cast<std::int64_t>(group_first + t) * token_stride + column : x;
      cp_async_zfill<16, kXCache>(act_tile + t * 128 + q8_sliced_k_swizzle_64(p, t) * 16, from,
                                  inside ? 16u : 0u);
    }
  };

  float total[NT][4] = {};
  auto compute_chunk = [&](int c, int stage) {
    const unsigned char* code_tile = smem + stage * S::kStageBytes;
    const unsigned char* act_tile = code_tile + S::kCodeBytes + warp * TG * 128;
    const std::int64_t slice_column = static_cast<std::int64_t>(c) * kChunk + 64 * slice;
    std::uint32_t word = 0;
    if (q < 2) {
      const int i = g + 8 * q;
      if (row_valid(i) && (S::kFixedK || slice_column < o.padded_k))
        word = load_ldg<std::uint32_t>(scales + (row0 + i) * (row_stride / 16) + slice_column / 16);
    }
    const std::uint32_t scale_low = __shfl_sync(0xffffffffu, word, 4 * g);
    const std::uint32_t scale_high = __shfl_sync(0xffffffffu, word, 4 * g + 1);
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      float acc[NT][4] = {};
#pragma unroll
      for (int u = 0; u < 2; ++u) {
        const int k0 = 32 * h + 16 * u;
        auto code_pair = [&](int i, int column) {
          const int byte = 64 * slice + column;
          const unsigned char* at = code_tile + i * 64 * KS + ((byte / 16) ^ (i & 7)) * 16 + byte % 16;
          return q8_bf16_pair_from_s8(load_vec<std::uint16_t>(at));
        };
        const std::uint32_t a[4] = {code_pair(g, k0 + 2 * q), code_pair(g + 8, k0 + 2 * q),
                                    code_pair(g, k0 + 8 + 2 * q), code_pair(g + 8, k0 + 8 + 2 * q)};
#pragma unroll
        for (int j = 0; j < NT; ++j) {
          const int t = 8 * j + lane % 8;
          std::uint32_t b[2];
          ldmatrix_x2(b,
                      smem_addr(act_tile + t * 128 + q8_sliced_k_swizzle_64(k0 / 8 + lane / 8 % 2, t) * 16));
          mma_bf16(acc[j], a, b);
        }
      }
      const float s_low = __half2float(__ushort_as_half(static_cast<unsigned short>(scale_low >> (16 * h))));
      const float s_high =
          __half2float(__ushort_as_half(static_cast<unsigned short>(scale_high >> (16 * h))));
#pragma unroll
      for (int j = 0; j < NT; ++j) {
        total[j][0] = __fmaf_rn(acc[j][0], s_low, total[j][0]);
        total[j][1] = __fmaf_rn(acc[j][1], s_low, total[j][1]);
        total[j][2] = __fmaf_rn(acc[j][2], s_high, total[j][2]);
        total[j][3] = __fmaf_rn(acc[j][3], s_high, total[j][3]);
      }
    }
  };

  sliced_k_pipeline<S::kStages>(chunks, copy_chunk, compute_chunk);

  // Within each group: odd slices store, even slices add their neighbour,
  // slice 0 adds the even slices' sums in ascending order.
  if (!sliced_k_reduce<NT>(total, smem, warp, slice, KS, lane)) return;
  const int order[4] = {0, 2, 1, 3};
#pragma unroll
  for (int j = 0; j < NT; ++j) {
#pragma unroll
    for (int f = 0; f < 4; ++f) {
      const int e = order[f];
      const int token = 8 * j + 2 * q + e % 2;
      const int i = e < 2 ? g : g + 8;
      if (token >= valid || !row_valid(i)) continue;
      const int row = row0 + i, column = group_first + token;
      output.store(row, column, epilogue.apply(total[j][e], row, column));
    }
  }
}

}  // namespace ops::detail
