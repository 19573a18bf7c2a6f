#pragma once
// FP8 SIMT kernel (a few tokens): each warp owns one or two weight rows and
// keeps one FP32 sum per row and token of the capacity in registers; per K
// chunk (32 lanes x codes per lane) a lane decodes its codes exactly and
// multiplies them with its activations of every token, read from global
// memory or from a block-shared copy of the chunk. A non-exact instance
// reads token T - 1 in the place of tokens past T and stores only tokens
// below T. The warp sums each (row, token), and lane 0 hands sum x row scale
// to the epilogue.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/warp.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/fp8/fp8_a16_codec.cuh"

namespace ops::detail {

template <typename S, int K, bool Exact, typename Output, typename Epilogue, typename Rows>
__global__ void __launch_bounds__(32 * S::kWarps, S::kMinBlocks)
    fp8_a16_simt_kernel(Fp8A16Operands o, Output output, Epilogue epilogue, Rows rows) {
  constexpr int R = S::kRowsPerWarp, C = S::kCodesPerLane, CAP = S::kCapacity, CHUNK = S::kChunk;
  static_assert(K % CHUNK == 0, "K must be whole chunks");
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int base = static_cast<int>(blockIdx.x) * S::kRowTile;
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes);
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x);
  int row[R];
#pragma unroll
  for (int r = 0; r < R; ++r) row[r] = rows.weight_row(base, R * warp + r);
  int source[CAP];
#pragma unroll
  for (int t = 0; t < CAP; ++t) source[t] = Exact || t < o.tokens ? t : o.tokens - 1;
  float acc[R][CAP] = {};
  for (int c = 0; c < K / CHUNK; ++c) {
    const int at = c * CHUNK + C * lane;
    const std::uint16_t* chunk = nullptr;
    if constexpr (S::kStagedActivations) {
      __shared__ __align__(16) std::uint16_t staged[CAP * CHUNK];
      __syncthreads();  // the previous chunk's readers are done
      for (int i = thread; i < CAP * CHUNK / 8; i += 32 * S::kWarps) {
        const int t = i / (CHUNK / 8), p = i % (CHUNK / 8);
        store_vec<std::uint16_t>(
            staged + t * CHUNK + 8 * p,
            load_ldg<uint4>(x + static_cast<std::int64_t>(source[t]) * K + c * CHUNK + 8 * p));
      }
      __syncthreads();
      chunk = staged;
    }
    float w[R][C];
#pragma unroll
    for (int r = 0; r < R; ++r) {
      const unsigned char* from = codes + static_cast<std::int64_t>(row[r]) * K + at;
      std::uint32_t words[C / 4];
      if constexpr (C == 16) {
        const uint4 v = load_ldg<uint4>(from);
        words[0] = v.x, words[1] = v.y, words[2] = v.z, words[3] = v.w;
      } else {
        const uint2 v = load_ldg<uint2>(from);
        words[0] = v.x, words[1] = v.y;
      }
#pragma unroll
      for (int p = 0; p < C / 2; ++p) {
        const float2 pair = decode_fp8_e4m3x2(static_cast<std::uint16_t>(words[p / 2] >> (16 * (p % 2))));
        w[r][2 * p] = pair.x;
        w[r][2 * p + 1] = pair.y;
      }
    }
#pragma unroll
    for (int t = 0; t < CAP; ++t) {
      const std::uint16_t* xs =
          chunk != nullptr ? chunk + t * CHUNK + C * lane : x + static_cast<std::int64_t>(source[t]) * K + at;
#pragma unroll
      for (int v = 0; v < C / 8; ++v) {
        const uint4 a = chunk != nullptr ? load_vec<uint4>(xs + 8 * v) : load_ldg<uint4>(xs + 8 * v);
        const std::uint32_t av[4] = {a.x, a.y, a.z, a.w};
#pragma unroll
        for (int e = 0; e < 8; ++e) {
          const float xv = __uint_as_float(e % 2 == 0 ? av[e / 2] << 16 : av[e / 2] & 0xffff0000u);
#pragma unroll
          for (int r = 0; r < R; ++r) acc[r][t] = __fmaf_rn(w[r][8 * v + e], xv, acc[r][t]);
        }
      }
    }
  }
  const auto* scales = reinterpret_cast<const std::uint16_t*>(o.scales);
  if constexpr (kLinearPairEpilogue<Epilogue>) {
    // The warp's two rows are one output's pair (a gate row and its up row).
    static_assert(R == 2, "a pair epilogue takes two rows per warp");
    const float scale0 = __uint_as_float(static_cast<std::uint32_t>(scales[row[0]]) << 16);
    const float scale1 = __uint_as_float(static_cast<std::uint32_t>(scales[row[1]]) << 16);
#pragma unroll
    for (int t = 0; t < CAP; ++t) {
      const float first = warp_reduce_sum<32>(acc[0][t]) * scale0;
      const float second = warp_reduce_sum<32>(acc[1][t]) * scale1;
      if (lane == 0 && (Exact || t < o.tokens))
        epilogue.apply_pair(output, base / 2 + warp, t, first, second);
    }
  } else {
#pragma unroll
    for (int r = 0; r < R; ++r) {
      const float scale = __uint_as_float(static_cast<std::uint32_t>(scales[row[r]]) << 16);
      const int out_row = base + R * warp + r;
      if constexpr (kLinearRowEpilogue<Epilogue>) {
        // Lane 0 hands the row's scaled sums of every token to the epilogue.
        float values[CAP];
#pragma unroll
        for (int t = 0; t < CAP; ++t) values[t] = warp_reduce_sum<32>(acc[r][t]) * scale;
        if (lane == 0) epilogue.template apply_row<CAP>(out_row, 0, Exact ? CAP : o.tokens, values);
      } else {
#pragma unroll
        for (int t = 0; t < CAP; ++t) {
          const float sum = warp_reduce_sum<32>(acc[r][t]);
          if (lane == 0 && (Exact || t < o.tokens))
            output.store(out_row, t, epilogue.apply(sum * scale, out_row, t));
        }
      }
    }
  }
}

}  // namespace ops::detail
