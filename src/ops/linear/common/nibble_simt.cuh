#pragma once
// Row-warp kernel of the grouped nibble formats (the Q4 GEMV and SIMT, Q5
// direct SIMT and Q6 SIMT families): a block serves Rows weight rows for
// Tokens tokens, each row by Warps warps that split K. A lane takes whole
// eight-element code words (one 4-byte code load, its high bits, the
// group's scale), decodes eight FP32 weights scale x code and accumulates
// each token's eight BF16 activations (one 16-byte load) with FMAs in
// element order. Lane sums meet by warp shuffles, the row's warps through
// shared memory in warp order, and one thread finishes each (row, token)
// (a row epilogue: one thread per row, with every token of the block).
// The Q5 direct SIMT fixes its lanes' words (see its branch below), so the
// host reference follows its order exactly.
//
// StageGroups > 0 (the Q4 GEMV and SIMT, the Q5 GEMV and staged SIMT): the
// row's warps split its groups of 64 into equal even ranges, and each warp
// streams its range through its own two-slot copy ring (nibble_ring.cuh)
// instead of reading the weight with read-only loads. SharedX (one token
// and a static K): the block first copies the activation vector into
// shared memory and every row reads it there.
//
// TriggerPdl / JoinPdl make the kernel one half of a dependent pair: with
// TriggerPdl thread 0 of every block lets the next grid start as its first
// action; with JoinPdl every thread waits for the predecessor grid as its
// last action, so the pair finishes as one unit in stream order.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/pdl.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/nibble_codes.cuh"
#include "ops/linear/common/nibble_ring.cuh"
#include "ops/linear/common/template_operands.h"

namespace ops::detail {

// `o.x` is the slice's first token and `o.tokens` its count; output tokens
// are numbered from `offset`. Complete: whole row and token tiles. FullK:
// K is a whole number of the block's word steps (32 x Warps words; 128 words
// for the Q5 direct SIMT).
template <int HB, int Rows, int Tokens, int Warps, int StaticK, int StageGroups, bool SharedX, bool Complete,
          bool FullK, typename Output, typename Epilogue>
__device__ __forceinline__ void nibble_simt_rows(const Q5LinearOperands& o, const Output& output,
                                                 const Epilogue& epilogue, int offset) {
  __shared__ float partial[Rows][Warps][Tokens];
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int r = warp / Warps, w = warp % Warps;
  const int row = static_cast<int>(blockIdx.x) * Rows + r;
  const std::int64_t source_row = Complete || row < o.rows ? row : 0;
  const int token0 = static_cast<int>(blockIdx.y) * Tokens;
  const int valid = Complete ? Tokens : (o.tokens - token0 < Tokens ? o.tokens - token0 : Tokens);
  // The Q5 direct SIMT over more than five whole tokens keeps a run-time
  // bound on its token loop: with a compile-time one the compiler hoists
  // every token's activation load ahead of the FMAs, which spills under the
  // register caps of its occupancy hints.
  constexpr bool kBoundedTokens = !Complete || (HB == 1 && StageGroups == 0 && Tokens > 5);
  const int loaded =
      Complete && kBoundedTokens ? (o.tokens - token0 < Tokens ? o.tokens - token0 : Tokens) : valid;
  const std::int64_t k = StaticK != 0 ? StaticK : o.k;
  const std::int64_t padded_k = StaticK != 0 ? StaticK : o.padded_k;
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes) + source_row * (padded_k / 2);
  const auto* high = reinterpret_cast<const unsigned char*>(o.high) + source_row * (padded_k * HB / 8);
  const auto* scales = reinterpret_cast<const unsigned char*>(o.scales) + source_row * (padded_k / 32);
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x) + token0 * k;

  float acc[Tokens] = {};
  auto consume_word = [&](std::int64_t i, float scale) {
    const std::int64_t e = 8 * i;
    const std::uint32_t word = load_ldg<std::uint32_t>(codes + e / 2);
    std::uint32_t bits = 0;
    if constexpr (HB == 1) bits = high[e / 8];
    if constexpr (HB == 2) bits = load_ldg<std::uint16_t>(high + e / 4);
    float weights[8];
    nibble_decode_eight<HB>(word, bits, scale, weights);
#pragma unroll
    for (int t = 0; t < Tokens; ++t) {
      if (kBoundedTokens && t >= loaded) continue;
      const uint4 v = load_ldg<uint4>(x + t * k + e);
      const std::uint32_t pairs[4] = {v.x, v.y, v.z, v.w};
#pragma unroll
      for (int j = 0; j < 8; ++j) {
        acc[t] = __fmaf_rn(weights[j], nibble_bf16_value((pairs[j / 2] >> (16 * (j % 2))) & 0xffffu), acc[t]);
      }
    }
  };
  if constexpr (StageGroups > 0) {
    static_assert(!SharedX || (Tokens == 1 && StaticK % 8 == 0 && StaticK > 0), "one token of static K");
    using Ring = NibbleRing<HB, StageGroups>;
    __shared__ __align__(16) unsigned char rings[Rows * Warps][Ring::kWarpBytes];
    const std::uint16_t* xs = x;
    if constexpr (SharedX) {
      __shared__ __align__(16) std::uint16_t shared_x[SharedX ? StaticK : 8];
      for (int c = thread; c < StaticK / 8; c += 32 * Rows * Warps)
        store_vec<std::uint16_t>(shared_x + 8 * c, load_ldg<uint4>(x + 8 * c));
      __syncthreads();
      xs = shared_x;
    }
    const int groups = static_cast<int>(padded_k / 64);
    const int per_warp = ((groups + Warps - 1) / Warps + 1) / 2 * 2;
    const int first = w * per_warp < groups ? w * per_warp : groups;
    const int count = groups - first < per_warp ? groups - first : per_warp;
    nibble_ring_accumulate<HB, StageGroups, Tokens, Complete, FullK, SharedX>(
        acc, rings[warp], codes, high, scales, xs, k, k, first, count, valid, lane);
  } else if constexpr (HB == 1) {
    // The Q5 direct SIMT: steps of 1024 elements (128 words), warp w of the
    // row covers words [128 / Warps x w, 128 / Warps x (w + 1)) of each step
    // in chunks of 32, lane l word l of each chunk. Lane l mod 8 = 0 reads
    // the scale of its eight lanes' group; the others take it by shuffle.
    static_assert(Warps == 2 || Warps == 4, "two or four warps per row");
    constexpr int kWarpWords = 128 / Warps;
    const std::int64_t words = k / 8;
    const std::int64_t steps = FullK ? words / 128 : (words + 127) / 128;
    for (std::int64_t s = 0; s < steps; ++s) {
#pragma unroll
      for (int c = 0; c < kWarpWords / 32; ++c) {
        const std::int64_t i = 128 * s + kWarpWords * w + 32 * c + lane;
        const bool present = FullK || i < words;
        float scale = 0.0f;
        if (present && lane % 8 == 0) scale = nibble_scale(load_ldg<std::uint16_t>(scales + i / 8 * 2));
        scale = __shfl_sync(0xffffffffu, scale, lane & 24);
        if (present) consume_word(i, scale);
      }
    }
  } else {
    constexpr int kStep = 32 * Warps;
    const std::int64_t words = k / 8;
    const auto consume = [&](std::int64_t i) {
      consume_word(i, nibble_scale(load_ldg<std::uint16_t>(scales + i / 8 * 2)));
    };
    if constexpr (FullK) {
      for (std::int64_t s = 0; s < words / kStep; ++s) consume(s * kStep + w * 32 + lane);
    } else {
      for (std::int64_t i = w * 32 + lane; i < words; i += kStep) consume(i);
    }
  }

