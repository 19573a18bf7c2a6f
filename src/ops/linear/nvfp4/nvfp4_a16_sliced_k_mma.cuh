#pragma once
// NVFP4 sliced-K tensor-core kernel (token tiles of 8 to 64): a block owns
// 16 weight rows and one token tile; every stage covers C = warps x 32 x
// chunk elements of K, copied asynchronously (codes, scale words and the
// tile's BF16 activations, tokens past the slice zero-filled) into one of
// two alternating buffers. Each warp copies the activations of its own K
// range; a token's row of the stage is stored with the 16-byte chunks of
// every 128 bytes XOR-swizzled by the token (chunk c at c XOR (token mod
// 8)), so the eight token rows of an ldmatrix fall on distinct banks. Warp
// w multiplies its 32 x chunk elements: A fragments are the rows decoded to
// BF16 (code x E4M3 scale, rounded to nearest), B fragments the activations
// by `ldmatrix_x2`, m16n8k16 with FP32 sums. The warps' partial tiles are
// summed in pairs through shared memory (odd warps hand theirs to their
// even neighbour, warp 0 then adds the pair sums of warps 2, 4, 6 in that
// order) and warp 0 finishes: weight_scale x sum (fused with a residual),
// one rounding to BF16. With a
// SwiGLU pair epilogue tile rows 0-7 are gate rows and 8-15 their up rows
// (the rows policy places them); block b writes outputs 8b .. 8b + 7.

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "core/nvfp4_weight_scales.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/nvfp4/nvfp4_a16_decode.cuh"
#include "ops/linear/nvfp4/nvfp4_operands.h"
#include "ops/linear/nvfp4/nvfp4_swiglu_hooks.cuh"
#include "ops/linear/q8/q8_shared.cuh"

