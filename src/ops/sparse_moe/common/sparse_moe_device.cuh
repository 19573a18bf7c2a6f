#pragma once
// Device helpers of the sparse-MoE kernels: the row-split weight codecs as the
// kernels read them, warp reductions, the SiLU product, the routing rule of a
// warp (top-8 by score, then smaller index; softmax weights; shared gate) and
// the L2 prefetch. Included only by the sparse-MoE .cu units.

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cstdint>

#include "core/weight_view.h"
#include "ops/common/memory.cuh"

namespace ops::moe_kernel {

inline constexpr int kHidden = 2048;
inline constexpr int kExperts = 256;
inline constexpr int kTopK = 8;
inline constexpr int kIntermediate = 512;
inline constexpr int kRouterRows = 257;
inline constexpr int kPaths = 9;

// The planes of one row-split bank.
struct Planes {
  const std::uint8_t* code = nullptr;
  const std::uint8_t* high = nullptr;
  const __half* scales = nullptr;
};

// The planes of a row-split weight bank.
inline Planes planes(const drelix::Weight& w) {
  return Planes{reinterpret_cast<const std::uint8_t*>(w.qdata), reinterpret_cast<const std::uint8_t*>(w.high),
                reinterpret_cast<const __half*>(w.scales)};
}

// Weight (row, e) = FP32(scale) x c, c the signed code of `Bits` bits: low
// nibbles (byte e/2, element 2b low) for 4..6 bits, a byte for 8; Q5's fifth
// bit at bit e%8 of high byte e/8; Q6's bits 4..5 at bits 2j, 2j+1 of the
// little-endian 16-bit word e/8 (j = e%8).
template <int Bits>
struct RowSplitCodec {
  static constexpr int kGroup = Bits == 8 ? 32 : 64;
  __device__ __forceinline__ static float value(const Planes& p, std::int64_t row, int k, int e) {
    const float scale = __half2float(p.scales[row * (k / kGroup) + e / kGroup]);
    int c;
    if constexpr (Bits == 8) {
      c = static_cast<int>(static_cast<std::int8_t>(p.code[row * k + e]));
    } else {
      const std::uint8_t byte = p.code[row * (k / 2) + e / 2];
      int u = (e & 1) ? (byte >> 4) : (byte & 0xf);
      if constexpr (Bits == 5) {
        u |= ((p.high[row * (k / 8) + e / 8] >> (e % 8)) & 1) << 4;
      } else if constexpr (Bits == 6) {
        const std::uint8_t* w = p.high + row * (k / 4) + (e / 8) * 2;
        const unsigned word = static_cast<unsigned>(w[0]) | (static_cast<unsigned>(w[1]) << 8);
        u |= static_cast<int>((word >> (2 * (e % 8))) & 3u) << 4;
      }
      c = (u ^ (1 << (Bits - 1))) - (1 << (Bits - 1));  // sign-extend
    }
    return scale * static_cast<float>(c);
  }
};

using Q4Codec = RowSplitCodec<4>;
using Q5Codec = RowSplitCodec<5>;
using Q6Codec = RowSplitCodec<6>;
using Q8Codec = RowSplitCodec<8>;

__device__ __forceinline__ float warp_sum(float v) {
#pragma unroll
  for (int d = 16; d > 0; d >>= 1) v += __shfl_xor_sync(0xffffffffu, v, d);
  return v;
}

// One warp's dot product of a bank row with K activations (FP32, or BF16
// when Act is __nv_bfloat16); every lane returns the sum.
template <typename Codec, typename Act>
__device__ __forceinline__ float warp_row_dot(const Planes& p, std::int64_t row, int k, const Act* x,
                                              int lane) {
  float acc = 0.0f;
  for (int e = lane; e < k; e += 32) {
    float xv;
    if constexpr (sizeof(Act) == 2) {
      xv = __bfloat162float(x[e]);
    } else {
      xv = x[e];
    }
    acc = fmaf(Codec::value(p, row, k, e), xv, acc);
  }
  return warp_sum(acc);
}

__device__ __forceinline__ float silu_mul(float g, float u) { return g / (1.0f + expf(-g)) * u; }

__device__ __forceinline__ bool precedes(float a, int ia, float b, int ib) {
  return a > b || (a == b && ia < ib);
}

// The routing rule over scores[0..256] by one full warp: lane l starts from
// its candidates l, l + 32, ..., l + 224, the warp merges them in a butterfly
// over lane distances 1..16 keeping 8, lane 0 writes ids (best first), lanes
// 0..7 the softmax weights, lane 0 the shared gate.
__device__ __forceinline__ void route_warp(const float* scores, int lane, int* ids, float* alpha,
                                           float* shared_scale) {
  float s[kTopK];
  int id[kTopK];
#pragma unroll
  for (int j = 0; j < kTopK; ++j) {
    s[j] = scores[lane + 32 * j];
    id[j] = lane + 32 * j;
  }
  // Insertion sort of the lane's 8 candidates.
#pragma unroll
  for (int a = 1; a < kTopK; ++a) {
#pragma unroll
    for (int b = a; b > 0; --b) {
      if (precedes(s[b], id[b], s[b - 1], id[b - 1])) {
        const float ts = s[b];
        s[b] = s[b - 1];
        s[b - 1] = ts;
        const int ti = id[b];
        id[b] = id[b - 1];
        id[b - 1] = ti;
      }
    }
  }
#pragma unroll
  for (int d = 1; d < 32; d <<= 1) {
    float os[kTopK];
    int oi[kTopK];
#pragma unroll
    for (int j = 0; j < kTopK; ++j) {
      os[j] = __shfl_xor_sync(0xffffffffu, s[j], d);
      oi[j] = __shfl_xor_sync(0xffffffffu, id[j], d);
    }
    float ms[kTopK];
    int mi[kTopK];
    int a = 0, b = 0;
#pragma unroll
    for (int j = 0; j < kTopK; ++j) {
      const bool take_own = precedes(s[a], id[a], os[b], oi[b]);
      ms[j] = take_own ? s[a] : os[b];
      mi[j] = take_own ? id[a] : oi[b];
      a += take_own ? 1 : 0;
      b += take_own ? 0 : 1;
    }
#pragma unroll
    for (int j = 0; j < kTopK; ++j) {
      s[j] = ms[j];
      id[j] = mi[j];
    }
  }
  if (lane == 0) {
#pragma unroll
    for (int j = 0; j < kTopK; ++j) ids[j] = id[j];
  }
  // Lane j < 8 takes the j-th selected score.
  float mine = s[0];
#pragma unroll
  for (int j = 1; j < kTopK; ++j) mine = (lane == j) ? s[j] : mine;
  float e = lane < kTopK ? expf(mine - s[0]) : 0.0f;
  float sum = e;
  sum += __shfl_xor_sync(0xffffffffu, sum, 4);
  sum += __shfl_xor_sync(0xffffffffu, sum, 2);
  sum += __shfl_xor_sync(0xffffffffu, sum, 1);
  sum = __shfl_sync(0xffffffffu, sum, 0);
  if (lane < kTopK) alpha[lane] = e / sum;
  if (lane == 0) *shared_scale = 1.0f / (1.0f + expf(-scores[kExperts]));
}

__device__ __forceinline__ void prefetch_l2(const void* base, std::uint64_t bytes, std::uint64_t offset) {
  if (base != nullptr && offset < bytes) {
    const char* p = static_cast<const char*>(base) + offset;
    ::ops::prefetch_l2(p);
  }
}

}  // namespace ops::moe_kernel
