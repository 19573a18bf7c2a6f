#pragma once
// BF16 GEMV (one token) and SIMT (two to four tokens) kernels: FP32
// fused multiply-adds of 16-byte packs read through the read-only cache, a
// warp butterfly and, for row groups shared by several warps, a shared-memory
// step; each row is finished once through the epilogue and the output.

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/warp.cuh"
#include "ops/linear/common/epilogue.cuh"

namespace ops::detail {

__device__ __forceinline__ float bf16_low(std::uint32_t pair) { return __uint_as_float(pair << 16); }
__device__ __forceinline__ float bf16_high(std::uint32_t pair) { return __uint_as_float(pair & 0xffff0000u); }

// acc += dot of two packs of eight BF16 values, in element order.
__device__ __forceinline__ float bf16_pack_dot(float acc, const uint4& a, const uint4& b) {
  const std::uint32_t av[4] = {a.x, a.y, a.z, a.w};
  const std::uint32_t bv[4] = {b.x, b.y, b.z, b.w};
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    acc = __fmaf_rn(bf16_low(av[i]), bf16_low(bv[i]), acc);
    acc = __fmaf_rn(bf16_high(av[i]), bf16_high(bv[i]), acc);
  }
  return acc;
}

// One token: grid (N / rows per block), block 32 x warps. Each row group of
// WarpsPerGroup warps walks K in phases of 32 x WarpsPerGroup x 8 elements,
// loading the next phase's packs before the current products.
template <typename Schedule, int K, typename Output, typename Epilogue>
__global__ void __launch_bounds__(32 * Schedule::kWarps)
    bf16_a16_gemv_kernel(const std::uint16_t* x, const std::uint16_t* w, Output out, Epilogue epilogue,
                         int k) {
  constexpr int kGroupWarps = Schedule::kWarpsPerGroup;
  constexpr int kRows = Schedule::kRowsPerGroup;
  constexpr int kPhaseWidth = 32 * kGroupWarps * 8;
  static_assert(K % kPhaseWidth == 0, "K must be whole phases");
  constexpr int kPhases = K / kPhaseWidth;
  __shared__ float partial[Schedule::kWarps][kRows];
  (void)k;
  const int warp = static_cast<int>(threadIdx.x) / 32;
  const int lane = static_cast<int>(threadIdx.x) % 32;
  const int member = warp % kGroupWarps;
  const int row0 = static_cast<int>(blockIdx.x) * Schedule::kRowsPerBlock + warp / kGroupWarps * kRows;
  const int first = Schedule::kRotatePhases ? (row0 / kRows) % kPhases : 0;
  const int lane_offset = (member * 32 + lane) * 8;
  const std::uint16_t* rows = w + static_cast<std::int64_t>(row0) * K;

  float acc[kRows] = {};
  uint4 xv = load_ldg<uint4>(x + first * kPhaseWidth + lane_offset);
  uint4 wv[kRows];
#pragma unroll
  for (int r = 0; r < kRows; ++r)
    wv[r] = load_ldg<uint4>(rows + static_cast<std::int64_t>(r) * K + first * kPhaseWidth + lane_offset);
  for (int p = 0; p < kPhases; ++p) {
    uint4 next_x = xv;
    uint4 next_w[kRows];
    if (p + 1 < kPhases) {
      const int e = (first + p + 1) % kPhases * kPhaseWidth + lane_offset;
      next_x = load_ldg<uint4>(x + e);
#pragma unroll
      for (int r = 0; r < kRows; ++r)
        next_w[r] = load_ldg<uint4>(rows + static_cast<std::int64_t>(r) * K + e);
    }
#pragma unroll
    for (int r = 0; r < kRows; ++r) acc[r] = bf16_pack_dot(acc[r], wv[r], xv);
    if (p + 1 < kPhases) {
      xv = next_x;
#pragma unroll
      for (int r = 0; r < kRows; ++r) wv[r] = next_w[r];
    }
  }
#pragma unroll
  for (int r = 0; r < kRows; ++r) acc[r] = warp_reduce_sum<32>(acc[r]);
  if constexpr (kGroupWarps > 1) {
    if (lane == 0) {
#pragma unroll
      for (int r = 0; r < kRows; ++r) partial[warp][r] = acc[r];
    }
    __syncthreads();
    if (member == 0 && lane == 0) {
#pragma unroll
      for (int r = 0; r < kRows; ++r) {
        float sum = partial[warp][r];
        for (int m = 1; m < kGroupWarps; ++m) sum += partial[warp + m][r];
        acc[r] = sum;
      }
    }
  }
  if (member == 0 && lane == 0) {
#pragma unroll
    for (int r = 0; r < kRows; ++r) {
      const float value[1] = {acc[r]};
      linear_finish_row<1>(out, epilogue, row0 + r, 0, 1, value);
    }
  }
}

// A group of Tokens tokens: grid (N / rows per block, token groups), block
// 128. Each warp owns kRowsPerGroup rows; each lane reads kElementsPerLane
// consecutive features per step of 32 x kElementsPerLane. Tokens at or past
// `tokens` are neither read nor stored.
template <typename Schedule, int K, int Tokens, typename Output, typename Epilogue>
__global__ void __launch_bounds__(128)
    bf16_a16_simt_kernel(const std::uint16_t* x, const std::uint16_t* w, Output out, Epilogue epilogue, int k,
                         int tokens, int token_offset) {
  constexpr int kRows = Schedule::kRowsPerGroup;
  constexpr int kPacks = Schedule::kElementsPerLane / 8;
  constexpr int kStep = 32 * Schedule::kElementsPerLane;
  static_assert(K % kStep == 0, "K must be whole lane steps");
  (void)k;
  const int warp = static_cast<int>(threadIdx.x) / 32;
  const int lane = static_cast<int>(threadIdx.x) % 32;
  const int row0 = static_cast<int>(blockIdx.x) * Schedule::kRowsPerBlock + warp * kRows;
  const int t0 = token_offset + static_cast<int>(blockIdx.y) * Tokens;
  const int valid = tokens - t0 < Tokens ? tokens - t0 : Tokens;
  float acc[kRows][Tokens] = {};
  for (int base = lane * Schedule::kElementsPerLane; base < K; base += kStep) {
#pragma unroll
    for (int p = 0; p < kPacks; ++p) {
      uint4 xv[Tokens];
#pragma unroll
      for (int s = 0; s < Tokens; ++s) {
        xv[s] =
            s < valid ? load_ldg<uint4>(x + static_cast<std::int64_t>(t0 + s) * K + base + 8 * p) : uint4{};
      }
#pragma unroll
      for (int r = 0; r < kRows; ++r) {
        const uint4 wv = load_ldg<uint4>(w + static_cast<std::int64_t>(row0 + r) * K + base + 8 * p);
#pragma unroll
        for (int s = 0; s < Tokens; ++s) acc[r][s] = bf16_pack_dot(acc[r][s], wv, xv[s]);
      }
    }
  }
#pragma unroll
  for (int r = 0; r < kRows; ++r) {
#pragma unroll
    for (int s = 0; s < Tokens; ++s) acc[r][s] = warp_reduce_sum<32>(acc[r][s]);
    if (lane == 0) linear_finish_row<Tokens>(out, epilogue, row0 + r, t0, valid, acc[r]);
  }
}

}  // namespace ops::detail
