#pragma once
// Whole-K tensor-core kernel of the grouped nibble formats (Q4, Q5, Q6): a
// block owns R weight rows x P tokens and walks the padded K in K tiles
// through a pipeline of `stages` activation buffers and `raw_stages` raw
// buffers (codes, high bits and the tile's scales), all copied
// asynchronously. The first tiles are issued before the loop (as many as
// the stages, raw copies for the first raw stages); per tile t: wait,
// barrier, decode the raw tile, barrier, (with fewer raw buffers: issue the
// raw copies of tile t + raw stages), MMA, barrier, issue tile t + stages.
// One commit group per issue point, empty when nothing is issued. Each
// tile's codes are
// decoded once into a swizzled BF16 weight tile (scale x code in FP32,
// rounded to BF16: the 8-element chunk index XORed with the row's low three
// bits within each 64-column half) and multiplied with the activation tile
// on the tensor cores (FP32 accumulation). Complete: whole row and token
// tiles and K = padded K, a whole number of K tiles; otherwise rows, tokens
// and columns past K are guarded.

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/bf16/bf16_mma_kernels.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/nibble_codes.cuh"
#include "ops/linear/common/nibble_schedules.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_shared.cuh"

namespace ops::detail {

// Where a block's tile stands when the K loop is done: the first stage's
// activation buffer (free for an epilogue once every thread has passed the
// loop's last barrier), the block's first row and token, the slice's first
// output token and count, N, and this thread's warp tile.
struct NibbleMmaTile {
  unsigned char* activations;
  int row0, token0, offset, tokens, rows;
  int warp_row, warp_token, lane, thread;
};

// Epilogues that finish the whole block tile themselves set kFinishesTiles
// and take every accumulator of the thread with finish_tile<Schedule,
// Complete>; every thread of the block calls it (it may use barriers).
template <typename Epilogue, typename = void>
inline constexpr bool kNibbleMmaTileEpilogue = false;
template <typename Epilogue>
inline constexpr bool kNibbleMmaTileEpilogue<Epilogue, std::void_t<decltype(Epilogue::kFinishesTiles)>> =
    Epilogue::kFinishesTiles;

template <int HB, typename Schedule, bool Complete, typename Output, typename Epilogue>
__global__ void __launch_bounds__(Schedule::kThreads, Schedule::kShape.min_blocks)
    nibble_mma_kernel(Q5LinearOperands o, Output output, Epilogue epilogue, int offset) {
  constexpr NibbleMmaShape S = Schedule::kShape;
  constexpr int R = S.row_tile, P = S.token_tile, KT = S.k_tile, D = S.stages, RS = S.raw_stages;
  constexpr int kThreads = Schedule::kThreads;
  constexpr int kActivationBytes = P * KT * 2, kCodeBytes = R * KT / 2, kHighBytes = R * KT * HB / 8;
  constexpr int kRawBytes = kCodeBytes + kHighBytes + R * 4;
  constexpr std::uint32_t kShared = R * KT * 2 + D * kActivationBytes + RS * kRawBytes;
  // Groups that may stay pending at a tile's wait: the raw copies of tile t
  // are the newest group it needs (with fewer raw buffers they were issued
  // after the decode of tile t - RS, followed by 2 RS - 1 groups).
  constexpr int kPending = RS == D ? D - 1 : (D - 1 < 2 * RS - 1 ? D - 1 : 2 * RS - 1);
  constexpr Cache kWCache = static_cast<Cache>(S.weight_cache);
  constexpr Cache kXCache = static_cast<Cache>(S.activation_cache);
  unsigned char* smem = q8_shared_storage<kShared, (kShared > 49152u)>();
  auto* weight_tile = reinterpret_cast<std::uint16_t*>(smem);
  auto stage = [&](int buffer) { return smem + R * KT * 2 + buffer * kActivationBytes; };
  auto raw_stage = [&](int buffer) { return smem + R * KT * 2 + D * kActivationBytes + buffer * kRawBytes; };

  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int row0 = R * static_cast<int>(blockIdx.x);
  const int token0 = P * static_cast<int>(blockIdx.y);
  const std::int64_t k = o.k, padded_k = o.padded_k;
  const int tiles = static_cast<int>(padded_k / KT);
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes);
  const auto* high = reinterpret_cast<const unsigned char*>(o.high);
  const auto* scales = reinterpret_cast<const unsigned char*>(o.scales);
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x);
  auto row_valid = [&](int r) { return Complete || row0 + r < o.rows; };

  auto issue_activations = [&](int t) {
    auto* act = reinterpret_cast<std::uint16_t*>(stage(t % D));
    for (int i = thread; i < P * KT / 8; i += kThreads) {
      const int token = i / (KT / 8), c = i % (KT / 8);
      const std::int64_t column = static_cast<std::int64_t>(t) * KT + 8 * c;
      const bool inside = Complete || (token0 + token < o.tokens && column < k);
      cp_async_zfill<16, kXCache>(act + bf16_tile_offset<KT>(token, c),
                                  inside ? x + static_cast<std::int64_t>(token0 + token) * k + column : x,
                                  inside ? 16u : 0u);
    }
  };
  auto issue_raw = [&](int t) {
    unsigned char* raw = raw_stage(t % RS);
    for (int i = thread; i < R * KT / 32; i += kThreads) {
      const int r = i / (KT / 32), c = i % (KT / 32);
      const bool inside = row_valid(r);
      const std::int64_t row = inside ? nibble_weight_row(epilogue, row0, r) : 0;
      cp_async_zfill<16, kWCache>(
          raw + r * (KT / 2) + 16 * c,
          codes + row * (padded_k / 2) + static_cast<std::int64_t>(t) * (KT / 2) + 16 * c, inside ? 16u : 0u);
    }
    if constexpr (HB > 0) {
      constexpr int kRowHigh = KT * HB / 8;  // 8, 16 or 32 bytes
      constexpr int kPiece = kRowHigh < 16 ? kRowHigh : 16;
      for (int i = thread; i < R * kRowHigh / kPiece; i += kThreads) {
        const int r = i / (kRowHigh / kPiece), c = i % (kRowHigh / kPiece);
        const bool inside = row_valid(r);
        const std::int64_t row = inside ? nibble_weight_row(epilogue, row0, r) : 0;
        cp_async_zfill<kPiece>(
            raw + kCodeBytes + r * kRowHigh + kPiece * c,
            high + row * (padded_k * HB / 8) + static_cast<std::int64_t>(t) * kRowHigh + kPiece * c,
            inside ? static_cast<unsigned>(kPiece) : 0u);
      }
    }
    // The aligned scale pair holding the tile's groups (rows hold an even
    // number of groups, so the pair is whole).
    for (int r = thread; r < R; r += kThreads) {
      const bool inside = row_valid(r);
      const std::int64_t row = inside ? nibble_weight_row(epilogue, row0, r) : 0;
      const std::int64_t pair = static_cast<std::int64_t>(t) * KT / 128;
      cp_async_zfill<4>(raw + kCodeBytes + kHighBytes + 4 * r, scales + row * (padded_k / 32) + 4 * pair,
                        inside ? 4u : 0u);
    }
  };

  constexpr int kWarpsT = P / S.warp_tokens;
  constexpr int MT = S.warp_rows / 16, NT = S.warp_tokens / 8;
  const int warp_row = warp / kWarpsT * S.warp_rows, warp_token = warp % kWarpsT * S.warp_tokens;
  float acc[MT][NT][4] = {};
