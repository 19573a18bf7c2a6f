#pragma once
// BF16 tensor-core kernels: the tiled MMA kernel (one row tile x token tile
// per block, a stages-deep cp.async ring over K) and the sliced-K kernel (the
// block's warps split K, each with its own ring, and sum their tiles in
// shared memory). Weight rows are the A operand (rows x K, K contiguous),
// tokens the B operand (K contiguous per token); shared tiles hold 16-byte
// chunks swizzled by XOR with the row index so ldmatrix reads are free of
// bank conflicts. FP32 accumulation, one rounding per output element.

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/common/epilogue.cuh"

namespace ops::detail {

// Element offset of 16-byte chunk `chunk` of row `row` in a tile of rows of
// KTile elements (KTile / 8 chunks, a multiple of 8).
template <int KTile>
__device__ __forceinline__ int bf16_tile_offset(int row, int chunk) {
  return row * KTile + ((chunk ^ (row & 7)) * 8);
}

// Copies `rows` rows x KTile features starting at `source` (row stride K)
// into a swizzled shared tile; rows at or past `valid_rows` are zero-filled.
// Threads `thread` of `threads` share the chunks.
template <int KTile, int K, Cache Policy>
__device__ __forceinline__ void bf16_copy_tile(std::uint16_t* tile, const std::uint16_t* source, int rows,
                                               int valid_rows, int thread, int threads) {
  constexpr int kChunks = KTile / 8;
  for (int i = thread; i < rows * kChunks; i += threads) {
    const int row = i / kChunks;
    const int chunk = i % kChunks;
    const bool inside = row < valid_rows;
    const std::uint16_t* from = source + (inside ? static_cast<std::int64_t>(row) * K + chunk * 8 : 0);
    cp_async_zfill<16, Policy>(tile + bf16_tile_offset<KTile>(row, chunk), from, inside ? 16u : 0u);
  }
}

// acc[m][n] += A(rows a_row .. +16 x MTiles) x B(tokens b_row .. +8 x NTiles)
// over the KTile features of one stage.
template <int KTile, int MTiles, int NTiles>
__device__ __forceinline__ void bf16_tile_products(float (&acc)[MTiles][NTiles][4],
                                                   const std::uint16_t* a_tile, int a_row,
                                                   const std::uint16_t* b_tile, int b_row, int lane) {
#pragma unroll
  for (int kk = 0; kk < KTile / 16; ++kk) {
    std::uint32_t a[MTiles][4];
#pragma unroll
    for (int m = 0; m < MTiles; ++m) {
      const int row = a_row + m * 16 + lane % 16;
      ldmatrix_x4(a[m], smem_addr(a_tile + bf16_tile_offset<KTile>(row, kk * 2 + lane / 16)));
    }
    std::uint32_t b[NTiles][2];
#pragma unroll
    for (int n = 0; n < NTiles; n += 2) {
      if (n + 1 < NTiles) {
        std::uint32_t r[4];
        const int row = b_row + n * 8 + lane % 8 + lane / 16 * 8;
        ldmatrix_x4(r, smem_addr(b_tile + bf16_tile_offset<KTile>(row, kk * 2 + lane / 8 % 2)));
        b[n][0] = r[0];
        b[n][1] = r[1];
        b[n + 1][0] = r[2];
        b[n + 1][1] = r[3];
      } else {
        const int row = b_row + n * 8 + lane % 8;
        ldmatrix_x2(b[n], smem_addr(b_tile + bf16_tile_offset<KTile>(row, kk * 2 + lane / 8 % 2)));
      }
    }
#pragma unroll
    for (int m = 0; m < MTiles; ++m) {
#pragma unroll
      for (int n = 0; n < NTiles; ++n) mma_bf16(acc[m][n], a[m], b[n]);
    }
  }
}

// Finishes a warp's MTiles x NTiles accumulator fragments: rows from
// `warp_row`, slice-relative tokens from `warp_token` (tokens at or past
// `count` are skipped unless WholeTokens), each through the epilogue and the
// output tile of the block's first row `row0`, once.
template <int RowTile, bool WholeTokens, int MTiles, int NTiles, typename Output, typename Epilogue>
__device__ __forceinline__ void bf16_finish_warp_tile(const float (&acc)[MTiles][NTiles][4],
                                                      const Output& out, const Epilogue& epilogue, int row0,
                                                      int warp_row, int warp_token, int token_offset,
                                                      int count, int lane) {
  const auto tile_out = linear_output_tile<RowTile>(out, row0);
  for_each_mma_accumulator<MTiles, NTiles>(lane,
                                           [&](int m, int j, int e, int fragment_row, int fragment_column) {
                                             const int row = warp_row + fragment_row;
                                             const int tok = warp_token + fragment_column;
                                             if (WholeTokens || tok < count) {
                                               const int t = token_offset + tok;
                                               tile_out.store(row, t, epilogue.apply(acc[m][j][e], row, t));
                                             }
                                           });
}

// Grid (token tiles x row tiles): block b covers row tile b / token tiles and
// token tile b % token tiles of the slice [token_offset, token_offset +
// count). WholeTokens: count is a multiple of the token tile.
template <typename Schedule, int K, bool WholeTokens, typename Output, typename Epilogue>
__global__ void __launch_bounds__(32 * Schedule::kWarps, Schedule::kMinBlocks)
    bf16_a16_mma_kernel(const std::uint16_t* x, const std::uint16_t* w, Output out, Epilogue epilogue, int n,
                        int k, int token_offset, int count) {
  constexpr int RT = Schedule::kRowTile, TT = Schedule::kTokenTile, KT = Schedule::kKTile;
  constexpr int S = Schedule::kStages, kSteps = K / KT;
  constexpr int kWarpsM = RT / Schedule::kWarpRows;
  constexpr int MT = Schedule::kWarpRows / 16, NT = Schedule::kWarpTokens / 8;
  constexpr int kThreads = 32 * Schedule::kWarps;
  constexpr Cache kW = static_cast<Cache>(Schedule::kWeightCache);
  constexpr Cache kX = static_cast<Cache>(Schedule::kActivationCache);
  static_assert(K % KT == 0 && S >= 2);
  (void)n;
  (void)k;
  std::uint16_t* smem = dynamic_shared<std::uint16_t>();
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int token_tiles = (count + TT - 1) / TT;
  const int row0 = static_cast<int>(blockIdx.x) / token_tiles * RT;
  const int tok0 = static_cast<int>(blockIdx.x) % token_tiles * TT;
  const int valid = WholeTokens ? TT : (count - tok0 < TT ? count - tok0 : TT);
  const std::uint16_t* wg = w + static_cast<std::int64_t>(row0) * K;
  const std::uint16_t* xg = x + static_cast<std::int64_t>(token_offset + tok0) * K;
  auto load = [&](int stage, int step) {
    std::uint16_t* a = smem + stage * (RT + TT) * KT;
    bf16_copy_tile<KT, K, kW>(a, wg + step * KT, RT, RT, thread, kThreads);
    bf16_copy_tile<KT, K, kX>(a + RT * KT, xg + step * KT, TT, valid, thread, kThreads);
  };
  float acc[MT][NT][4] = {};
#pragma unroll
  for (int s = 0; s < S - 1; ++s) {
    if (s < kSteps) load(s, s);
    cp_commit();
  }
  for (int step = 0; step < kSteps; ++step) {
    cp_wait<S - 2>();
    __syncthreads();
    if (step + S - 1 < kSteps) load((step + S - 1) % S, step + S - 1);
    cp_commit();
    const std::uint16_t* a = smem + step % S * (RT + TT) * KT;
    bf16_tile_products<KT, MT, NT>(acc, a, warp % kWarpsM * Schedule::kWarpRows, a + RT * KT,
                                   warp / kWarpsM * Schedule::kWarpTokens, lane);
  }
  cp_wait<0>();
  bf16_finish_warp_tile<RT, WholeTokens>(
      acc, out, epilogue, row0, row0 + warp % kWarpsM * Schedule::kWarpRows,
      tok0 + warp / kWarpsM * Schedule::kWarpTokens, token_offset, count, lane);
}

// Grid (N / row tile, token tiles of the slice); the kWarps warps split K
// into equal slices, each with its own stages-deep ring, then the warps'
// FP32 tiles are summed in warp order and each element finished once.
template <typename Schedule, int K, typename Output, typename Epilogue>
__global__ void __launch_bounds__(32 * Schedule::kWarps)
    bf16_a16_sliced_k_mma_kernel(const std::uint16_t* x, const std::uint16_t* w, Output out,
                                 Epilogue epilogue, int n, int k, int count, int token_offset) {
  constexpr int RT = Schedule::kRowTile, TT = Schedule::kTokenTile, KT = Schedule::kKTile;
  constexpr int S = Schedule::kStages, W = Schedule::kWarps;
  constexpr int kSlice = K / W, kSteps = kSlice / KT;
  constexpr Cache kW = static_cast<Cache>(Schedule::kWeightCache);
  constexpr Cache kX = static_cast<Cache>(Schedule::kActivationCache);
  static_assert(K % W == 0 && kSlice % KT == 0 && S >= 2);
  static_assert(W * RT * TT * 4 <= Schedule::kSharedBytes, "the reduction must fit the pipeline's memory");
  (void)n;
  (void)k;
  std::uint16_t* smem = dynamic_shared<std::uint16_t>();
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int row0 = static_cast<int>(blockIdx.x) * RT;
  const int tok0 = static_cast<int>(blockIdx.y) * TT;
  const int valid = count - tok0 < TT ? count - tok0 : TT;
  const std::int64_t k0 = static_cast<std::int64_t>(warp) * kSlice;
  const std::uint16_t* wg = w + static_cast<std::int64_t>(row0) * K + k0;
  const std::uint16_t* xg = x + static_cast<std::int64_t>(token_offset + tok0) * K + k0;
  std::uint16_t* ring = smem + warp * S * (RT + TT) * KT;
  auto load = [&](int stage, int step) {
    std::uint16_t* a = ring + stage * (RT + TT) * KT;
    bf16_copy_tile<KT, K, kW>(a, wg + step * KT, RT, RT, lane, 32);
    bf16_copy_tile<KT, K, kX>(a + RT * KT, xg + step * KT, TT, valid, lane, 32);
  };
  float acc[RT / 16][TT / 8][4] = {};
#pragma unroll
  for (int s = 0; s < S - 1; ++s) {
    if (s < kSteps) load(s, s);
    cp_commit();
  }
  for (int step = 0; step < kSteps; ++step) {
    cp_wait<S - 2>();
    __syncwarp();
    if (step + S - 1 < kSteps) load((step + S - 1) % S, step + S - 1);
    cp_commit();
    const std::uint16_t* a = ring + step % S * (RT + TT) * KT;
    bf16_tile_products<KT, RT / 16, TT / 8>(acc, a, 0, a + RT * KT, 0, lane);
  }
  cp_wait<0>();
  __syncthreads();
  float* partial = dynamic_shared<float>();
  for_each_mma_accumulator<RT / 16, TT / 8>(
      lane, [&](int m, int j, int e, int r, int t) { partial[(warp * RT + r) * TT + t] = acc[m][j][e]; });
  __syncthreads();
  const auto tile_out = linear_output_tile<RT>(out, row0);
  for (int i = thread; i < RT * TT; i += 32 * W) {
    const int r = i / TT, t = i % TT;
    if (t >= valid) continue;
    float sum = partial[r * TT + t];
    for (int v = 1; v < W; ++v) sum += partial[(v * RT + r) * TT + t];
    const int row = row0 + r, tok = token_offset + tok0 + t;
    tile_out.store(row, tok, epilogue.apply(sum, row, tok));
  }
}

}  // namespace ops::detail
