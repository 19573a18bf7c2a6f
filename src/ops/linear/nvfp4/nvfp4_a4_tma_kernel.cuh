#pragma once
// NVFP4 A4 GEMM over tensor-memory-accelerator tiles: a block owns 128
// weight rows and P tokens over the whole of K. One producer thread streams
// 128-element K steps into an S-deep ring (activation and weight codes with
// the 64-byte swizzle, weight scales every step, activation scales every
// second step into their own ring of slots), announcing each step's bytes
// on the stage's full barrier; eight consumer warps (P/4 tokens x 64 rows
// each) run the block-scaled FP4 MMA and release the stage on its empty
// barrier (with 256 tokens the four producer warps hand their registers to
// the consumers). Epilogue: alpha x sum (with the residual epilogue, then the old
// output element added, for tokens below the token end), rounded to BF16,
// staged [token][136] and stored as 16-byte pieces for tokens below the
// token end.
// With the SwiGLU epilogue row tile i is 64 gate rows (64 i ..) over 64 up
// rows (N/2 + 64 i ..), each a box of codes and of scales per stage; warp
// c takes 32 outputs (32 (c % 2) ..) of both, so the gate and up sums of an
// output meet in one thread: bf16(silu(alpha g) x alpha u), staged
// [token][72] and stored to output rows 64 i .. of the [N/2, T] output.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/fp4.cuh"
#include "ops/common/mbarrier.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/common/registers.cuh"
#include "ops/common/tma.cuh"
#include "ops/common/warp.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear_swiglu/silu.h"