#pragma unroll
  for (int t = 0; t < D; ++t) {
    if (t < tiles) issue_activations(t);
    if (t < tiles && t < RS) issue_raw(t);
    cp_commit();
  }
  for (int t = 0; t < tiles; ++t) {
    cp_wait<kPending>();
    __syncthreads();
    const unsigned char* raw = raw_stage(t % RS);
    const auto* tile_scales = reinterpret_cast<const std::uint16_t*>(raw + kCodeBytes + kHighBytes);
    for (int i = thread; i < R * KT / 8; i += kThreads) {
      const int r = i / (KT / 8), c = i % (KT / 8);
      const int group_in_pair = KT == 128 ? c / 8 : t % 2;
      const float scale = nibble_scale(tile_scales[2 * r + group_in_pair]);
      const std::uint32_t word = load_vec<std::uint32_t>(raw + r * (KT / 2) + 4 * c);
      std::uint32_t bits = 0;
      if constexpr (HB == 1) bits = raw[kCodeBytes + r * (KT / 8) + c];
      if constexpr (HB == 2) bits = load_vec<std::uint16_t>(raw + kCodeBytes + r * (KT / 4) + 2 * c);
      std::uint32_t pairs[4];
#pragma unroll
      for (int p = 0; p < 4; ++p)
        pairs[p] = nibble_weight_pair<HB>(word >> (8 * p), bits >> (2 * HB * p), scale);
      store_vec<std::uint16_t>(weight_tile + bf16_tile_offset<KT>(r, c),
                               uint4{pairs[0], pairs[1], pairs[2], pairs[3]});
    }
    __syncthreads();
    if constexpr (RS < D) {
      if (t + RS < tiles) issue_raw(t + RS);
      cp_commit();
    }
    bf16_tile_products<KT, MT, NT>(acc, weight_tile, warp_row,
                                   reinterpret_cast<const std::uint16_t*>(stage(t % D)), warp_token, lane);
    __syncthreads();
    if (t + D < tiles) {
      issue_activations(t + D);
      if constexpr (RS == D) issue_raw(t + D);
    }
    cp_commit();
  }
  cp_wait<0>();
  if constexpr (kNibbleMmaTileEpilogue<Epilogue>) {
    epilogue.template finish_tile<Schedule, Complete>(
        acc, output,
        NibbleMmaTile{stage(0), row0, token0, offset, o.tokens, o.rows, warp_row, warp_token, lane, thread});
  } else {
    for_each_mma_accumulator<MT, NT>(lane, [&](int m, int j, int e, int fragment_row, int fragment_column) {
      const int r = warp_row + fragment_row;
      const int token = token0 + warp_token + fragment_column;
      if (!Complete && (!row_valid(r) || token >= o.tokens)) return;
      const int row = row0 + r, column = offset + token;
      output.store(row, column, epilogue.apply(acc[m][j][e], row, column));
    });
  }
}

}  // namespace ops::detail