#pragma unroll
  for (int t = 0; t < Tokens; ++t) {
    float v = acc[t];
#pragma unroll
    for (int shift = 16; shift > 0; shift /= 2) v += __shfl_down_sync(0xffffffffu, v, shift);
    if (lane == 0) partial[r][w][t] = v;
  }
  __syncthreads();
  if constexpr (kLinearRowEpilogue<Epilogue>) {
    // One thread per row hands the epilogue every token of the block.
    if (thread >= Rows) return;
    const int finished_row = static_cast<int>(blockIdx.x) * Rows + thread;
    if (!Complete && finished_row >= o.rows) return;
    float values[Tokens];
#pragma unroll
    for (int t = 0; t < Tokens; ++t) {
      float sum = 0.0f;
#pragma unroll
      for (int i = 0; i < Warps; ++i) sum += partial[thread][i][t];
      values[t] = sum;
    }
    epilogue.template apply_row<Tokens>(finished_row, offset + token0, valid, values);
  } else {
    if (thread >= Rows * Tokens) return;
    const int rr = thread / Tokens, t = thread % Tokens;
    const int out_row = static_cast<int>(blockIdx.x) * Rows + rr;
    if (!Complete && (out_row >= o.rows || t >= valid)) return;
    float sum = 0.0f;
#pragma unroll
    for (int i = 0; i < Warps; ++i) sum += partial[rr][i][t];
    const int column = offset + token0 + t;
    output.store(out_row, column, epilogue.apply(sum, out_row, column));
  }
}

template <int HB, int Rows, int Tokens, int Warps, int StaticK, int StageGroups, bool SharedX, int MinBlocks,
          bool Complete, bool FullK, typename Output, typename Epilogue, bool TriggerPdl, bool JoinPdl>
__global__ void __launch_bounds__(32 * Rows * Warps, MinBlocks)
    nibble_simt_kernel(Q5LinearOperands o, Output output, Epilogue epilogue, int offset) {
  if constexpr (TriggerPdl) {
    if (threadIdx.x == 0) pdl::trigger_dependents();
  }
  nibble_simt_rows<HB, Rows, Tokens, Warps, StaticK, StageGroups, SharedX, Complete, FullK>(o, output,
                                                                                            epilogue, offset);
  if constexpr (JoinPdl) pdl::wait_for_dependencies();
}

}  // namespace ops::detail
