#pragma once
// BF16 tensor-core kernel fed by the tensor memory accelerator: one producer
// thread issues bulk tensor copies of the weight and activation tiles of each
// K step into a ring of shared-memory stages, each stage guarded by a "full"
// transaction barrier (the copies' bytes) and an "empty" barrier (one arrival
// per consumer warp); the consumer warps read fragments from the 128-byte
// swizzled tiles with ldmatrix and accumulate with m16n8k16 MMAs in FP32.
// Each output element is finished once through the epilogue.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/mbarrier.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/tma.cuh"
#include "ops/linear/bf16/bf16_mma_kernels.cuh"
#include "ops/linear/bf16/bf16_tma_descriptors.cuh"
#include "ops/linear/common/epilogue.cuh"

namespace ops::detail {

// Byte offset of element (row, column) of a stage tile that a swizzled box
// {64, KTile / 64, rows} filled: 128-byte lines (row, column / 64) whose
// 16-byte pieces are XORed with the line index modulo 8.
template <int KTile>
__device__ __forceinline__ int bf16_tma_tile_offset(int row, int column) {
  const int line = row * (KTile / 64) + column / 64;
  return line * 128 + (((column % 64) / 8) ^ (line & 7)) * 16 + (column % 8) * 2;
}

// Grid (token tiles x row tiles of 64): block b covers row tile b / token
// tiles and token tile b % token tiles of the slice [token_offset,
// token_offset + count). WholeTokens: count is a multiple of the token tile.
template <typename Schedule, int K, bool WholeTokens, typename Output, typename Epilogue>
__global__ void __launch_bounds__(32 * Schedule::kWarps, Schedule::kMinBlocks)
    bf16_a16_tma_mma_kernel(const __grid_constant__ Bf16TmaDescriptors maps, Output out, Epilogue epilogue,
                            int n, int k, int token_offset, int count) {
  constexpr int RT = Schedule::kRowTile, TT = Schedule::kTokenTile, KT = Schedule::kKTile;
  constexpr int S = Schedule::kStages, kSteps = K / KT;
  constexpr int kWarpsM = RT / Schedule::kWarpRows;
  constexpr int MT = Schedule::kWarpRows / 16, NT = Schedule::kWarpTokens / 8;
  constexpr std::uint32_t kWeightBytes = Schedule::kWeightTileBytes;
  constexpr std::uint32_t kActivationBytes = Schedule::kActivationTileBytes;
  static_assert(K % KT == 0);
  (void)n;
  (void)k;
  unsigned char* weights = tma_dynamic_shared<unsigned char>();
  unsigned char* activations = weights + S * kWeightBytes;
  auto* full = reinterpret_cast<std::uint64_t*>(activations + S * kActivationBytes);
  std::uint64_t* empty = full + S;
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int token_tiles = (count + TT - 1) / TT;
  const int row0 = static_cast<int>(blockIdx.x) / token_tiles * RT;
  const int tok0 = static_cast<int>(blockIdx.x) % token_tiles * TT;
  if (thread == 0) {
    for (int s = 0; s < S; ++s) {
      cta_mbarrier_init(&full[s], 1);
      cta_mbarrier_init(&empty[s], Schedule::kConsumerWarps);
    }
    cta_mbarrier_fence_init();
  }
  __syncthreads();
  if (warp == 0) {
    if (lane == 0) {
      for (int s = 0; s < kSteps; ++s) {
        const int stage = s % S;
        cta_mbarrier_wait(&empty[stage], ((s / S) & 1) ^ 1);  // the first round passes at once
        cta_mbarrier_arrive_expect_tx(&full[stage], kWeightBytes + kActivationBytes);
        tma_load_3d(weights + stage * kWeightBytes, &maps.weight, &full[stage], 0, s * KT / 64, row0);
        tma_load_3d(activations + stage * kActivationBytes, &maps.activations, &full[stage], 0, s * KT / 64,
                    token_offset + tok0);
      }
    }
    return;
  }
  const int consumer = warp - 1;
  const int warp_row = consumer % kWarpsM * Schedule::kWarpRows;
  const int warp_token = consumer / kWarpsM * Schedule::kWarpTokens;
  float acc[MT][NT][4] = {};
  for (int s = 0; s < kSteps; ++s) {
    const int stage = s % S;
    cta_mbarrier_wait(&full[stage], (s / S) & 1);
    const unsigned char* a_tile = weights + stage * kWeightBytes;
    const unsigned char* b_tile = activations + stage * kActivationBytes;
#pragma unroll
    for (int kk = 0; kk < KT / 16; ++kk) {
      std::uint32_t a[MT][4];
#pragma unroll
      for (int m = 0; m < MT; ++m) {
        const int row = warp_row + m * 16 + lane % 16;
        ldmatrix_x4(a[m], smem_addr(a_tile + bf16_tma_tile_offset<KT>(row, kk * 16 + lane / 16 * 8)));
      }
      std::uint32_t b[NT][2];
#pragma unroll
      for (int j = 0; j < NT; ++j) {
        const int token = warp_token + j * 8 + lane % 8;
        ldmatrix_x2(b[j], smem_addr(b_tile + bf16_tma_tile_offset<KT>(token, kk * 16 + lane / 8 % 2 * 8)));
      }
#pragma unroll
      for (int m = 0; m < MT; ++m) {
#pragma unroll
        for (int j = 0; j < NT; ++j) mma_bf16(acc[m][j], a[m], b[j]);
      }
    }
    __syncwarp();
    if (lane == 0) cta_mbarrier_arrive(&empty[stage]);
  }
  bf16_finish_warp_tile<RT, WholeTokens>(acc, out, epilogue, row0, row0 + warp_row, tok0 + warp_token,
                                         token_offset, count, lane);
}

}  // namespace ops::detail