namespace ops::detail {

// Activation codes, weight codes, activation scales, weight scales.
struct Nvfp4A4TmaDescriptors {
  TensorMap maps[4];
};
static_assert(sizeof(Nvfp4A4TmaDescriptors) == 512);

// The epilogue a TMA kernel is compiled for.
enum Nvfp4TmaEpilogue : int { kNvfp4TmaIdentity = 0, kNvfp4TmaResidual = 1, kNvfp4TmaSwiGlu = 2 };

template <int P, int S, int E = kNvfp4TmaIdentity>
struct Nvfp4TmaLayout {
  static constexpr int kScaleSlots = P == 128 ? 3 : 2;
  static constexpr int kWeightScaleBytes = E == kNvfp4TmaSwiGlu ? 2048 : 1024;  // per stage
  static constexpr int kActivation = 0;
  static constexpr int kWeight = kActivation + S * P * 64;
  static constexpr int kActivationScales = kWeight + S * 128 * 64;
  static constexpr int kWeightScales = kActivationScales + kScaleSlots * P * 16;
  static constexpr int kFull = kWeightScales + S * kWeightScaleBytes;
  static constexpr int kEmpty = kFull + S * 8;
  static constexpr int kUsed = kEmpty + S * 8;
  static constexpr int kProducerWarps = P == 128 ? 1 : 4;
  static constexpr int kPitch = E == kNvfp4TmaSwiGlu ? 72 : 136;  // staged BF16 values per token
  static_assert(P * kPitch * 2 <= kFull);
};

// Byte of 16-byte chunk `chunk` of 64-byte row `row` in a 64-byte swizzled
// tile (512-byte aligned).
__device__ __forceinline__ int nvfp4_tma_swizzled(int row, int chunk) {
  return row * 64 + ((chunk ^ (row >> 1)) & 3) * 16;
}

// `Output` is a plain output or, with the identity epilogue, a segmented
// one (each 128-row tile inside one segment). StaticK: the K every launch
// passes (0: read at run time), which fixes the K loops' trip counts.
// L2Promotion (0 or 2, the weight-code map's CUtensorMapL2promotion) only
// names the instance a launch with that map runs; the device code is the same.
template <int P, int S, int E, typename Output = LinearBf16Output, int StaticK = 0, int L2Promotion = 0>
__global__ void __launch_bounds__(32 * (Nvfp4TmaLayout<P, S, E>::kProducerWarps + 8), 1)
    nvfp4_a4_tma_kernel(const __grid_constant__ Nvfp4A4TmaDescriptors maps, float alpha, Output output,
                        int token_end, int n, int operand_k, int token_begin) {
  static_assert(StaticK % 256 == 0 && (L2Promotion == 0 || L2Promotion == 2), "a static K of whole steps");
  const int k = StaticK > 0 ? StaticK : operand_k;
  using Lay = Nvfp4TmaLayout<P, S, E>;
  constexpr bool kSwiGlu = E == kNvfp4TmaSwiGlu;
  auto* smem = tma_dynamic_shared<unsigned char>();
  auto* full = reinterpret_cast<std::uint64_t*>(smem + Lay::kFull);
  auto* empty = reinterpret_cast<std::uint64_t*>(smem + Lay::kEmpty);
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int linear = static_cast<int>(blockIdx.y * gridDim.x + blockIdx.x);
  const int token_tile = linear % static_cast<int>(gridDim.y);
  const int row_block = linear / static_cast<int>(gridDim.y);
  const int token_base = token_begin + P * token_tile;
  const int row_base = (kSwiGlu ? 64 : 128) * row_block;  // first output row
  const int steps = k / 128;
  if (thread == 0) {
    for (int s = 0; s < S; ++s) {
      cta_mbarrier_init(full + s, 1);
      cta_mbarrier_init(empty + s, 8);
    }
    cta_mbarrier_fence_init();
  }
  __syncthreads();
  // With a whole producer warpgroup (256 tokens) the producers give their
  // registers back (40 per thread) and the consumer warpgroups take them
  // (232 per thread): 128 x 40 + 256 x 232 fits the 384 x 168 of the launch.
  constexpr bool kMovesRegisters = Lay::kProducerWarps == 4;
  static_assert(!kMovesRegisters || 128 * 40 + 256 * 232 <= 384 * 168,
                "the moves fit the launch's registers");
  if (warp < Lay::kProducerWarps) {
    if constexpr (kMovesRegisters) release_registers<40>();
    if (thread != 0) return;
    const int scale_tile = token_base / P;
    for (int s = 0; s < steps; ++s) {
      const int stage = s % S;
      cta_mbarrier_wait(empty + stage, ((s / S) & 1) ^ 1);
      const bool scales = s % 2 == 0;
      cta_mbarrier_arrive_expect_tx(full + stage,
                                    P * 64 + 8192 + Lay::kWeightScaleBytes + (scales ? 16 * P : 0));
      tma_load_2d(smem + Lay::kActivation + stage * P * 64, &maps.maps[0], full + stage, 64 * s, token_base);
      unsigned char* weight_scales = smem + Lay::kWeightScales + stage * Lay::kWeightScaleBytes;
      if constexpr (kSwiGlu) {
        // Gate box over up box; the scales of each are those of its whole
        // 128-row scale tile.
        for (int half = 0; half < 2; ++half) {
          const int first = half * (n / 2) + row_base;
          tma_load_2d(smem + Lay::kWeight + stage * 8192 + 4096 * half, &maps.maps[1], full + stage, 64 * s,
                      first);
          tma_load_2d(weight_scales + 1024 * half, &maps.maps[3], full + stage, 0,
                      first / 128 * (k / 2) + 64 * s);
        }
      } else {
        tma_load_2d(smem + Lay::kWeight + stage * 8192, &maps.maps[1], full + stage, 64 * s, row_base);
        tma_load_2d(weight_scales, &maps.maps[3], full + stage, 0, row_block * (k / 2) + 64 * s);
      }
      if (scales) {
        tma_load_2d(smem + Lay::kActivationScales + (s / 2) % Lay::kScaleSlots * P * 16, &maps.maps[2],
                    full + stage, 0, (scale_tile * (k / 256) + s / 2) * 16);
      }
    }
    return;
  }
  if constexpr (kMovesRegisters) claim_registers<232>();
  constexpr int MT = P / 4 / 16;
  const int c = warp - Lay::kProducerWarps;
  // SwiGLU: tile rows r0 .. r0 + 31 of the gate box (j < 4) and of the up
  // box (j >= 4, 64 tile rows further).
  const int t0 = c / 2 * (P / 4), r0 = (kSwiGlu ? 32 : 64) * (c % 2);
  const int g = lane / 4, q = lane % 4;
  float acc[MT][8][4] = {};
  for (int s = 0; s < steps; ++s) {
    const int stage = s % S;
    cta_mbarrier_wait(full + stage, (s / S) & 1);
    const unsigned char* a = smem + Lay::kActivation + stage * P * 64;
    const unsigned char* b = smem + Lay::kWeight + stage * 8192;
    const unsigned char* as =
        smem + Lay::kActivationScales + (s / 2) % Lay::kScaleSlots * P * 16 + 8 * (s % 2);
    const unsigned char* bs = smem + Lay::kWeightScales + stage * Lay::kWeightScaleBytes;
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      std::uint32_t af[MT][4];
      std::uint32_t sa[MT];
#pragma unroll
      for (int m = 0; m < MT; ++m) {
        const int t = t0 + 16 * m;
        ldmatrix_x4(af[m], smem_addr(a + nvfp4_tma_swizzled(t + lane % 16, 2 * h + lane / 16)));
        sa[m] = load_vec<std::uint32_t>(as + 16 * (t + g + 8 * (q % 2)) + 4 * h);
      }
#pragma unroll
      for (int j = 0; j < 8; ++j) {
        const int r = kSwiGlu ? 64 * (j / 4) + r0 + 8 * (j % 4) : r0 + 8 * j;
        std::uint32_t bf[2];
        ldmatrix_x2(bf, smem_addr(b + nvfp4_tma_swizzled(r + lane % 8, 2 * h + lane / 8 % 2)));
        // The row's place in the 128-row scale tile its box holds.
        const int box = kSwiGlu ? (r + g) / 64 : 0;
        const int row = kSwiGlu ? row_base % 128 + (r + g) % 64 : r + g;
        const auto sb = load_vec<std::uint32_t>(bs + 1024 * box + 512 * h + (row % 32) * 16 + (row / 32) * 4);
#pragma unroll
        for (int m = 0; m < MT; ++m) mma_nvfp4_e4m3(acc[m][j], af[m], bf, sa[m], sb);
      }
    }
    __syncwarp();
    if (lane == 0) cta_mbarrier_arrive(empty + stage);
  }
  named_barrier_sync(1, 256);
  auto* staged = reinterpret_cast<std::uint16_t*>(smem);
  if constexpr (kSwiGlu) {
#pragma unroll
    for (int m = 0; m < MT; ++m) {
#pragma unroll
      for (int j = 0; j < 4; ++j) {
#pragma unroll
        for (int e = 0; e < 4; e += 2) {
          const int t = t0 + mma_accumulator_row(lane, m, e), o = r0 + mma_accumulator_column(lane, j, e);
          const float v0 = silu(acc[m][j][e] * alpha) * (acc[m][j + 4][e] * alpha);
          const float v1 = silu(acc[m][j][e + 1] * alpha) * (acc[m][j + 4][e + 1] * alpha);
          const std::uint32_t pair = static_cast<std::uint32_t>(linear_round_bf16(v0)) |
                                     (static_cast<std::uint32_t>(linear_round_bf16(v1)) << 16);
          store_vec<std::uint16_t>(staged + t * Lay::kPitch + o, pair);
        }
      }
    }
    named_barrier_sync(1, 256);
    for (int piece = thread - 32 * Lay::kProducerWarps; piece < P * 8; piece += 256) {
      const int t = piece / 8, v = piece % 8;
      if (token_base + t >= token_end) continue;
      output.store_vector(row_base + 8 * v, token_base + t,
                          load_vec<uint4>(staged + t * Lay::kPitch + 8 * v));
    }
  } else {
#pragma unroll
    for (int m = 0; m < MT; ++m) {
#pragma unroll
      for (int j = 0; j < 8; ++j) {
#pragma unroll
        for (int e = 0; e < 4; e += 2) {
          const int t = t0 + mma_accumulator_row(lane, m, e), r = r0 + mma_accumulator_column(lane, j, e);
          float v0 = acc[m][j][e] * alpha, v1 = acc[m][j][e + 1] * alpha;
          if constexpr (E == kNvfp4TmaResidual) {
            if (token_base + t < token_end) {
              const LinearBf16InputView residual{output.data, output.token_stride, 0};
              v0 = __fadd_rn(v0, residual.load(row_base + r, token_base + t));
              v1 = __fadd_rn(v1, residual.load(row_base + r + 1, token_base + t));
            }
          }
          const std::uint32_t pair = static_cast<std::uint32_t>(linear_round_bf16(v0)) |
                                     (static_cast<std::uint32_t>(linear_round_bf16(v1)) << 16);
          store_vec<std::uint16_t>(staged + t * Lay::kPitch + r, pair);
        }
      }
    }
    named_barrier_sync(1, 256);
    const auto tile_output = linear_output_tile<128>(output, row_base);
    for (int piece = thread - 32 * Lay::kProducerWarps; piece < P * 16; piece += 256) {
      const int t = piece / 16, v = piece % 16;
      if (token_base + t >= token_end) continue;
      tile_output.store_vector(row_base + 8 * v, token_base + t,
                               load_vec<uint4>(staged + t * Lay::kPitch + 8 * v));
    }
  }
}

}  // namespace ops::detail