namespace ops::detail {

// The stored position of 16-byte chunk p of a token's activation row: the
// chunk index inside every 128 bytes XORed with the token's low three bits.
__device__ __forceinline__ int nvfp4_sliced_k_chunk(int token, int p) { return (p & ~7) | ((p ^ token) & 7); }

// StaticK: the instance's K (o.k equals it), so the stage count is a
// compile-time constant.
template <typename S, int StaticK, typename Output, typename Epilogue, typename Rows>
__global__ void __launch_bounds__(32 * S::kWarps, S::kMinBlocks)
    nvfp4_a16_sliced_k_mma_kernel(Nvfp4A16Operands o, Output output, Epilogue epilogue, Rows rows,
                                  int token_offset) {
  constexpr int W = S::kWarps, TT = S::kTokenTile, C = S::kStageK, kThreads = 32 * W, NT = TT / 8;
  constexpr int WK = C / W;  // elements of K per warp and stage
  unsigned char* smem = q8_shared_storage<S::kSharedBytes, S::kDynamicShared>();
  static_assert(StaticK > 0 && StaticK % C == 0, "a static K of whole stages");
  constexpr int k = StaticK, stages = k / C;
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int row0 = static_cast<int>(blockIdx.x) * 16;
  const int tok0 = token_offset + static_cast<int>(blockIdx.y) * TT;
  const int valid = o.tokens - tok0 < TT ? o.tokens - tok0 : TT;
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x);
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes);
  const auto* scales = reinterpret_cast<const unsigned char*>(o.scales);
  // Buffer layout: codes [16][C/2], scales [16][C/16], activations [TT][C].
  auto load = [&](int buffer, int stage) {
    unsigned char* cb = smem + buffer * S::kStageBytes;
    unsigned char* sb = cb + S::kCodeBytes;
    auto* ab = reinterpret_cast<std::uint16_t*>(sb + S::kScaleBytes);
    const std::int64_t e0 = static_cast<std::int64_t>(stage) * C;
    for (int i = thread; i < 16 * (C / 32); i += kThreads) {
      const int r = i / (C / 32), p = i % (C / 32);
      const std::int64_t row = rows.weight_row(row0, r);
      cp_async<16, Cache::L2Only>(cb + r * (C / 2) + 16 * p, codes + row * (k / 2) + e0 / 2 + 16 * p);
    }
    for (int i = thread; i < 16 * (C / 64); i += kThreads) {
      const int r = i / (C / 64), p = i % (C / 64);
      const std::int64_t row = rows.weight_row(row0, r);
      cp_async<4>(sb + r * (C / 16) + 4 * p, scales + drelix::nvfp4_weight_scale_offset(row, e0 + 64 * p, k));
    }
    for (int i = lane; i < TT * (WK / 8); i += 32) {
      const int t = i / (WK / 8), p = warp * (WK / 8) + i % (WK / 8);
      const bool inside = t < valid;
      const std::int64_t token = tok0 + (inside ? t : 0);
      cp_async_zfill<16>(ab + t * C + 8 * nvfp4_sliced_k_chunk(t, p), x + token * k + e0 + 8 * p,
                         inside ? 16u : 0u);
    }
  };
  load(0, 0);
  cp_commit();
  const int g = lane / 4, q = lane % 4;
  float acc[NT][4] = {};
  for (int stage = 0; stage < stages; ++stage) {
    if (stage + 1 < stages) load((stage + 1) % 2, stage + 1);
    cp_commit();
    cp_wait<1>();
    __syncthreads();
    const unsigned char* cb = smem + stage % 2 * S::kStageBytes;
    const unsigned char* sb = cb + S::kCodeBytes;
    const auto* ab = reinterpret_cast<const std::uint16_t*>(sb + S::kScaleBytes);
    for (int kk = warp * WK; kk < (warp + 1) * WK; kk += 16) {
      std::uint32_t af[4];
#pragma unroll
      for (int j = 0; j < 4; ++j) {
        const int r = g + 8 * (j % 2), e = kk + 2 * q + 8 * (j / 2);
        af[j] = nvfp4_scaled_pair_bf16(cb[r * (C / 2) + e / 2], decode_nvfp4_e4m3(sb[r * (C / 16) + e / 16]));
      }
#pragma unroll
      for (int n = 0; n < NT; ++n) {
        // Lanes 0-7 address tokens 8n .. 8n + 7 at kk, lanes 8-15 at kk + 8.
        const int t = 8 * n + lane % 8;
        std::uint32_t bf[2];
        ldmatrix_x2(bf, smem_addr(ab + t * C + 8 * nvfp4_sliced_k_chunk(t, kk / 8 + lane / 8 % 2)));
        mma_bf16(acc[n], af, bf);
      }
    }
    __syncthreads();
  }
  // Pair sums through slots [W / 2][16][TT] that reuse the buffers: odd
  // warp w hands its tile to slot w / 2; even warp w adds it and, unless it
  // is warp 0, stores the pair sum in the same slot (each lane rereads and
  // rewrites only its own elements); warp 0 adds slots 1, 2, ... in order
  // and leaves the total in slot 0 for the epilogue.
  auto* partial = reinterpret_cast<float*>(smem);
  auto slot_at = [&](int slot, int row, int column) -> float& {
    return partial[(slot * 16 + row) * TT + column];
  };
  if (warp % 2 == 1) {
    for_each_mma_accumulator<1, NT>(
        lane, [&](int, int n, int e, int row, int column) { slot_at(warp / 2, row, column) = acc[n][e]; });
  }
  __syncthreads();
  if (warp % 2 == 0) {
    for_each_mma_accumulator<1, NT>(lane, [&](int, int n, int e, int row, int column) {
      acc[n][e] += slot_at(warp / 2, row, column);
      if (warp != 0) slot_at(warp / 2, row, column) = acc[n][e];
    });
  }
  if constexpr (W > 2) __syncthreads();
  if (warp != 0) return;
  for_each_mma_accumulator<1, NT>(lane, [&](int, int n, int e, int row, int column) {
#pragma unroll
    for (int slot = 1; slot < W / 2; ++slot) acc[n][e] += slot_at(slot, row, column);
    slot_at(0, row, column) = acc[n][e];
  });
  __syncwarp();
  if constexpr (kNvfp4SwiGluPairs<Epilogue>) {
    for (int i = lane; i < 8 * TT; i += 32) {
      const int r = i / TT, t = i % TT;
      if (t >= valid) continue;
      const float gate = partial[r * TT + t], up = partial[(r + 8) * TT + t];
      output.store(row0 / 2 + r, tok0 + t, epilogue.apply_pair(gate * o.weight_scale, up * o.weight_scale));
    }
  } else {
    for (int i = lane; i < 16 * TT; i += 32) {
      const int r = i / TT, t = i % TT;
      if (t >= valid) continue;
      const float sum = partial[r * TT + t];
      const int row = row0 + r, token = tok0 + t;
      float result;
      if constexpr (std::is_same_v<Epilogue, LinearResidualAddEpilogue>) {
        result = __fmaf_rn(sum, o.weight_scale, epilogue.residual.load(row, token));
      } else {
        result = epilogue.apply(sum * o.weight_scale, row, token);
      }
      output.store(row, token, result);
    }
  }
}

}  // namespace ops::detail
