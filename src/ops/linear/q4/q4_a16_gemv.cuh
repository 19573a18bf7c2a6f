#pragma once
// The static-K form of the Q4 one-token GEMV: one row per block of eight
// warps, warp w owning the G / 8 consecutive groups of 64 elements from
// w x G / 8 on (G = K / 64). The warp copies its groups' code bytes into its
// 512-byte slot of shared memory with 16-byte read-only loads (lane i bytes
// 16i..16i + 15) and its first G / 8 lanes load one FP16 scale each. For
// each group j in order the scale comes from lane j by a shuffle and lane l
// takes code byte 32j + l, elements 64g + 2l and 64g + 2l + 1, whose BF16
// pair is one 4-byte load: acc = fma(scale x code0, x0, acc), then the same
// for the second element, in FP32. The lanes meet by shuffle-down (16, 8, 4,
// 2, 1), lane 0 of each warp stores its sum, and after a block barrier
// thread 0 adds the eight sums in warp order from 0 and finishes the row for
// token 0. A block beyond N reads row 0 and writes nothing.
//
// TriggerPdl: thread 0 lets the next grid on the stream start as its first
// action. JoinPdl: every thread waits for its predecessor grid as its last
// action (the kernel reads nothing the predecessor writes; the pair finishes
// as one unit).

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/pdl.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/nibble_codes.cuh"
#include "ops/linear/common/nibble_schedules.h"

namespace ops::detail {

template <typename Schedule, typename Output, typename Epilogue, bool TriggerPdl, bool JoinPdl>
__global__ void __launch_bounds__(256, Schedule::kShape.min_blocks)
    q4_a16_gemv_kernel(const std::uint16_t* x, const unsigned char* codes, const unsigned char* scales,
                       Output output, Epilogue epilogue, int n, int k, int padded_k) {
  constexpr int kWarpGroups = Schedule::kShape.static_k / 64 / 8;
  static_assert(Schedule::kShape.form == NibbleRowForm::Q4StaticGemv);
  if constexpr (TriggerPdl) {
    if (threadIdx.x == 0) pdl::trigger_dependents();
  }
  __shared__ __align__(16) unsigned char shared_tiles[8][512];
  __shared__ float row_partials[8];
  (void)k;
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int row = static_cast<int>(blockIdx.x);
  const std::int64_t source = row < n ? row : 0;
  const int first = warp * kWarpGroups;
  const unsigned char* row_codes = codes + source * (padded_k / 2) + 32 * first;
  unsigned char* tile = shared_tiles[warp];
  if (lane < 2 * kWarpGroups)
    store_vec<unsigned char>(tile + 16 * lane, load_ldg<uint4>(row_codes + 16 * lane));
  float scale = 0.0f;
  if (lane < kWarpGroups)
    scale = nibble_scale(load_ldg<std::uint16_t>(scales + source * (padded_k / 32) + 2 * (first + lane)));
  __syncwarp();

  float acc = 0.0f;
#pragma unroll
  for (int j = 0; j < kWarpGroups; ++j) {
    const float s = __shfl_sync(0xffffffffu, scale, j);
    const std::uint32_t byte = tile[32 * j + lane];
    const std::uint32_t pair = load_ldg<std::uint32_t>(x + 64 * (first + j) + 2 * lane);
    acc = __fmaf_rn(s * static_cast<float>(nibble_code<0>(byte, 0u, 0)), nibble_bf16_value(pair & 0xffffu),
                    acc);
    acc = __fmaf_rn(s * static_cast<float>(nibble_code<0>(byte, 0u, 1)), nibble_bf16_value(pair >> 16), acc);
  }
#pragma unroll
  for (int shift = 16; shift > 0; shift /= 2) acc += __shfl_down_sync(0xffffffffu, acc, shift);
  if (lane == 0) row_partials[warp] = acc;
  __syncthreads();
  if (threadIdx.x == 0 && row < n) {
    float sum = 0.0f;
#pragma unroll
    for (int w = 0; w < 8; ++w) sum += row_partials[w];
    const float values[1] = {sum};
    linear_finish_row<1>(output, epilogue, row, 0, 1, values);
  }
  if constexpr (JoinPdl) pdl::wait_for_dependencies();
}

}  // namespace ops::detail
