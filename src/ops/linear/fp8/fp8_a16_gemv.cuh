#pragma once
// FP8 GEMV kernel (one token): each warp owns RowsPerWarp weight rows; lanes
// take 8 codes and 8 activations per 256-wide K chunk, decode the E4M3 codes
// exactly and keep four FP32 partial sums per row; the row scale multiplies
// the warp's sum (fused with the residual of a residual-add epilogue).

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "ops/common/memory.cuh"
#include "ops/common/warp.cuh"
#include "ops/linear/common/epilogue.cuh"

namespace ops::detail {

// Exact value of an E4M3 code (bias 7, subnormals, NaN for S.1111.111).
__device__ __forceinline__ float fp8_e4m3_to_float(std::uint32_t code) {
  const std::uint32_t sign = (code & 0x80u) << 24;
  const std::uint32_t exponent = (code >> 3) & 0xfu;
  const std::uint32_t mantissa = code & 0x7u;
  if (exponent == 0xfu && mantissa == 0x7u) return __uint_as_float(sign | 0x7fc00000u);
  if (exponent == 0)
    return __uint_as_float(sign) + (sign ? -1.0f : 1.0f) * static_cast<float>(mantissa) * 0.001953125f;
  return __uint_as_float(sign | ((exponent + 120u) << 23) | (mantissa << 20));
}

template <typename S, int K, typename Output, typename Epilogue, typename Rows>
__global__ void __launch_bounds__(32 * S::kWarps, S::kMinBlocks)
    fp8_a16_gemv_kernel(const std::uint16_t* x, const unsigned char* codes, const std::uint16_t* scales,
                        Output output, Epilogue epilogue, Rows rows, int n, int k) {
  static_assert(K % 256 == 0, "K must be whole 256-wide chunks");
  constexpr int R = S::kRowsPerWarp;
  (void)n;
  (void)k;
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int base = static_cast<int>(blockIdx.x) * S::kRowTile;
  int row[R];
#pragma unroll
  for (int r = 0; r < R; ++r) row[r] = rows.weight_row(base, R * warp + r);
  float acc[R][4] = {};
  for (int c = 0; c < K / 256; ++c) {
    const int at = c * 256 + 8 * lane;
    const uint4 a = load_ldg<uint4>(x + at);
    const std::uint32_t av[4] = {a.x, a.y, a.z, a.w};
#pragma unroll
    for (int r = 0; r < R; ++r) {
      const uint2 packed = load_ldg<uint2>(codes + static_cast<std::int64_t>(row[r]) * K + at);
      const std::uint32_t cv[2] = {packed.x, packed.y};
#pragma unroll
      for (int p = 0; p < 4; ++p) {  // code pair p: pairs 0 and 2 feed sums 0, 1; pairs 1 and 3 sums 2, 3
        const std::uint32_t bits = cv[p / 2] >> (16 * (p % 2));
        const float w0 = fp8_e4m3_to_float(bits & 0xffu), w1 = fp8_e4m3_to_float((bits >> 8) & 0xffu);
        const float x0 = __uint_as_float(av[p] << 16), x1 = __uint_as_float(av[p] & 0xffff0000u);
        const int s = p % 2 == 0 ? 0 : 2;
        acc[r][s] = __fmaf_rn(w0, x0, acc[r][s]);
        acc[r][s + 1] = __fmaf_rn(w1, x1, acc[r][s + 1]);
      }
    }
  }
  if constexpr (kLinearPairEpilogue<Epilogue>) {
    // The warp's two rows are one output's pair (a gate row and its up row).
    static_assert(R == 2, "a pair epilogue takes two rows per warp");
    float value[2];
#pragma unroll
    for (int r = 0; r < 2; ++r) {
      const float sum = warp_reduce_sum<32>(((acc[r][0] + acc[r][1]) + acc[r][2]) + acc[r][3]);
      value[r] = sum * __uint_as_float(static_cast<std::uint32_t>(scales[row[r]]) << 16);
    }
    if (lane == 0) epilogue.apply_pair(output, base / 2 + warp, 0, value[0], value[1]);
  } else {
#pragma unroll
    for (int r = 0; r < R; ++r) {
      const float sum = warp_reduce_sum<32>(((acc[r][0] + acc[r][1]) + acc[r][2]) + acc[r][3]);
      if (lane != 0) continue;
      const float scale = __uint_as_float(static_cast<std::uint32_t>(scales[row[r]]) << 16);
      const int out_row = base + R * warp + r;
      if constexpr (kLinearRowEpilogue<Epilogue>) {
        const float values[1] = {sum * scale};
        epilogue.template apply_row<1>(out_row, 0, 1, values);
      } else if constexpr (std::is_same_v<Epilogue, LinearResidualAddEpilogue>) {
        output.store(out_row, 0, __fmaf_rn(sum, scale, epilogue.residual.load(out_row, 0)));
      } else {
        output.store(out_row, 0, epilogue.apply(sum * scale, out_row, 0));
      }
    }
  }
}

}  // namespace ops::detail
