#pragma once
// The Q5 one-token GEMV: 16 rows per block, one warp each. All 512 threads
// first copy the activation vector (static K BF16 values) into dynamic
// shared memory with 16-byte read-only loads (thread i chunks i, i + 512,
// ...), then each warp walks its row in tiles of 1024 elements (16 groups)
// through a two-slot copy ring of its own: per tile every lane copies 16
// code bytes, lanes 0-7 16 high bytes each, and the 32 scale bytes come from
// lanes 0 and 1 with 16-byte copies (WideScales: the scale plane is 16-byte
// aligned) or from lanes 0-7 with 4-byte copies. Tile t + 1 is issued before
// tile t is consumed after `cp_wait<1>` and a warp barrier; a second warp
// barrier frees the slot. For each group j of a tile in order lane l decodes
// code byte 32j + l with bits 2l mod 8 and 2l mod 8 + 1 of high byte
// 8j + l / 4 and the group's scale, and accumulates acc = fma(w0, x[k],
// acc), then fma(w1, x[k + 1], acc) (k = 1024 t + 64j + 2l), in FP32. The
// lanes meet by shuffle-down (16, 8, 4, 2, 1) and lane 0 finishes the row
// for token 0; a row beyond N reads row 0 and writes nothing.
//
// TriggerPdl / JoinPdl as in q4/q4_a16_gemv.cuh.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/pdl.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/nibble_codes.cuh"
#include "ops/linear/common/nibble_schedules.h"

namespace ops::detail {

// The weights of elements 2l and 2l + 1 of a group from code byte l, the
// group's high byte l / 4 (`high`, unshifted) and the scale.
__device__ __forceinline__ void q5_decode_pair(std::uint32_t code_byte, std::uint32_t high, int l,
                                               float scale, float& w0, float& w1) {
  const std::uint32_t bits = high >> ((2 * l) % 8);
  w0 = scale * static_cast<float>(nibble_code<1>(code_byte, bits, 0));
  w1 = scale * static_cast<float>(nibble_code<1>(code_byte, bits, 1));
}

template <typename Schedule, bool WideScales, typename Output, typename Epilogue, bool TriggerPdl,
          bool JoinPdl>
__global__ void __launch_bounds__(512, Schedule::kShape.min_blocks)
    q5_a16_gemv_kernel(const std::uint16_t* x, const unsigned char* codes, const unsigned char* high,
                       const unsigned char* scales, Output output, Epilogue epilogue, int n, int k,
                       int padded_k) {
  static_assert(Schedule::kShape.form == NibbleRowForm::Q5Gemv);
  constexpr int kK = Schedule::kShape.static_k;
  constexpr int kTiles = kK / 1024;
  // Per slot: 512 code bytes, 128 high bytes, 32 scale bytes.
  constexpr int kHigh = 512, kScales = 640, kSlot = 672;
  if constexpr (TriggerPdl) {
    if (threadIdx.x == 0) pdl::trigger_dependents();
  }
  (void)k;
  (void)padded_k;
  std::uint16_t* xs = dynamic_shared<std::uint16_t>();
  for (int c = static_cast<int>(threadIdx.x); c < kK / 8; c += 512)
    store_vec<std::uint16_t>(xs + 8 * c, load_ldg<uint4>(x + 8 * c));
  __syncthreads();

  __shared__ __align__(16) unsigned char rings[16][2][kSlot];
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int row = static_cast<int>(blockIdx.x) * 16 + warp;
  const std::int64_t source = row < n ? row : 0;
  const unsigned char* row_codes = codes + source * (kK / 2);
  const unsigned char* row_high = high + source * (kK / 8);
  const unsigned char* row_scales = scales + source * (kK / 32);
  const auto issue = [&](int t) {
    unsigned char* slot = rings[warp][t % 2];
    cp_async<16>(slot + 16 * lane, row_codes + 512 * t + 16 * lane);
    if (lane < 8) cp_async<16>(slot + kHigh + 16 * lane, row_high + 128 * t + 16 * lane);
    if constexpr (WideScales) {
      if (lane < 2) cp_async<16>(slot + kScales + 16 * lane, row_scales + 32 * t + 16 * lane);
    } else {
      if (lane < 8) cp_async<4>(slot + kScales + 4 * lane, row_scales + 32 * t + 4 * lane);
    }
  };
  issue(0);
  cp_commit();
  float acc = 0.0f;
  for (int t = 0; t < kTiles; ++t) {
    if (t + 1 < kTiles) issue(t + 1);
    cp_commit();
    cp_wait<1>();
    __syncwarp();
    const unsigned char* slot = rings[warp][t % 2];
#pragma unroll 4
    for (int j = 0; j < 16; ++j) {
      float w0, w1;
      q5_decode_pair(slot[32 * j + lane], slot[kHigh + 8 * j + lane / 4], lane,
                     nibble_scale(load_vec<std::uint16_t>(slot + kScales + 2 * j)), w0, w1);
      const std::uint32_t pair = load_vec<std::uint32_t>(xs + 1024 * t + 64 * j + 2 * lane);
      acc = __fmaf_rn(w0, nibble_bf16_value(pair & 0xffffu), acc);
      acc = __fmaf_rn(w1, nibble_bf16_value(pair >> 16), acc);
    }
    __syncwarp();
  }
  cp_wait<0>();
#pragma unroll
  for (int shift = 16; shift > 0; shift /= 2) acc += __shfl_down_sync(0xffffffffu, acc, shift);
  if (lane == 0 && row < n) {
    const float values[1] = {acc};
    linear_finish_row<1>(output, epilogue, row, 0, 1, values);
  }
  if constexpr (JoinPdl) pdl::wait_for_dependencies();
}

}  // namespace ops::detail
