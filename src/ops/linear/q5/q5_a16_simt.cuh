#pragma once
// The Q5 staged SIMT kernel: 8 rows per block, one warp each, Tokens tokens
// per block, K given at run time. A warp first streams the staged groups of
// its row (every group when K is a multiple of 1024, FullK; else
// 2 floor(K / 128) when K is a multiple of 8; else none) in stages of 16
// through its two-slot copy ring (nibble_ring.cuh: lane l takes code words
// l, l + 32, l + 64, l + 96 of a stage, eight elements each, and each
// token's eight activations with one 16-byte load). The groups left (the
// scalar tail) are read straight from global memory: lane l takes elements
// k = 64g + 2l and k + 1 of group g in order, the second only when
// k + 1 < K, none when k >= K. Per token the lanes meet by shuffle-down
// (16, 8, 4, 2, 1) and lane 0 finishes the row for the block's valid
// tokens. Complete: N a multiple of 8 and whole token blocks; otherwise a
// warp whose row is at or beyond N stops at once.
//
// TriggerPdl / JoinPdl as in q4/q4_a16_gemv.cuh.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/pdl.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/nibble_codes.cuh"
#include "ops/linear/common/nibble_ring.cuh"
#include "ops/linear/common/nibble_schedules.h"
#include "ops/linear/q5/q5_a16_gemv.cuh"

namespace ops::detail {

template <typename Schedule, bool Complete, bool FullK, typename Output, typename Epilogue>
__device__ __forceinline__ void q5_simt_rows(const std::uint16_t* x, const unsigned char* codes,
                                             const unsigned char* high, const unsigned char* scales,
                                             const Output& output, const Epilogue& epilogue, int n, int k,
                                             int count, int padded_k, int offset) {
  constexpr int kTokens = Schedule::kShape.tokens;
  using Ring = NibbleRing<1, 16>;
  __shared__ __align__(16) unsigned char rings[8][Ring::kWarpBytes];
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int row = static_cast<int>(blockIdx.x) * 8 + warp;
  if (!Complete && row >= n) return;
  const int token0 = static_cast<int>(blockIdx.y) * kTokens;
  const int valid = Complete ? kTokens : (count - token0 < kTokens ? count - token0 : kTokens);
  const auto* row_codes = codes + static_cast<std::int64_t>(row) * (padded_k / 2);
  const auto* row_high = high + static_cast<std::int64_t>(row) * (padded_k / 8);
  const auto* row_scales = scales + static_cast<std::int64_t>(row) * (padded_k / 32);
  const std::uint16_t* xt = x + static_cast<std::int64_t>(token0) * k;
  const int groups = (k + 63) / 64;
  const int staged = FullK ? groups : k % 8 == 0 ? 2 * (k / 128) : 0;

  float acc[kTokens] = {};
  nibble_ring_accumulate<1, 16, kTokens, Complete, true, false>(acc, rings[warp], row_codes, row_high,
                                                                row_scales, xt, k, k, 0, staged, valid, lane);
  if constexpr (!FullK) {
    for (int g = staged; g < groups; ++g) {
      const int e = 64 * g + 2 * lane;
      if (e >= k) continue;
      float w0, w1;
      q5_decode_pair(row_codes[32 * g + lane], row_high[8 * g + lane / 4], lane,
                     nibble_scale(load_ldg<std::uint16_t>(row_scales + 2 * g)), w0, w1);
#pragma unroll
      for (int t = 0; t < kTokens; ++t) {
        if (!Complete && t >= valid) continue;
        const std::uint16_t* xe = xt + static_cast<std::int64_t>(t) * k + e;
        acc[t] = __fmaf_rn(w0, nibble_bf16_value(xe[0]), acc[t]);
        if (e + 1 < k) acc[t] = __fmaf_rn(w1, nibble_bf16_value(xe[1]), acc[t]);
      }
    }
  }
#pragma unroll
  for (int t = 0; t < kTokens; ++t) {
#pragma unroll
    for (int shift = 16; shift > 0; shift /= 2) acc[t] += __shfl_down_sync(0xffffffffu, acc[t], shift);
  }
  if (lane == 0) linear_finish_row<kTokens>(output, epilogue, row, offset + token0, valid, acc);
}

template <typename Schedule, bool Complete, bool FullK, typename Output, typename Epilogue, bool TriggerPdl,
          bool JoinPdl>
__global__ void __launch_bounds__(256, Schedule::kShape.min_blocks)
    q5_a16_simt_kernel(const std::uint16_t* x, const unsigned char* codes, const unsigned char* high,
                       const unsigned char* scales, Output output, Epilogue epilogue, int n, int k, int count,
                       int padded_k, int offset) {
  static_assert(Schedule::kShape.form == NibbleRowForm::Q5StagedSimt);
  if constexpr (TriggerPdl) {
    if (threadIdx.x == 0) pdl::trigger_dependents();
  }
  q5_simt_rows<Schedule, Complete, FullK>(x, codes, high, scales, output, epilogue, n, k, count, padded_k,
                                          offset);
  if constexpr (JoinPdl) pdl::wait_for_dependencies();
}

}  // namespace ops::detail
