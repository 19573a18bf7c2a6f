#pragma once
// Decode kernel of the Q8 linear_swiglu (12288 x 2048, T = 1): warp w of
// block b computes feature f = F b + w from gate row f and up row f + 6144;
// each lane walks K in eight passes of 256 (8 codes of each row, 8 BF16
// activations, the FP16 scales of its group by shuffle), one FP32 FMA chain
// per row, warp sums, then lane 0 stores bf16(silu(gate) x up).

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/warp.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_simt_kernels.cuh"
#include "ops/linear_swiglu/silu.h"

namespace ops::detail {

template <int F>
__global__ void __launch_bounds__(32 * F, 2)
    q8_linear_swiglu_decode_pair_kernel(const std::uint16_t* x, const unsigned char* codes,
                                        const unsigned char* scales, std::uint16_t* out) {
  constexpr int K = 2048, kHalf = 6144;
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int f = F * static_cast<int>(blockIdx.x) + warp;
  const unsigned char* rows[2] = {codes + static_cast<std::int64_t>(f) * K,
                                  codes + static_cast<std::int64_t>(f + kHalf) * K};
  const auto* scale_rows = reinterpret_cast<const std::uint16_t*>(scales);
  const std::uint16_t* row_scales[2] = {scale_rows + static_cast<std::int64_t>(f) * (K / 32),
                                        scale_rows + static_cast<std::int64_t>(f + kHalf) * (K / 32)};
  float acc[2] = {0.0f, 0.0f};
#pragma unroll
  for (int p = 0; p < K / 256; ++p) {
    const uint4 a = load_ldg<uint4>(x + p * 256 + 8 * lane);
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      const std::uint32_t mine = lane < 8 ? load_ldg<std::uint16_t>(row_scales[h] + p * 8 + lane) : 0u;
      const float scale = q8_fp16(__shfl_sync(0xffffffffu, mine, lane / 4));
      acc[h] = q8_chain8(acc[h], scale, load_ldg<uint2>(rows[h] + p * 256 + 8 * lane), a);
    }
  }
  const float gate = warp_reduce_sum<32>(acc[0]);
  const float up = warp_reduce_sum<32>(acc[1]);
  if (lane == 0) out[f] = linear_round_bf16(silu(gate) * up);
}

}  // namespace ops::detail
