#pragma once
// FP8 A16 tiled tensor-core kernel: a block covers a row tile x token tile.
// Per K step the block's E4M3 code tile, fetched asynchronously into a
// staging tile, is converted once into a BF16 weight tile in shared memory
// (exact); the activation tile is staged in one or two buffers; warps then
// multiply BF16 fragments with m16n8k16 MMAs into FP32. The next code tile
// (and, with two buffers, the next activation tile) is in flight while the
// current step multiplies. The row scale multiplies each sum before the
// epilogue.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/linear/bf16/bf16_mma_kernels.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/fp8/fp8_a16_codec.cuh"
#include "ops/linear/q8/q8_a16_mma.cuh"

namespace ops::detail {

// Byte position of 16-byte code piece `piece` of code-tile row `row`: the
// piece index XORed with the row within the row's KTile / 16 pieces.
template <int KTile>
__device__ __forceinline__ int fp8_a16_code_offset(int row, int piece) {
  constexpr int kPieces = KTile / 16;
  return row * KTile + (piece ^ (row & (kPieces - 1) & 7)) * 16;
}

// Element position of column `column` (a multiple of 8 or within one
// 16-byte piece) of BF16 weight-tile row `row` (the swizzle of
// bf16_tile_offset).
template <int KTile>
__device__ __forceinline__ int fp8_a16_shared_col_64(int row, int column) {
  return bf16_tile_offset<KTile>(row, column / 8) + column % 8;
}

// Grid (N / row tile, token tiles of the slice): block (b, y) covers rows b x
// row tile and tokens token_offset + y x token tile of the slice of `count`
// tokens. WholeTokens: count is a multiple of the token tile.
template <typename S, int K, bool WholeTokens, typename Output, typename Epilogue, typename Rows>
__global__ void __launch_bounds__(32 * S::kWarps, S::kMinBlocks)
    fp8_a16_mma_kernel(const std::uint16_t* x, const unsigned char* codes, const std::uint16_t* scales,
                       Output output, Epilogue epilogue, Rows rows, int n, int k, int token_offset,
                       int count) {
  constexpr int RT = S::kRowTile, TT = S::kTokenTile, KT = S::kKTile, AS = S::kActivationStages;
  constexpr int kSteps = K / KT, kThreads = 32 * S::kWarps;
  constexpr int kWarpsM = RT / S::kWarpRows, MT = S::kWarpRows / 16, NT = S::kWarpTokens / 8;
  constexpr Cache kX = static_cast<Cache>(S::kActivationCache);
  constexpr Cache kW = static_cast<Cache>(S::kWeightCache);
  static_assert(K % KT == 0);
  (void)n;
  (void)k;
  auto* weights = dynamic_shared<std::uint16_t>();
  std::uint16_t* activations = weights + RT * KT;
  auto* code_tile = reinterpret_cast<unsigned char*>(activations + AS * TT * KT);
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int row0 = static_cast<int>(blockIdx.x) * RT;
  const int tok0 = static_cast<int>(blockIdx.y) * TT;  // within the slice
  const int valid = WholeTokens ? TT : (count - tok0 < TT ? count - tok0 : TT);
  const std::uint16_t* xg = x + static_cast<std::int64_t>(token_offset + tok0) * K;
  auto copy_codes = [&](int step) {
    for (int i = thread; i < RT * KT / 16; i += kThreads) {
      const int r = i / (KT / 16), p = i % (KT / 16);
      cp_async<16, kW>(code_tile + fp8_a16_code_offset<KT>(r, p),
                       codes + static_cast<std::int64_t>(rows.weight_row(row0, r)) * K +
                           static_cast<std::int64_t>(step) * KT + 16 * p);
    }
  };
  auto copy_activations = [&](int step, int buffer) {
    bf16_copy_tile<KT, K, kX>(activations + buffer * TT * KT, xg + static_cast<std::int64_t>(step) * KT, TT,
                              valid, thread, kThreads);
  };
  copy_activations(0, 0);
  copy_codes(0);
  cp_commit();
  float acc[MT][NT][4] = {};
  for (int step = 0; step < kSteps; ++step) {
    cp_wait<0>();
    __syncthreads();
    for (int i = thread; i < RT * KT / 16; i += kThreads) {  // codes -> BF16, 16 per thread step
      const int r = i / (KT / 16), p = i % (KT / 16);
      const uint4 v = load_vec<uint4>(code_tile + fp8_a16_code_offset<KT>(r, p));
      const std::uint32_t words[4] = {v.x, v.y, v.z, v.w};
      std::uint32_t o[8];
#pragma unroll
      for (int j = 0; j < 8; ++j) o[j] = fp8_e4m3x2_to_bf16x2_bits(words[j / 2] >> (16 * (j % 2)));
      store_vec<std::uint16_t>(weights + fp8_a16_shared_col_64<KT>(r, 16 * p),
                               make_uint4(o[0], o[1], o[2], o[3]));
      store_vec<std::uint16_t>(weights + fp8_a16_shared_col_64<KT>(r, 16 * p + 8),
                               make_uint4(o[4], o[5], o[6], o[7]));
    }
    __syncthreads();
    const int buffer = AS == 2 ? step % 2 : 0;
    if (step + 1 < kSteps) {
      copy_codes(step + 1);  // the staging tile was just consumed
      if constexpr (AS == 2) copy_activations(step + 1, (step + 1) % 2);
      cp_commit();
    }
    bf16_tile_products<KT, MT, NT>(acc, weights, warp % kWarpsM * S::kWarpRows,
                                   activations + buffer * TT * KT, warp / kWarpsM * S::kWarpTokens, lane);
    if constexpr (AS == 1) {
      if (step + 1 < kSteps) {
        __syncthreads();  // every warp is done with the single buffer
        copy_activations(step + 1, 0);
        cp_commit();
      }
    }
  }
  const int warp_row = warp % kWarpsM * S::kWarpRows;
#pragma unroll
  for (int m = 0; m < MT; ++m) {
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      const int r = warp_row + m * 16 + lane / 4 + 8 * h;
      const float scale = __uint_as_float(static_cast<std::uint32_t>(scales[rows.weight_row(row0, r)]) << 16);
#pragma unroll
      for (int j = 0; j < NT; ++j) {
        acc[m][j][2 * h] *= scale;
        acc[m][j][2 * h + 1] *= scale;
      }
    }
  }
  if constexpr (kQ8MmaTileEpilogue<Epilogue>) {
    // A tile epilogue (SwiGLU) pairs rows across the block's row tile.
    const int tok0_abs = token_offset + tok0;
    epilogue.template finish_tile<S, WholeTokens>(
        acc, output, rows,
        Q8MmaTile{reinterpret_cast<unsigned char*>(weights), row0, tok0_abs, token_offset + count, n,
                  warp_row, warp / kWarpsM * S::kWarpTokens, lane, thread});
  } else {
    bf16_finish_warp_tile<RT, WholeTokens>(acc, output, epilogue, row0, row0 + warp_row,
                                           tok0 + warp / kWarpsM * S::kWarpTokens, token_offset, count, lane);
  }
}

}  // namespace ops::detail
