#pragma once
// NVFP4 GEMV and SIMT kernels (one token, or a few tokens fixed at compile
// time): each warp owns `kRowsPerWarp` weight rows; per step of 32 lanes x
// `kValuesPerLane` elements a lane decodes its codes with the coefficient
// E4M3 scale x weight_scale of their block and accumulates code x
// coefficient times each token's activation with fused multiply-adds, in
// `Chains` independent FP32 sums per row and token (0 + c0 + c1 + ...). The
// warp reduces each sum and lane 0 hands it to the epilogue. The GEMV groups
// its 16 rows by the 128x4 scale tiles (rows 128(b/8) + 4(b%8) + i + 32j).
// Scale access 0 (GEMV): the block first stages the 16-byte scale chunks
// its rows share (K bytes of static shared memory); per step and row the
// first lane of each four-lane group reads the 32-bit word of the group's
// four scales and a shuffle hands every lane its byte. Scale access 1: each
// lane reads its scale byte from global memory. Activation access 2 (SIMT):
// per step the block copies the step's activations of all its tokens into
// one of two alternating shared buffers (16-byte asynchronous copies, then
// a barrier) and the warps read them there; access 1: each lane loads its
// own activations through the read-only path.
// A capacity instance reads token T - 1 in the place of tokens past T and
// stores only tokens below T; an epilogue that finishes whole rows takes
// the row's tokens below T at once from lane 0. With block order 1 two
// blocks share a row group: block 2g + h takes the `Tokens` tokens from
// h x `Tokens`.
// With a SwiGLU pair epilogue (8 warps, 2 rows per warp) warp w of block b
// owns output o = 8b + w, written at row p = nvfp4_swiglu_output_row(o):
// its two rows are the gate row p and the up row p + half, and lane 0
// finishes both sums of each token at once.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/nvfp4_weight_scales.h"
#include "ops/common/memory.cuh"
#include "ops/common/warp.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/nvfp4/nvfp4_a16_decode.cuh"
#include "ops/linear/nvfp4/nvfp4_swiglu_hooks.cuh"

