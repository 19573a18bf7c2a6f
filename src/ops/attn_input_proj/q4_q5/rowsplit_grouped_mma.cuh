#pragma once
// The grouped row-split MMA kernel (see rowsplit_grouped_mma.h): a block
// finds its job from blockIdx.x, then owns a row tile of that job x a token
// tile. Per K step of 64 (one quantisation group) the step's activations,
// raw codes, high bits (Q5) and the row's aligned scale pair are staged with
// asynchronous copies through a pipeline of `Stages` buffers; the codes are
// decoded into a swizzled BF16 weight tile (scale x code in FP32, rounded
// once) and multiplied on the tensor cores with FP32 accumulation. Every
// result is rounded once to BF16 and stored at
// out + 2 (token x stride + row offset + row). Full (a compiled variant):
// whole token tiles, no token tests; otherwise tokens at or past T are
// skipped. Rows past a job's count are always guarded.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/attn_input_proj/q4_q5/rowsplit_grouped_mma.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/bf16/bf16_mma_kernels.cuh"
#include "ops/linear/common/nibble_codes.cuh"
#include "ops/linear/common/output.cuh"

namespace ops::detail {

// The kernel's tile configuration: BM rows x BN tokens per block, K step
// BK (one quantisation group), WM x WN warp tiles, the pipeline depth and
// the resident blocks the registers are bounded for.
template <int BM, int BN, int BK, int WM, int WN, int Stages, int MinBlocks>
struct GemmCfg {
  static_assert(BK == 64, "one quantisation group per K step");
  static constexpr int kRowTile = BM, kTokenTile = BN, kWarpRows = WM, kWarpTokens = WN;
  static constexpr int kStages = Stages, kMinBlocks = MinBlocks;
  static constexpr int kThreads = 32 * (BM / WM) * (BN / WN);
};

template <typename Cfg, bool Full>
__global__ void __launch_bounds__(Cfg::kThreads, Cfg::kMinBlocks)
    rowsplit_grouped_mma_kernel(RowSplitGroupedMmaJobs jobs, std::uint64_t x_address, int x_stride,
                                int tokens, int k, int codec) {
  constexpr int BM = Cfg::kRowTile, BN = Cfg::kTokenTile, WM = Cfg::kWarpRows, WN = Cfg::kWarpTokens;
  constexpr int Stages = Cfg::kStages;
  constexpr int KT = 64, kThreads = 32 * (BM / WM) * (BN / WN);
  constexpr int kActivationBytes = BN * KT * 2, kCodeBytes = BM * KT / 2, kHighBytes = BM * KT / 8;
  constexpr int kStageBytes = kActivationBytes + kCodeBytes + kHighBytes + BM * 4;
  __shared__ __align__(16) unsigned char smem[BM * KT * 2 + Stages * kStageBytes];
  auto* weight_tile = reinterpret_cast<std::uint16_t*>(smem);
  auto stage = [&](int buffer) { return smem + BM * KT * 2 + buffer * kStageBytes; };

  int bx = static_cast<int>(blockIdx.x), j = 0;
  for (; j < 3; ++j) {
    const int blocks = (jobs.job[j].rows + BM - 1) / BM;
    if (bx < blocks) break;
    bx -= blocks;
  }
  const RowSplitGroupedMmaJob job = jobs.job[j];
  if (bx * BM >= job.rows) return;
  const bool q5 = codec == 2 || (codec == 0 && job.q5 != 0);
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int row0 = BM * bx, token0 = BN * static_cast<int>(blockIdx.y);
  const int steps = k / KT;
  const auto* codes = reinterpret_cast<const unsigned char*>(job.codes);
  const auto* high = reinterpret_cast<const unsigned char*>(job.high);
  const auto* scales = reinterpret_cast<const unsigned char*>(job.scales);
  const auto* x = reinterpret_cast<const std::uint16_t*>(x_address);
  auto row_valid = [&](int r) { return row0 + r < job.rows; };

  auto issue = [&](int s) {
    unsigned char* base = stage(s % Stages);
    auto* act = reinterpret_cast<std::uint16_t*>(base);
    for (int i = thread; i < BN * KT / 8; i += kThreads) {
      const int token = i / (KT / 8), c = i % (KT / 8);
      const bool inside = Full || token0 + token < tokens;
      const std::int64_t at =
          static_cast<std::int64_t>(token0 + token) * x_stride + static_cast<std::int64_t>(s) * KT + 8 * c;
      cp_async_zfill<16>(act + bf16_tile_offset<KT>(token, c), inside ? x + at : x, inside ? 16u : 0u);
    }
    unsigned char* raw = base + kActivationBytes;
    for (int i = thread; i < BM * 2; i += kThreads) {
      const int r = i / 2, c = i % 2;
      const bool inside = row_valid(r);
      const std::int64_t row = inside ? row0 + r : 0;
      cp_async_zfill<16>(raw + r * (KT / 2) + 16 * c,
                         codes + row * (k / 2) + static_cast<std::int64_t>(s) * (KT / 2) + 16 * c,
                         inside ? 16u : 0u);
    }
    if (q5) {
      for (int r = thread; r < BM; r += kThreads) {
        const bool inside = row_valid(r);
        const std::int64_t row = inside ? row0 + r : 0;
        cp_async_zfill<8>(raw + kCodeBytes + r * 8, high + row * (k / 8) + static_cast<std::int64_t>(s) * 8,
                          inside ? 8u : 0u);
      }
    }
    // The aligned pair of FP16 scales holding this group.
    for (int r = thread; r < BM; r += kThreads) {
      const bool inside = row_valid(r);
      const std::int64_t row = inside ? row0 + r : 0;
      cp_async_zfill<4>(raw + kCodeBytes + kHighBytes + 4 * r, scales + row * (k / 32) + 4 * (s / 2),
                        inside ? 4u : 0u);
    }
  };

  constexpr int kWarpsT = BN / WN, MT = WM / 16, NT = WN / 8;
  const int warp_row = warp / kWarpsT * WM, warp_token = warp % kWarpsT * WN;
  float acc[MT][NT][4] = {};
#pragma unroll
  for (int s = 0; s < Stages - 1; ++s) {
    if (s < steps) issue(s);
    cp_commit();
  }
  for (int s = 0; s < steps; ++s) {
    if (s + Stages - 1 < steps) issue(s + Stages - 1);
    cp_commit();
    cp_wait<Stages - 1>();
    __syncthreads();
    const unsigned char* raw = stage(s % Stages) + kActivationBytes;
    const auto* tile_scales = reinterpret_cast<const std::uint16_t*>(raw + kCodeBytes + kHighBytes);
    for (int i = thread; i < BM * KT / 8; i += kThreads) {
      const int r = i / (KT / 8), c = i % (KT / 8);
      const float scale = nibble_scale(tile_scales[2 * r + s % 2]);
      const std::uint32_t word = load_vec<std::uint32_t>(raw + r * (KT / 2) + 4 * c);
      std::uint32_t pairs[4];
      if (q5) {
        const std::uint32_t bits = raw[kCodeBytes + r * (KT / 8) + c];
#pragma unroll
        for (int p = 0; p < 4; ++p) pairs[p] = nibble_weight_pair<1>(word >> (8 * p), bits >> (2 * p), scale);
      } else {
#pragma unroll
        for (int p = 0; p < 4; ++p) pairs[p] = nibble_weight_pair<0>(word >> (8 * p), 0u, scale);
      }
      store_vec<std::uint16_t>(weight_tile + bf16_tile_offset<KT>(r, c),
                               uint4{pairs[0], pairs[1], pairs[2], pairs[3]});
    }
    __syncthreads();
    bf16_tile_products<KT, MT, NT>(acc, weight_tile, warp_row,
                                   reinterpret_cast<const std::uint16_t*>(stage(s % Stages)), warp_token,
                                   lane);
    __syncthreads();
  }
  cp_wait<0>();
  const LinearBf16StridedOutput output{job.out, job.out_stride, job.out_row_offset};
  for_each_mma_accumulator<MT, NT>(lane, [&](int m, int n, int e, int fragment_row, int fragment_column) {
    const int r = warp_row + fragment_row;
    const int token = token0 + warp_token + fragment_column;
    if (!row_valid(r) || (!Full && token >= tokens)) return;
    output.store(row0 + r, token, acc[m][n][e]);
  });
}

}  // namespace ops::detail
