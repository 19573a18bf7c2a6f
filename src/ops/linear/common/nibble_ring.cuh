#pragma once
// Per-warp copy ring of the staged row-warp kernels (the Q4 GEMV and SIMT,
// the Q5 GEMV and staged SIMT): a warp walks its range of groups of 64
// elements of one weight row in stages of Groups groups through two slots
// of shared memory private to the warp, so no block barrier is needed in
// the K loop. Per stage the lanes copy asynchronously the stage's code
// bytes (16 per lane, lanes below 2 x Groups), and lanes below Groups / 2
// its high bytes (16 each, Q5) and scales (4 each: an aligned FP16 pair);
// the copies of a stage that holds fewer groups (the range's last) are
// zero-filled. Stage s + 1 is issued before stage s is consumed; a stage
// is consumed after `cp_wait<1>` and a warp barrier, and a second warp
// barrier frees its slot for stage s + 2.
//
// Consumption: lane l takes code words l, l + 32, ... of the stage (eight
// elements each: word i is in group i / 8 and uses high byte i), decodes
// eight FP32 weights scale x code and accumulates each token's eight BF16
// activations (one 16-byte load) with FMAs in element order.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/linear/common/nibble_codes.cuh"

namespace ops::detail {

template <int HB, int Groups>
struct NibbleRing {
  static_assert(HB == 0 || HB == 1, "the ring stages Q4 and Q5 rows");
  static_assert(Groups == 8 || Groups == 16, "8 or 16 groups per stage");
  static constexpr int kCodeBytes = 32 * Groups;
  static constexpr int kHighBytes = 8 * HB * Groups;
  static constexpr int kSlotBytes = kCodeBytes + kHighBytes + 2 * Groups;  // a multiple of 16
  static constexpr int kWarpBytes = 2 * kSlotBytes;
};

// The warp's groups [first, first + count) of one row; rows hold an even
// number of groups and `first` and every stage start are even, so the
// 4-byte scale copies stay aligned. `x` is the block's first token (tokens
// `x_stride` elements apart, in global or shared memory), `k` bounds the
// elements read (FullK: every group lies inside K). Valid tokens: `valid`
// unless Complete.
template <int HB, int Groups, int Tokens, bool Complete, bool FullK, bool SharedX>
__device__ __forceinline__ void nibble_ring_accumulate(float (&acc)[Tokens], unsigned char* ring,
                                                       const unsigned char* codes, const unsigned char* high,
                                                       const unsigned char* scales, const std::uint16_t* x,
                                                       std::int64_t x_stride, std::int64_t k, int first,
                                                       int count, int valid, int lane) {
  using Ring = NibbleRing<HB, Groups>;
  const int stages = count > 0 ? (count + Groups - 1) / Groups : 0;
  auto issue = [&](int s) {
    unsigned char* slot = ring + (s % 2) * Ring::kSlotBytes;
    const int g0 = first + s * Groups;
    const int groups = count - s * Groups < Groups ? count - s * Groups : Groups;
    if (lane < 2 * Groups) {
      const bool inside = lane < 2 * groups;
      cp_async_zfill<16>(slot + 16 * lane,
                         codes + 32 * static_cast<std::int64_t>(g0) + (inside ? 16 * lane : 0),
                         inside ? 16u : 0u);
    }
    if (lane < Groups / 2) {
      const bool inside = lane < groups / 2;
      if constexpr (HB == 1) {
        cp_async_zfill<16>(slot + Ring::kCodeBytes + 16 * lane,
                           high + 8 * static_cast<std::int64_t>(g0) + (inside ? 16 * lane : 0),
                           inside ? 16u : 0u);
      }
      cp_async_zfill<4>(slot + Ring::kCodeBytes + Ring::kHighBytes + 4 * lane,
                        scales + 2 * static_cast<std::int64_t>(g0) + (inside ? 4 * lane : 0),
                        inside ? 4u : 0u);
    }
  };
  auto consume = [&](int s) {
    const unsigned char* slot = ring + (s % 2) * Ring::kSlotBytes;
    const int g0 = first + s * Groups;
    const int words = 8 * (count - s * Groups < Groups ? count - s * Groups : Groups);
    // Several tokens per word: one word at a time keeps the registers low.
#pragma unroll(Tokens > 2 ? 1 : Groups / 4)
    for (int j = 0; j < Groups / 4; ++j) {
      const int i = lane + 32 * j;
      if (i >= words) break;
      const std::int64_t e = 64 * static_cast<std::int64_t>(g0) + 8 * i;
      if (!FullK && e >= k) break;
      const std::uint32_t word = load_vec<std::uint32_t>(slot + 4 * i);
      const std::uint32_t bits = HB == 1 ? slot[Ring::kCodeBytes + i] : 0u;
      const float scale =
          nibble_scale(load_vec<std::uint16_t>(slot + Ring::kCodeBytes + Ring::kHighBytes + 2 * (i / 8)));
      float weights[8];
      nibble_decode_eight<HB>(word, bits, scale, weights);
#pragma unroll
      for (int t = 0; t < Tokens; ++t) {
        if (!Complete && t >= valid) continue;
        const std::uint16_t* source = x + t * x_stride + e;
        const uint4 v = SharedX ? load_vec<uint4>(source) : load_ldg<uint4>(source);
        const std::uint32_t pairs[4] = {v.x, v.y, v.z, v.w};
#pragma unroll
        for (int q = 0; q < 8; ++q) {
          acc[t] =
              __fmaf_rn(weights[q], nibble_bf16_value((pairs[q / 2] >> (16 * (q % 2))) & 0xffffu), acc[t]);
        }
      }
    }
  };
  if (stages > 0) issue(0);
  cp_commit();
  for (int s = 0; s < stages; ++s) {
    if (s + 1 < stages) issue(s + 1);
    cp_commit();
    cp_wait<1>();
    __syncwarp();
    consume(s);
    __syncwarp();
  }
  cp_wait<0>();
}

}  // namespace ops::detail
