#pragma once
// NVFP4 A4 tiled tensor-core kernel: E2M1 activation codes (the A operand,
// 16 tokens per fragment) times E2M1 weight codes (the B operand, 8 rows)
// with their E4M3 block scales on the block-scaled FP4 tensor cores
// (m16n8k64, FP32 sums), fed by a stages-deep asynchronous-copy ring of
// 256-element K tiles. Epilogue: alpha x sum (fused with a residual), one
// rounding to BF16, staged in shared memory [token][row tile + 8] and
// written as 16-byte vectors of eight rows. Activation scales row-major.
// An epilogue that finishes token tiles (the token-major SwiGLU of
// linear_swiglu, shared with the FP8 A8 kernel) takes the alpha-scaled
// accumulators and the block storage instead.

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "core/nvfp4_weight_scales.h"
#include "ops/common/fp4.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/fp8/fp8_a8_mma.cuh"
#include "ops/linear/nvfp4/nvfp4_operands.h"
#include "ops/linear/q8/q8_shared.cuh"

namespace ops::detail {

// Byte position of 16-byte chunk `chunk` of shared code row `row` (128-byte
// rows): the chunk index XORed with the row modulo 8.
__device__ __forceinline__ int nvfp4_a4_swizzled_byte(int row, int chunk) {
  return row * 128 + ((chunk ^ row) & 7) * 16;
}

// StaticK: the instance's K (o.k equals it), a whole number of 256-value
// K tiles: the trip count (addresses use o.k, as a constant K spilled the
// single-stage 128 x 128 schedule). Complete: the slice fills every token
// tile, so no token is tested.
template <typename S, int StaticK, bool Complete, typename Epilogue, typename Output, typename Rows>
__global__ void __launch_bounds__(32 * S::kWarps, S::kMinBlocks)
    nvfp4_a4_mma_kernel(Nvfp4A4Operands o, Output output, Epilogue epilogue, Rows rows, int token_offset,
                        int count) {
  constexpr int TT = S::kTokenTile, RT = S::kRowTile, ST = S::kStages, kThreads = 32 * S::kWarps;
  constexpr int kWarpTokens = TT / S::kWarpsT, kWarpRows = RT / S::kWarpsR;
  constexpr int MT = kWarpTokens / 16, NT = kWarpRows / 8;
  unsigned char* smem = q8_shared_storage<S::kSharedBytes, S::kDynamicShared>();
  static_assert(StaticK > 0 && StaticK % 256 == 0, "a static K of whole K tiles");
  const int k = o.k;
  constexpr int steps = StaticK / 256;
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int row0 = static_cast<int>(blockIdx.x) * RT;
  const int tok0 = static_cast<int>(blockIdx.y) * TT;  // within the slice
  const int valid = Complete ? TT : (count - tok0 < TT ? count - tok0 : TT);
  const std::int64_t first = static_cast<std::int64_t>(token_offset) + tok0;
  const auto* x_codes = reinterpret_cast<const unsigned char*>(o.activation_codes) + first * (k / 2);
  const auto* x_scales = reinterpret_cast<const unsigned char*>(o.activation_scales) + first * (k / 16);
  const auto* codes = reinterpret_cast<const unsigned char*>(o.weight_codes);
  const auto* scales = reinterpret_cast<const unsigned char*>(o.weight_scales);
  // Stage layout: activation codes, weight codes, activation scales, weight
  // scales (16 bytes per token and per row).
  auto load = [&](int stage, int step) {
    unsigned char* a = smem + stage * S::kStageBytes;
    unsigned char* b = a + TT * 128;
    unsigned char* as = b + RT * 128;
    unsigned char* bs = as + TT * 16;
    const std::int64_t byte0 = static_cast<std::int64_t>(step) * 128;
    for (int i = thread; i < TT * 9; i += kThreads) {
      const int t = i / 9, c = i % 9;
      const bool inside = t < valid;
      const std::int64_t token = inside ? t : 0;  // clamped address, zero-filled
      if (c < 8) {
        cp_async_zfill<16, Cache::L2Only>(a + nvfp4_a4_swizzled_byte(t, c),
                                          x_codes + token * (k / 2) + byte0 + 16 * c, inside ? 16u : 0u);
      } else {
        cp_async_zfill<16, Cache::L2Only>(as + 16 * t, x_scales + token * (k / 16) + 16 * step,
                                          inside ? 16u : 0u);
      }
    }
    for (int i = thread; i < RT * 12; i += kThreads) {
      const int r = i / 12, c = i % 12;
      const std::int64_t row = rows.weight_row(row0, r);
      if (c < 8) {
        cp_async<16, Cache::L2Only>(b + nvfp4_a4_swizzled_byte(r, c), codes + row * (k / 2) + byte0 + 16 * c);
      } else {
        // The four scales of one 64-element block of the row: one word.
        const int block = 4 * step + (c - 8);
        cp_async<4>(bs + 16 * r + 4 * (c - 8),
                    scales + drelix::nvfp4_weight_scale_offset(row, 64 * block, k));
      }
    }
  };
  for (int s = 0; s < ST; ++s) {
    if (s < steps) load(s, s);
    cp_commit();
  }
  const int warp_token = warp % S::kWarpsT * kWarpTokens;
  const int warp_row = warp / S::kWarpsT * kWarpRows;
  const int g = lane / 4, q = lane % 4;
  float acc[MT][NT][4] = {};
  // The four 64-element steps of a K tile unroll whole unless the
  // accumulators take half the registers the occupancy hint leaves a thread;
  // then two at a time, so that fewer steps' fragments are live (the
  // single-stage 128 x 128 schedule spilled otherwise), and one at a time
  // over a segmented output (which spilled 4 bytes at two).
  constexpr int kRegisterCap = 65536 / (32 * S::kWarps * S::kMinBlocks);
  constexpr bool kSegmented = kLinearOutputFixedRows<Output> != 0;
  constexpr int kStepUnroll = 2 * MT * NT * 4 >= kRegisterCap ? (kSegmented ? 1 : 2) : 4;
  for (int step = 0; step < steps; ++step) {
    cp_wait<ST - 1>();
    __syncthreads();
    const unsigned char* a = smem + step % ST * S::kStageBytes;
    const unsigned char* b = a + TT * 128;
    const unsigned char* as = b + RT * 128;
    const unsigned char* bs = as + TT * 16;
#pragma unroll(kStepUnroll)
    for (int kk = 0; kk < 4; ++kk) {
      std::uint32_t af[MT][4];
      std::uint32_t sa[MT];
#pragma unroll
      for (int m = 0; m < MT; ++m) {
        const int t = warp_token + m * 16;
        ldmatrix_x4(af[m], smem_addr(a + nvfp4_a4_swizzled_byte(t + lane % 16, 2 * kk + lane / 16)));
        sa[m] = load_vec<std::uint32_t>(as + 16 * (t + g + 8 * (q % 2)) + 4 * kk);
      }
#pragma unroll
      for (int j = 0; j < NT; ++j) {
        const int r = warp_row + j * 8;
        std::uint32_t bf[2];
        ldmatrix_x2(bf, smem_addr(b + nvfp4_a4_swizzled_byte(r + lane % 8, 2 * kk + lane / 8 % 2)));
        const auto sb = load_vec<std::uint32_t>(bs + 16 * (r + g) + 4 * kk);
#pragma unroll
        for (int m = 0; m < MT; ++m) mma_nvfp4_e4m3(acc[m][j], af[m], bf, sa[m], sb);
      }
    }
    __syncthreads();
    if (step + ST < steps) load(step % ST, step + ST);
    cp_commit();
  }
  cp_wait<0>();
  __syncthreads();
  // Output staging reuses the ring (every copy has landed and been read).
  if constexpr (kFp8A8TileEpilogue<Epilogue>) {
    // A token-tile epilogue (the token-major SwiGLU) takes alpha x sum.
    for_each_mma_accumulator<MT, NT>(lane, [&](int m, int j, int e, int, int) { acc[m][j][e] *= o.alpha; });
    epilogue.template finish_tile<S, false>(
        acc, output, smem,
        Fp8A8TokenTile{row0, token_offset + tok0, valid, warp_token, warp_row, lane, thread});
  } else {
    auto* staged = reinterpret_cast<std::uint16_t*>(smem);
    // Accumulator rows are tokens and columns weight rows.
    for_each_mma_accumulator<MT, NT>(lane, [&](int m, int j, int e, int fragment_row, int fragment_column) {
      const int t = warp_token + fragment_row;
      const int r = warp_row + fragment_column;
      if (t >= valid) return;
      const int token = token_offset + tok0 + t, row = row0 + r;
      float result;
      if constexpr (std::is_same_v<Epilogue, LinearResidualAddEpilogue>) {
        result = __fmaf_rn(acc[m][j][e], o.alpha, epilogue.residual.load(row, token));
      } else {
        result = epilogue.apply(acc[m][j][e] * o.alpha, row, token);
      }
      staged[t * S::kStagePitch + r] = linear_round_bf16(result);
    });
    __syncthreads();
    const auto tile_out = linear_output_tile<RT>(output, row0);
    for (int i = thread; i < TT * (RT / 8); i += kThreads) {
      const int t = i / (RT / 8), v = i % (RT / 8);
      if (t >= valid) continue;
      linear_store_bf16_vector(tile_out, row0 + 8 * v, token_offset + tok0 + t,
                               load_vec<uint4>(staged + t * S::kStagePitch + 8 * v));
    }
  }
}

}  // namespace ops::detail