namespace ops::detail {

// Row `i` (0 .. 15) of GEMV block `block`, warp-major (warp w takes i = 2w
// and 2w + 1).
__device__ __forceinline__ int nvfp4_a16_parent_row(int block, int i) {
  const int w = i / 2, quad = w / 2, j = 2 * (w % 2) + i % 2;
  return 128 * (block / 8) + 4 * (block % 8) + quad + 32 * j;
}

// Output row of SwiGLU output o: the pairs of rows 32 apart in one 128-row
// scale tile, so a block's eight gate rows share two 16-byte scale groups.
__device__ __forceinline__ int nvfp4_swiglu_output_row(int o) {
  return 128 * (o / 128) + 32 * (o % 4) + (o % 128) / 4;
}

// StaticK (the instance's K, a whole number of steps; the run-time K equals
// it) fixes the trip count: the GEMV's K loop is unrolled whole, the
// SIMT's is not (its body holds every token's accumulators), and the SIMT
// addresses its rows with the run-time K (a constant K lets the compiler
// keep one precomputed address per token live, which spills the 16-warp
// schedules).
template <typename S, bool Gemv, int Tokens, bool Exact, int StaticK, typename Output, typename Epilogue,
          typename Rows>
__global__ void __launch_bounds__(32 * S::kWarps, S::kMinBlocks)
    nvfp4_a16_rows_kernel(const std::uint16_t* x, const unsigned char* codes, const unsigned char* scales,
                          float weight_scale, Output output, Epilogue epilogue, Rows rows, int n, int run_k,
                          int tokens) {
  constexpr int R = S::kRowsPerWarp, V = S::kValuesPerLane, STEP = 32 * V;
  constexpr int CH = S::kAccumulatorChains;
  static_assert(StaticK > 0 && StaticK % STEP == 0, "a static K of whole steps");
  const int k = Gemv ? StaticK : run_k;
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  constexpr int kHalves = S::kBlockOrder + 1;
  const int block = static_cast<int>(blockIdx.x) / kHalves;
  const int first_token = Tokens * (static_cast<int>(blockIdx.x) % kHalves);
  constexpr bool kPairs = kNvfp4SwiGluPairs<Epilogue>;
  static_assert(!kPairs || (R == 2 && S::kWarps == 8 && S::kBlockOrder == 0));
  const int pair_row = kPairs ? nvfp4_swiglu_output_row(8 * block + warp) : 0;
  int row[R];
#pragma unroll
  for (int r = 0; r < R; ++r) {
    if constexpr (kPairs) {
      row[r] = pair_row + r * rows.half;
    } else {
      row[r] = Gemv ? rows.weight_row(0, nvfp4_a16_parent_row(block, R * warp + r))
                    : rows.weight_row(block * S::kRowTile, R * warp + r);
    }
  }
  (void)n;
  constexpr bool kStagedScales = Gemv && S::kScaleAccess == 0;
  constexpr bool kStagedActivations = !Gemv && S::kActivationAccess == 2;
  static_assert(!kPairs || !kStagedScales, "SwiGLU pairs read their scales from global memory");
  const int thread = static_cast<int>(threadIdx.x);
  // The staged scale chunks: K bytes.
  __shared__ __align__(16) unsigned char staged_scales[kStagedScales ? StaticK : 16];
  if constexpr (kStagedScales) {
    // The block's rows share the 16-byte scale chunks q = 4(b%8) .. +3 of
    // each 512-byte tile of row tile b/8: 64 contiguous bytes per
    // 64-element block of K, staged once before the K loop.
    unsigned char* staged = staged_scales;
    const unsigned char* tile =
        scales + static_cast<std::int64_t>(block / 8) * (k / 64) * 512 + 64 * (block % 8);
    for (int i = thread; i < k / 16; i += 32 * S::kWarps)
      store_vec<unsigned char>(staged + 16 * i,
                               load_ldg<uint4>(tile + static_cast<std::int64_t>(i / 4) * 512 + 16 * (i % 4)));
    __syncthreads();
  }
  float acc[R][Tokens][CH] = {};
  // The staged forms step uniformly (every thread takes every step: they
  // meet at barriers and shuffles, and lanes past K only help); the others
  // walk their own elements.
  constexpr bool kUniform = kStagedActivations || kStagedScales;
  // Two alternating buffers of staged activations: a thread refills one
  // only after every thread has passed the barrier that follows its last
  // reads.
  constexpr int kStagedX = kStagedActivations ? Tokens * STEP : 8;
  __shared__ __align__(16) std::uint16_t staged_x[kStagedActivations ? 2 : 1][kStagedX];
  // Steps of K: base = STEP x s (the lane's first element V x lane after it
  // unless the walk is uniform). A static K makes the count a constant, so
  // the loop unrolls whole.
  const int first = kUniform ? 0 : V * lane;
  constexpr int steps = StaticK / STEP;
  [[maybe_unused]] constexpr int kUnroll = Gemv ? steps : 1;  // read by the pragma
#pragma unroll(kUnroll)
  for (int s = 0; s < steps; ++s) {
    const int base = STEP * s + first;
    const int at = kUniform ? base + V * lane : base;
    const int step = base / STEP;
    const bool inside = !kUniform || at < k;
    // The step's activations: the staged buffer (token t at t x STEP) or
    // the tokens' rows in global memory.
    const std::uint16_t* step_x = x;
    (void)step;
    if constexpr (kStagedActivations) {
      std::uint16_t* buffer = staged_x[step % 2];
      for (int i = thread; i < Tokens * (STEP / 8); i += 32 * S::kWarps) {
        const int t = i / (STEP / 8), p = i % (STEP / 8);
        const int token = Exact || first_token + t < tokens ? first_token + t : tokens - 1;
        const bool in_k = STEP * step + 8 * p < k;
        cp_async_zfill<16>(buffer + t * STEP + 8 * p,
                           x + static_cast<std::int64_t>(token) * k + (in_k ? STEP * step + 8 * p : 0),
                           in_k ? 16u : 0u);
      }
      cp_commit();
      cp_wait<0>();
      __syncthreads();
      step_x = buffer + V * lane;
    }
    float staged_coefficient[R];
    if constexpr (kStagedScales) {
#pragma unroll
      for (int r = 0; r < R; ++r) {
        // Lane 4m reads the 32-bit word of its four-lane group (the four
        // group scales of this row for 64 elements); a shuffle hands every
        // lane its byte.
        const int w_row = R * warp + r, quad = w_row / 4, j = w_row % 4;
        const unsigned char* staged = staged_scales;
        std::uint32_t word = 0;
        if (lane % 4 == 0 && inside)
          word = load_vec<std::uint32_t>(staged + (at / 64) * 64 + 16 * quad + 4 * j);
        word = __shfl_sync(0xffffffffu, word, lane & ~3);
        staged_coefficient[r] = decode_nvfp4_e4m3(word >> (8 * (lane % 4))) * weight_scale;
      }
    }
    if (!inside) continue;
    // The step's weights of every row first (code x coefficient), then each
    // token's activations once for all rows.
    float w[R][V];
#pragma unroll
    for (int r = 0; r < R; ++r) {
      const unsigned char* from = codes + static_cast<std::int64_t>(row[r]) * (k / 2) + at / 2;
      std::uint32_t words[V / 8];
      if constexpr (V == 16) {
        const uint2 v = load_ldg<uint2>(from);
        words[0] = v.x;
        words[1] = v.y;
      } else {
        words[0] = load_ldg<std::uint32_t>(from);
      }
      float coefficient;
      if constexpr (kStagedScales) {
        coefficient = staged_coefficient[r];
      } else {
        coefficient =
            decode_nvfp4_e4m3(scales[drelix::nvfp4_weight_scale_offset(row[r], at, k)]) * weight_scale;
      }
#pragma unroll
      for (int e = 0; e < V; ++e) w[r][e] = decode_nvfp4_e2m1(words[e / 8] >> (4 * (e % 8))) * coefficient;
    }
#pragma unroll
    for (int t = 0; t < Tokens; ++t) {
      std::uint32_t pairs[V / 2];
#pragma unroll
      for (int p = 0; p < V / 8; ++p) {
        uint4 v;
        if constexpr (kStagedActivations) {
          v = load_vec<uint4>(step_x + t * STEP + 8 * p);
        } else {
          const int token = Exact || first_token + t < tokens ? first_token + t : tokens - 1;
          v = load_ldg<uint4>(x + static_cast<std::int64_t>(token) * k + at + 8 * p);
        }
        pairs[4 * p] = v.x;
        pairs[4 * p + 1] = v.y;
        pairs[4 * p + 2] = v.z;
        pairs[4 * p + 3] = v.w;
      }
#pragma unroll
      for (int r = 0; r < R; ++r) {
#pragma unroll
        for (int e = 0; e < V; ++e) {
          const float a = __uint_as_float((pairs[e / 2] >> (16 * (e % 2))) << 16);
          acc[r][t][e % CH] = __fmaf_rn(w[r][e], a, acc[r][t][e % CH]);
        }
      }
    }
  }
  if constexpr (kPairs) {
#pragma unroll
    for (int t = 0; t < Tokens; ++t) {
      float sums[2];
#pragma unroll
      for (int r = 0; r < 2; ++r) {
        sums[r] = 0.0f;
#pragma unroll
        for (int c = 0; c < CH; ++c) sums[r] += acc[r][t][c];
        sums[r] = warp_reduce_sum<32>(sums[r]);
      }
      if (lane == 0 && (Exact || first_token + t < tokens))
        output.store(pair_row, first_token + t, epilogue.apply_pair(sums[0], sums[1]));
    }
  } else {
    // A segmented output is bound once per block: its rows lie in one
    // 128-row scale tile, so in one plane (per row, the 13- and 15-token
    // 16-warp kernels spilled at their 128-register cap).
    const auto block_output = linear_output_tile<S::kRowTile>(output, block * S::kRowTile);
#pragma unroll
    for (int r = 0; r < R; ++r) {
      const int out_row =
          Gemv ? nvfp4_a16_parent_row(block, R * warp + r) : block * S::kRowTile + R * warp + r;
      if constexpr (kLinearRowEpilogue<Epilogue>) {
        // The row's every token at once, from lane 0.
        float values[Tokens];
#pragma unroll
        for (int t = 0; t < Tokens; ++t) {
          float sum = 0.0f;
#pragma unroll
          for (int c = 0; c < CH; ++c) sum += acc[r][t][c];
          values[t] = warp_reduce_sum<32>(sum);
        }
        const int valid = Exact ? Tokens : tokens - first_token < Tokens ? tokens - first_token : Tokens;
        if (lane == 0) linear_finish_row<Tokens>(output, epilogue, out_row, first_token, valid, values);
      } else {
#pragma unroll
        for (int t = 0; t < Tokens; ++t) {
          float sum = 0.0f;
#pragma unroll
          for (int c = 0; c < CH; ++c) sum += acc[r][t][c];
          sum = warp_reduce_sum<32>(sum);
          if (lane == 0 && (Exact || first_token + t < tokens)) {
            block_output.store(out_row, first_token + t, epilogue.apply(sum, out_row, first_token + t));
          }
        }
      }
    }
  }
}

}  // namespace ops::detail
