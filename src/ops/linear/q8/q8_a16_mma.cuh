#pragma once
// Q8 whole-K tensor-core kernel: a block owns R weight rows x TT tokens and
// walks the padded K in K tiles; each tile's codes are staged as bytes,
// dequantised once into a swizzled BF16 weight tile (scale x code rounded to
// BF16) and multiplied with the activation tile (FP32 accumulation). Scales
// are staged once per 256 columns. Variants: Complete (no bounds tests),
// padding-free (rows and tokens guarded), padded (also K guarded).

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/bf16/bf16_mma_kernels.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_shared.cuh"

namespace ops::detail {

// Where a block's tile stands when the K loop is done: the kernel's shared
// storage (free for an epilogue after a barrier), the block's first weight
// row and token, the slice's end, N, and this thread's warp tile.
struct Q8MmaTile {
  unsigned char* shared;
  int row0, tok0, tok_end, rows;
  int warp_row, warp_token, lane, thread;
};

// Epilogues that finish the whole block tile themselves set kFinishesTiles
// and take every accumulator of the thread with finish_tile<S, Complete>;
// every thread of the block calls it (it may use barriers).
template <typename Epilogue, typename = void>
inline constexpr bool kQ8MmaTileEpilogue = false;
template <typename Epilogue>
inline constexpr bool kQ8MmaTileEpilogue<Epilogue, std::void_t<decltype(Epilogue::kFinishesTiles)>> =
    Epilogue::kFinishesTiles;

template <typename S, bool Complete, bool PaddingFree, typename Output, typename Epilogue, typename Rows>
__global__ void __launch_bounds__(S::kThreads, S::kMinBlocks)
    q8_a16_mma_kernel(Q8LinearOperands o, Output output, Epilogue epilogue, Rows rows, int first, int count) {
  constexpr int R = S::kRowTile, TT = S::kTokenTile, KT = S::kKTile, ST = S::kStages;
  constexpr int kTilesPerScale = 256 / KT;
  constexpr Cache kXCache = static_cast<Cache>(S::kActivationCache);
  constexpr Cache kWCache = static_cast<Cache>(S::kWeightCache);
  unsigned char* smem = q8_shared_storage<S::kSharedBytes, S::kDynamicShared>();
  auto* weight_tile = reinterpret_cast<std::uint16_t*>(smem);
  auto* act_tiles = reinterpret_cast<std::uint16_t*>(smem + S::kWeightTileBytes);
  unsigned char* code_tile = smem + S::kWeightTileBytes + ST * S::kActivationTileBytes;
  auto* scale_tile = reinterpret_cast<std::uint16_t*>(code_tile + S::kCodeTileBytes);  // R x 8 FP16
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int row0 = R * static_cast<int>(blockIdx.x);
  const int tok0 = first + TT * static_cast<int>(blockIdx.y);
  const int tok_end = first + count;
  const int tiles = o.padded_k / KT;
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes);
  const auto* scales = reinterpret_cast<const unsigned char*>(o.scales);
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x);
  const std::int64_t scale_row_bytes = o.padded_k / 16;
  auto weight_row = [&](int r) { return rows.weight_row(row0, r); };
  auto row_valid = [&](int r) { return Complete || weight_row(r) < o.rows; };

  auto copy_codes = [&](int t) {
    for (int i = thread; i < R * KT / 16; i += S::kThreads) {
      const int r = i / (KT / 16), c = i % (KT / 16);
      const bool inside = row_valid(r);
      const std::int64_t source_row = inside ? weight_row(r) : 0;
      cp_async_zfill<16, kWCache>(
          code_tile + r * KT + 16 * c,
          codes + source_row * o.padded_k + static_cast<std::int64_t>(t) * KT + 16 * c, inside ? 16u : 0u);
    }
    if (t % kTilesPerScale == 0 && thread < R) {
      const int r = thread;
      const bool inside = row_valid(r);
      const std::int64_t source_row = inside ? weight_row(r) : 0;
      const unsigned char* from = scales + source_row * scale_row_bytes + t / kTilesPerScale * 16;
      unsigned char* to = reinterpret_cast<unsigned char*>(scale_tile + 8 * r);
      if (Complete) {
        cp_async<16, kWCache>(to, from);
      } else {
        // Two scales per copy; groups past the row's last one are zero.
        const int group0 = t / kTilesPerScale * 8;
        for (int w = 0; w < 4; ++w) {
          const bool present = inside && group0 + 2 * w + 2 <= o.padded_k / 32;
          cp_async_zfill<4>(to + 4 * w, present ? from + 4 * w : scales, present ? 4u : 0u);
        }
      }
    }
  };
  auto copy_activations = [&](int t, int buffer) {
    std::uint16_t* tile = act_tiles + buffer * TT * KT;
    for (int i = thread; i < TT * KT / 8; i += S::kThreads) {
      const int token = i / (KT / 8), c = i % (KT / 8);
      const std::int64_t column = static_cast<std::int64_t>(t) * KT + 8 * c;
      const bool inside = (Complete || tok0 + token < tok_end) && (PaddingFree || column < o.k);
      const std::uint16_t* from = inside ? x + static_cast<std::int64_t>(tok0 + token) * o.k + column : x;
      cp_async_zfill<16, kXCache>(tile + bf16_tile_offset<KT>(token, c), from, inside ? 16u : 0u);
    }
  };

  constexpr int kWarpsT = TT / S::kWarpTokens;
  constexpr int MT = S::kWarpRows / 16, NT = S::kWarpTokens / 8;
  const int warp_row = warp / kWarpsT * S::kWarpRows, warp_token = warp % kWarpsT * S::kWarpTokens;
  float acc[MT][NT][4] = {};
  copy_activations(0, 0);
  copy_codes(0);
  cp_commit();
  for (int t = 0; t < tiles; ++t) {
    cp_wait<0>();
    __syncthreads();
    for (int i = thread; i < R * KT / 8; i += S::kThreads) {
      const int r = i / (KT / 8), c = i % (KT / 8);
      const float scale =
          __half2float(__ushort_as_half(scale_tile[8 * r + t % kTilesPerScale * (KT / 32) + c / 4]));
      const uint2 packed = load_vec<uint2>(code_tile + r * KT + 8 * c);
      const std::uint32_t words[2] = {packed.x, packed.y};
      std::uint32_t pairs[4];
#pragma unroll
      for (int p = 0; p < 4; ++p) {
        const float lo =
            scale * static_cast<float>(static_cast<signed char>((words[p / 2] >> (16 * (p % 2))) & 0xffu));
        const float hi = scale * static_cast<float>(
                                     static_cast<signed char>((words[p / 2] >> (16 * (p % 2) + 8)) & 0xffu));
        pairs[p] = static_cast<std::uint32_t>(__bfloat16_as_ushort(__float2bfloat16_rn(lo))) |
                   (static_cast<std::uint32_t>(__bfloat16_as_ushort(__float2bfloat16_rn(hi))) << 16);
      }
      store_vec<std::uint16_t>(weight_tile + bf16_tile_offset<KT>(r, c),
                               uint4{pairs[0], pairs[1], pairs[2], pairs[3]});
    }
    __syncthreads();
    if (t + 1 < tiles) {
      copy_codes(t + 1);
      if constexpr (ST == 2) copy_activations(t + 1, (t + 1) % 2);
      cp_commit();
    }
    bf16_tile_products<KT, MT, NT>(acc, weight_tile, warp_row, act_tiles + (ST == 2 ? t % 2 : 0) * TT * KT,
                                   warp_token, lane);
    if (ST == 1 && t + 1 < tiles) {
      __syncthreads();
      copy_activations(t + 1, 0);
      cp_commit();
    }
  }
  cp_wait<0>();
  if constexpr (kQ8MmaTileEpilogue<Epilogue>) {
    epilogue.template finish_tile<S, Complete>(
        acc, output, rows, Q8MmaTile{smem, row0, tok0, tok_end, o.rows, warp_row, warp_token, lane, thread});
  } else {
    for_each_mma_accumulator<MT, NT>(lane, [&](int m, int j, int e, int fragment_row, int fragment_column) {
      const int r = warp_row + fragment_row;
      const int token = tok0 + warp_token + fragment_column;
      if (!Complete && (!row_valid(r) || token >= tok_end)) return;
      const int row = weight_row(r);
      output.store(row, token, epilogue.apply(acc[m][j][e], row, token));
    });
  }
}

}  // namespace ops::detail
