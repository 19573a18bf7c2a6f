#pragma once
// The gating MMA kernel: block (bx, by, bz) projects the tokens of token tile
// bx onto the a and b rows of heads 16 by .. 16 by + 15 over K split bz on
// tensor cores (m16n8k16, BF16 in, FP32 accumulation from zero), walking its
// K columns in steps of 64 through a two-stage asynchronous-copy pipeline
// into an XOR-swizzled shared layout. One split gates and stores directly;
// more splits store their partials in the workspace, meet at the grid
// barrier (cooperative launch) and reduce them in split order. With
// NormalizeInput the input tile is (1 + w) x rounded to BF16, per-split sums
// of squares go to the workspace, and after the barrier the grid writes h.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/grid_sync.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/common/warp.cuh"
#include "ops/gdn_gating_proj/gdn_gating_math.h"

namespace ops::detail {

struct Bf16Gdn27Geometry {
  static constexpr int kHeads = 48, kK = 5120, kTile = 128;
};
struct Bf16Gdn35Geometry {
  static constexpr int kHeads = 32, kK = 2048, kTile = 64;
};

template <typename Geometry, int SplitK>
inline constexpr int kGatingWarps = (Geometry::kTile == 128 && (SplitK == 2 || SplitK == 4)) ? 16 : 8;

// Byte offset of 16-byte chunk `chunk` of 128-byte row `row`, swizzled.
__device__ __forceinline__ int gating_swizzle(int row, int chunk) {
  return row * 128 + ((chunk ^ (row & 7)) * 16);
}

struct GatingKernelArgs {
  const std::uint16_t* x;            // [K, t] BF16, the launch's tokens
  const std::uint16_t* norm_weight;  // NormalizeInput only
  std::uint16_t* normalized_x;       // NormalizeInput only: h of the launch's tokens
  float eps;
  const std::uint16_t* a_weight;  // [Hv, K]
  const std::uint16_t* b_weight;
  const float* A_log;
  const float* dt_bias;
  float* workspace;  // splits > 1
  float* g;          // [Hv, t]
  float* beta;
  int t;
};

// FullTokens: every token of the launch's tiles exists (t a multiple of the
// tile). NormTokenCapacity (NormalizeInput only): the tokens of a tile that
// get a sum of squares, at least the launch's t.
template <typename Geometry, int SplitK, bool FullTokens, int Warps, bool NormalizeInput,
          int NormTokenCapacity>
__global__ void __launch_bounds__(Warps * 32) bf16_gdn_gating_proj_gemm_mma_kernel(GatingKernelArgs args) {
  constexpr int kWarps = Warps;
  static_assert(Warps == kGatingWarps<Geometry, SplitK>, "the geometry's warps");
  static_assert(NormalizeInput == (NormTokenCapacity > 0), "a token capacity exactly with NormalizeInput");
  constexpr int kThreads = kWarps * 32;
  constexpr int kTile = Geometry::kTile, kHv = Geometry::kHeads, kK = Geometry::kK;
  constexpr int kSplitK = kK / SplitK;
  constexpr int kSteps = kSplitK / 64;
  constexpr int kTokensPerWarp = kTile / kWarps;
  constexpr int kNTiles = kTokensPerWarp / 8;
  constexpr int kWeightBase = 2 * kTile * 128;
  static_assert(kSplitK % 64 == 0 && kTokensPerWarp % 8 == 0, "gating geometry");
  static_assert(!NormalizeInput || kSteps == 1, "the normalised input tile is one step");

  unsigned char* smem = dynamic_shared<unsigned char>();
  const int tid = static_cast<int>(threadIdx.x);
  const int warp = tid / 32, lane = tid % 32;
  const int tile0 = static_cast<int>(blockIdx.x) * kTile;
  const int head0 = static_cast<int>(blockIdx.y) * 16;
  const int split = static_cast<int>(blockIdx.z);
  const int k0 = split * kSplitK;
  const int t = args.t;
  const int valid = FullTokens ? kTile : min(kTile, t - tile0);
  float* squares =
      NormalizeInput ? args.workspace + static_cast<std::int64_t>(SplitK) * t * 2 * kHv : nullptr;

  if constexpr (NormalizeInput) {
    if (blockIdx.y == 0 && warp == 0) {
      const int tokens = min(NormTokenCapacity, valid);
      for (int i = 0; i < tokens; ++i) {
        const std::uint16_t* row = args.x + static_cast<std::int64_t>(tile0 + i) * kK + k0 + 2 * lane;
        const float v0 = drelix::bf16_to_float(row[0]), v1 = drelix::bf16_to_float(row[1]);
        const float s = warp_reduce_sum<32>(fmaf(v1, v1, v0 * v0));
        if (lane == 0) squares[split * t + tile0 + i] = s;
      }
    }
    for (int e = tid; e < kTile * 64; e += kThreads) {
      const int row = e / 64, col = e % 64;
      std::uint16_t value = 0;
      if (row < valid) {
        const float w = 1.0f + drelix::bf16_to_float(args.norm_weight[k0 + col]);
        value = drelix::float_to_bf16(
            w * drelix::bf16_to_float(args.x[static_cast<std::int64_t>(tile0 + row) * kK + k0 + col]));
      }
      *reinterpret_cast<std::uint16_t*>(smem + gating_swizzle(row, col / 8) + (col % 8) * 2) = value;
    }
  }

  auto load_stage = [&](int stage, int step) {
    const int column = k0 + step * 64;
    if constexpr (!NormalizeInput) {
      for (int c = tid; c < kTile * 8; c += kThreads) {
        const int row = c / 8, chunk = c % 8;
        const bool exists = row < valid;
        const std::uint16_t* source =
            exists ? args.x + static_cast<std::int64_t>(tile0 + row) * kK + column + chunk * 8 : args.x;
        cp_async_zfill<16>(smem + stage * kTile * 128 + gating_swizzle(row, chunk), source,
                           exists ? 16u : 0u);
      }
    }
    for (int c = tid; c < 256; c += kThreads) {
      const int which = c / 128, row = (c % 128) / 8, chunk = c % 8;
      const std::uint16_t* weight = which == 0 ? args.a_weight : args.b_weight;
      cp_async<16>(smem + kWeightBase + which * 4096 + stage * 2048 + gating_swizzle(row, chunk),
                   weight + static_cast<std::int64_t>(head0 + row) * kK + column + chunk * 8);
    }
    cp_commit();
  };

  float acc_a[kNTiles][4], acc_b[kNTiles][4];
#pragma unroll
  for (int n = 0; n < kNTiles; ++n) {
#pragma unroll
    for (int j = 0; j < 4; ++j) acc_a[n][j] = acc_b[n][j] = 0.0f;
  }
  load_stage(0, 0);
  for (int step = 0; step < kSteps; ++step) {
    const int stage = step & 1;
    if (step + 1 < kSteps) {
      load_stage(stage ^ 1, step + 1);
      cp_wait<1>();
    } else {
      cp_wait<0>();
    }
    __syncthreads();
    const SharedAddress input = smem_addr(smem) + (NormalizeInput ? 0 : stage * kTile * 128);
    const SharedAddress a_rows = smem_addr(smem) + kWeightBase + stage * 2048;
    const SharedAddress b_rows = a_rows + 4096;
    // Warps whose tokens all lie beyond the launch skip the multiply.
#pragma unroll
    for (int kk = 0; kk < 4 && warp * kTokensPerWarp < valid; ++kk) {
      const int m = lane / 8, r = lane % 8;
      const int weight_offset = gating_swizzle(r + 8 * (m % 2), 2 * kk + m / 2);
      std::uint32_t fa[4], fb[4];
      ldmatrix_x4(fa, a_rows + weight_offset);
      ldmatrix_x4(fb, b_rows + weight_offset);
#pragma unroll
      for (int n = 0; n < kNTiles && warp * kTokensPerWarp + n * 8 < valid; ++n) {
        std::uint32_t fx[2];
        ldmatrix_x2(fx, input + gating_swizzle(warp * kTokensPerWarp + n * 8 + r, 2 * kk + m % 2));
        mma_bf16(acc_a[n], fa, fx);
        mma_bf16(acc_b[n], fb, fx);
      }
    }
    __syncthreads();
  }

  // The fragments' rows are heads, their columns the warp's tokens.
  for_each_mma_accumulator<1, kNTiles>(lane, [&](int, int n, int j, int row, int column) {
    const int head = head0 + row;
    const int local = warp * kTokensPerWarp + column;
    if (local >= valid) return;
    const int token = tile0 + local;
    if constexpr (SplitK == 1) {
      const std::int64_t o = static_cast<std::int64_t>(token) * kHv + head;
      args.g[o] = gdn_gating_decay(args.A_log[head], acc_a[n][j] + args.dt_bias[head]);
      args.beta[o] = gdn_gating_beta(acc_b[n][j]);
    } else {
      float* partial = args.workspace + (static_cast<std::int64_t>(split) * t + token) * 2 * kHv;
      partial[head] = acc_a[n][j];
      partial[kHv + head] = acc_b[n][j];
    }
  });
  if constexpr (SplitK > 1) {
    grid_sync();
    const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * gridDim.y * gridDim.z * blockDim.x;
    const std::int64_t start =
        (blockIdx.x + static_cast<std::int64_t>(gridDim.x) *
                          (blockIdx.y + static_cast<std::int64_t>(gridDim.y) * blockIdx.z)) *
            blockDim.x +
        tid;
    auto inverse_rms = [&](int token) {
      float sum = 0.0f;
      for (int s = 0; s < SplitK; ++s) sum += squares[s * t + token];
      return rsqrtf(fmaf(sum, 1.0f / static_cast<float>(kK), args.eps));
    };
    if constexpr (NormalizeInput) {
      for (std::int64_t e = start; e < static_cast<std::int64_t>(t) * kK; e += stride) {
        const int token = static_cast<int>(e / kK), column = static_cast<int>(e % kK);
        const float w = 1.0f + drelix::bf16_to_float(args.norm_weight[column]);
        args.normalized_x[e] =
            drelix::float_to_bf16((inverse_rms(token) * drelix::bf16_to_float(args.x[e])) * w);
      }
    }
    for (std::int64_t p = start; p < static_cast<std::int64_t>(t) * kHv; p += stride) {
      const int token = static_cast<int>(p / kHv), head = static_cast<int>(p % kHv);
      float a = 0.0f, b = 0.0f;
      for (int s = 0; s < SplitK; ++s) {
        const float* partial = args.workspace + (static_cast<std::int64_t>(s) * t + token) * 2 * kHv;
        a += partial[head];
        b += partial[kHv + head];
      }
      float v = a + args.dt_bias[head];
      if constexpr (NormalizeInput) {
        const float inv = inverse_rms(token);
        v = fmaf(a, inv, args.dt_bias[head]);
        b *= inv;
      }
      args.g[p] = gdn_gating_decay(args.A_log[head], v);
      args.beta[p] = gdn_gating_beta(b);
    }
  }
}

}  // namespace ops::detail
