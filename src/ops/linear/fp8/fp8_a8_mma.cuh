#pragma once
// FP8 A8 tiled tensor-core kernel: E4M3 activation codes (the A operand, 16
// tokens per fragment) times E4M3 weight codes (the B operand, 8 rows) on
// the FP8 tensor cores (m16n8k32, FP32 sums), fed by a stages-deep
// asynchronous-copy ring. Both scales apply only in the epilogue: value =
// token scale x sum, then row scale x value (fused with a residual), one
// rounding to BF16; results are staged in shared memory [token][row tile +
// 8] and written as 16-byte vectors of eight rows.

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "ops/common/fp8.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_shared.cuh"

namespace ops::detail {

// Block `block` of a slice with `token_tiles` token tiles: consecutive
// blocks share one row tile (and so one weight tile in L2).
struct Fp8MmaTile {
  int row_tile;
  int token_tile;
};
__device__ __forceinline__ Fp8MmaTile fp8_mma_tile_coordinates(int block, int token_tiles) {
  return {block / token_tiles, block % token_tiles};
}

// Byte position of 16-byte piece `piece` of shared row `row` (rows of KTile
// codes): the piece index XORed with the row modulo 8.
template <int KTile>
__device__ __forceinline__ int fp8_a8_piece_offset(int row, int piece) {
  return row * KTile + (piece ^ (row & 7)) * 16;
}

// Epilogues that finish the whole token-major tile themselves set
// kFinishesTokenTiles and take every accumulator of the thread, already
// multiplied by its token's and its row's scale, with
// finish_tile<S, WholeTokens>(acc, output, block storage, tile); every
// thread of the block calls it (it may use barriers). `tok0` is the tile's
// first absolute token and `valid` its token count.
struct Fp8A8TokenTile {
  int row0, tok0, valid, warp_token, warp_row, lane, thread;
};
template <typename Epilogue, typename = void>
inline constexpr bool kFp8A8TileEpilogue = false;
template <typename Epilogue>
inline constexpr bool kFp8A8TileEpilogue<Epilogue, std::void_t<decltype(Epilogue::kFinishesTokenTiles)>> =
    Epilogue::kFinishesTokenTiles;

template <typename S, int K, bool WholeTokens, typename Epilogue, typename Output, typename Rows>
__global__ void __launch_bounds__(32 * S::kWarps, S::kMinBlocks)
    fp8_a8_mma_kernel(Fp8A8Operands o, Output output, Epilogue epilogue, Rows rows, int token_offset,
                      int count) {
  constexpr int TT = S::kTokenTile, RT = S::kRowTile, KT = S::kKTile, ST = S::kStages;
  constexpr int kSteps = K / KT, kPieces = KT / 16, kThreads = 32 * S::kWarps;
  constexpr int kWarpTokens = TT / S::kWarpsT, kWarpRows = RT / S::kWarpsR;
  constexpr int MT = kWarpTokens / 16, NT = kWarpRows / 8;
  static_assert(K % KT == 0 && K >= ST * KT);
  unsigned char* smem = q8_shared_storage<S::kSharedBytes, S::kDynamicShared>();
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const Fp8MmaTile tile = fp8_mma_tile_coordinates(static_cast<int>(blockIdx.x), (count + TT - 1) / TT);
  const int row0 = tile.row_tile * RT;
  const int tok0 = tile.token_tile * TT;  // within the slice
  const int valid = WholeTokens ? TT : (count - tok0 < TT ? count - tok0 : TT);
  const auto* x_codes =
      reinterpret_cast<const unsigned char*>(o.x_codes) + static_cast<std::int64_t>(token_offset + tok0) * K;
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes);
  auto load = [&](int stage, int step) {
    unsigned char* a = smem + stage * S::kStageBytes;
    unsigned char* b = a + TT * KT;
    const std::int64_t k0 = static_cast<std::int64_t>(step) * KT;
    for (int i = thread; i < TT * kPieces; i += kThreads) {
      const int t = i / kPieces, p = i % kPieces;
      const bool inside = WholeTokens || t < valid;
      cp_async_zfill<16, Cache::L2Only>(a + fp8_a8_piece_offset<KT>(t, p),
                                        x_codes + static_cast<std::int64_t>(inside ? t : 0) * K + k0 + 16 * p,
                                        inside ? 16u : 0u);
    }
    for (int i = thread; i < RT * kPieces; i += kThreads) {
      const int r = i / kPieces, p = i % kPieces;
      cp_async<16, Cache::L2Only>(
          b + fp8_a8_piece_offset<KT>(r, p),
          codes + static_cast<std::int64_t>(rows.weight_row(row0, r)) * K + k0 + 16 * p);
    }
  };
#pragma unroll
  for (int s = 0; s < ST; ++s) {
    load(s, s);
    cp_commit();
  }
  const int warp_token = warp % S::kWarpsT * kWarpTokens;
  const int warp_row = warp / S::kWarpsT * kWarpRows;
  float acc[MT][NT][4] = {};
  for (int step = 0; step < kSteps; ++step) {
    if (step + ST <= kSteps) {
      cp_wait<ST - 1>();
    } else {
      cp_wait<0>();
    }
    __syncthreads();
    const unsigned char* a = smem + step % ST * S::kStageBytes;
    const unsigned char* b = a + TT * KT;
#pragma unroll
    for (int kk = 0; kk < KT / 32; ++kk) {
      std::uint32_t af[MT][4];
#pragma unroll
      for (int m = 0; m < MT; ++m) {
        ldmatrix_x4(af[m], smem_addr(a + fp8_a8_piece_offset<KT>(warp_token + m * 16 + lane % 16,
                                                                 2 * kk + lane / 16)));
      }
#pragma unroll
      for (int j = 0; j < NT; ++j) {
        std::uint32_t bf[2];
        ldmatrix_x2(
            bf, smem_addr(b + fp8_a8_piece_offset<KT>(warp_row + j * 8 + lane % 8, 2 * kk + lane / 8 % 2)));
#pragma unroll
        for (int m = 0; m < MT; ++m) mma_fp8_e4m3(acc[m][j], af[m], bf);
      }
    }
    __syncthreads();
    if (step + ST < kSteps) {
      load(step % ST, step + ST);
      cp_commit();
    }
  }
  // Output staging reuses the ring (every copy has landed and been read).
  auto* staged = reinterpret_cast<std::uint16_t*>(smem);
  const auto* x_scales = reinterpret_cast<const float*>(o.x_scales);
  const auto* scales = reinterpret_cast<const std::uint16_t*>(o.scales);
  if constexpr (kFp8A8TileEpilogue<Epilogue>) {
    // Accumulator rows are tokens and columns weight rows.
    for_each_mma_accumulator<MT, NT>(lane, [&](int m, int j, int e, int fragment_row, int fragment_column) {
      const int t = warp_token + fragment_row;
      const int r = warp_row + fragment_column;
      const float x_scale = WholeTokens || t < valid ? x_scales[token_offset + tok0 + t] : 0.0f;
      const float scale = __uint_as_float(static_cast<std::uint32_t>(scales[rows.weight_row(row0, r)]) << 16);
      acc[m][j][e] = scale * (x_scale * acc[m][j][e]);
    });
    epilogue.template finish_tile<S, WholeTokens>(
        acc, output, smem,
        Fp8A8TokenTile{row0, token_offset + tok0, valid, warp_token, warp_row, lane, thread});
  } else {
    for_each_mma_accumulator<MT, NT>(lane, [&](int m, int j, int e, int fragment_row, int fragment_column) {
      const int t = warp_token + fragment_row;
      const int r = warp_row + fragment_column;
      if (!WholeTokens && t >= valid) return;
      const int token = token_offset + tok0 + t, row = row0 + r;
      const float value = x_scales[token] * acc[m][j][e];
      const float scale = __uint_as_float(static_cast<std::uint32_t>(scales[rows.weight_row(row0, r)]) << 16);
      float result;
      if constexpr (std::is_same_v<Epilogue, LinearResidualAddEpilogue>) {
        result = __fmaf_rn(scale, value, epilogue.residual.load(row, token));
      } else {
        result = epilogue.apply(scale * value, row, token);
      }
      staged[t * S::kStagePitch + r] = linear_round_bf16(result);
    });
    __syncthreads();
    const auto tile_out = linear_output_tile<RT>(output, row0);
    for (int i = thread; i < TT * (RT / 8); i += kThreads) {
      const int t = i / (RT / 8), v = i % (RT / 8);
      if (!WholeTokens && t >= valid) continue;
      linear_store_bf16_vector(tile_out, row0 + 8 * v, token_offset + tok0 + t,
                               load_vec<uint4>(staged + t * S::kStagePitch + 8 * v));
    }
  }
}

}  // namespace ops::detail
