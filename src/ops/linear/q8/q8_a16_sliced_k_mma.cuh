#pragma once
// Q8 sliced-K tensor-core kernel: a block computes 16 weight rows x
// token_tile tokens over the whole K, walked in chunks of 64 x warps columns
// of which each warp takes its own 64. Codes become exact BF16, multiply the
// BF16 activations on the tensor cores (FP32), and each 32-column group is
// folded into the running total with its FP16 scale (one FMA). The warps'
// totals are added in shared memory in a fixed order and warp 0 finishes the
// tile through the epilogue and output.

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/sliced_k_pipeline.cuh"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_shared.cuh"

namespace ops::detail {

// Epilogues that finish the block's reduced fragments themselves (fused
// forms that combine two tile rows, such as paired gate and up rows) set
// kStoresFragments; warp 0 calls store_fragment<NT>(output, totals, block,
// first token, valid tokens, N, lane).
template <typename Epilogue, typename = void>
inline constexpr bool kQ8FragmentEpilogue = false;
template <typename Epilogue>
inline constexpr bool kQ8FragmentEpilogue<Epilogue, std::void_t<decltype(Epilogue::kStoresFragments)>> =
    Epilogue::kStoresFragments;

template <typename Schedule, bool FullTiles, typename Output, typename Epilogue, typename Rows>
__global__ void __launch_bounds__(Schedule::kThreads, Schedule::kMinBlocks)
    q8_a16_sliced_k_mma_kernel(Q8LinearOperands o, Output output, Epilogue epilogue, Rows rows,
                               int token_offset) {
  using S = Schedule;
  constexpr int W = S::kWarps, TT = S::kTokenTile, NT = TT / 8, TPB = S::kTokensPerBlock;
  constexpr int kChunk = S::kChunk;
  constexpr Cache kXCache = static_cast<Cache>(S::kActivationCache);
  constexpr Cache kWCache = static_cast<Cache>(S::kWeightCache);
  unsigned char* smem = q8_shared_storage<S::kSharedBytes, S::kDynamicShared>();
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const int g = lane / 4, q = lane % 4;
  const std::int64_t row_stride = S::kStaticK != 0 ? S::kStaticK : o.padded_k;
  const std::int64_t token_stride = S::kStaticK != 0 ? S::kStaticK : o.k;
  const int chunks = S::kStaticK != 0 ? S::kStaticK / kChunk : (o.k + kChunk - 1) / kChunk;
  const int base = S::kExactTokens ? 0 : token_offset + static_cast<int>(blockIdx.y) * TPB;
  const int count = S::kExactTokens ? TPB : (o.tokens - base < TPB ? o.tokens - base : TPB);
  const int block = static_cast<int>(blockIdx.x);
  const auto* codes = reinterpret_cast<const unsigned char*>(o.codes);
  const auto* scales = reinterpret_cast<const unsigned char*>(o.scales);
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x);

  auto weight_row = [&](int i) { return rows.weight_row(16 * block, i); };
  auto row_valid = [&](int i) { return FullTiles || weight_row(i) < o.rows; };

  auto copy_chunk = [&](int c, int stage) {
    unsigned char* code_tile = smem + stage * S::kStageBytes;
    unsigned char* act_tile = code_tile + S::kCodeBytes;
    unsigned char* scale_tile = act_tile + S::kActivationBytes;
    const std::int64_t column0 = static_cast<std::int64_t>(c) * kChunk;
    // Codes: 16 rows x 4 W pieces of 16 bytes.
    for (int n = thread; n < 16 * 4 * W; n += S::kThreads) {
      const int i = n / (4 * W), p = n % (4 * W);
      unsigned char* to = code_tile + i * 64 * W + q8_sliced_k_swizzle_64(p % 8, i) * 16 + p / 8 * 128;
      const std::int64_t column = column0 + 16 * p;
      if (row_valid(i) && (FullTiles || column + 16 <= o.padded_k)) {
        cp_async<16, kWCache>(to, codes + weight_row(i) * row_stride + column);
      } else {
        store_vec<unsigned char>(to, uint4{});
      }
    }
    if constexpr (S::kScaleAccess == 1) {
      // 16 rows x 4 W bytes: the chunk's 2 W scales of each row.
      for (int n = thread; n < 16 * W / 4; n += S::kThreads) {
        const int i = n / (W / 4), piece = n % (W / 4);
        unsigned char* to = scale_tile + i * 4 * W + piece * 16;
        const std::int64_t byte = column0 / 16 + piece * 16;
        if (FullTiles) {
          cp_async<16, kWCache>(to, scales + weight_row(i) * (row_stride / 16) + byte);
        } else {
          for (int word = 0; word < 4; ++word) {
            const bool inside = row_valid(i) && byte + 4 * word + 4 <= o.padded_k / 16;
            const std::uint32_t value =
                inside ? load_ldg<std::uint32_t>(scales + weight_row(i) * (row_stride / 16) + byte + 4 * word)
                       : 0u;
            store_vec<unsigned char>(to + 4 * word, value);
          }
        }
      }
    }
    // Activations: each warp its own 64 columns of TPB tokens.
    const int pieces = S::kActivationStage == 2 && !S::kExactTokens ? count * 8 : TPB * 8;
    unsigned char* warp_tile = act_tile + warp * 128 * TT;
    const std::int64_t warp_column = column0 + 64 * warp;
    for (int n = lane; n < pieces; n += 32) {
      const int t = n / 8, p = n % 8;
      const std::int64_t column = warp_column + 8 * p;
      const bool inside = (S::kExactTokens || t < count) && (FullTiles || column + 8 <= o.k);
      const std::uint16_t* from =
          x + static_cast<std::int64_t>(base + (inside ? t : 0)) * token_stride + (inside ? column : 0);
      cp_async_zfill<16, kXCache>(warp_tile + t * 128 + q8_sliced_k_swizzle_64(p, t) * 16, from,
                                  inside ? 16u : 0u);
    }
  };

  float total[NT][4] = {};
  auto compute_chunk = [&](int c, int stage) {
    const unsigned char* code_tile = smem + stage * S::kStageBytes;
    const unsigned char* act_tile = code_tile + S::kCodeBytes;
    const unsigned char* scale_tile = act_tile + S::kActivationBytes;
    std::uint32_t word = 0;
    if (q < 2) {
      const int i = g + 8 * q;
      if constexpr (S::kScaleAccess == 1) {
        word = load_vec<std::uint32_t>(scale_tile + i * 4 * W + 4 * warp);
      } else if (row_valid(i)) {
        word = load_ldg<std::uint32_t>(scales + weight_row(i) * (row_stride / 16) +
                                       static_cast<std::int64_t>(c) * 4 * W + 4 * warp);
      }
    }
    const std::uint32_t scale_low = __shfl_sync(0xffffffffu, word, 4 * g);
    const std::uint32_t scale_high = __shfl_sync(0xffffffffu, word, 4 * g + 1);
    const unsigned char* warp_tile = act_tile + warp * 128 * TT;
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      float acc[NT][4] = {};
#pragma unroll
      for (int u = 0; u < 2; ++u) {
        const int k0 = 32 * h + 16 * u;  // warp column
        auto code_pair = [&](int i, int column) {
          const int byte = 64 * warp + column;  // chunk column
          const unsigned char* at = code_tile + i * 64 * W + byte / 128 * 128 +
                                    q8_sliced_k_swizzle_64(byte / 16 % 8, i) * 16 + byte % 16;
          return q8_bf16_pair_from_s8(load_vec<std::uint16_t>(at));
        };
        const std::uint32_t a[4] = {code_pair(g, k0 + 2 * q), code_pair(g + 8, k0 + 2 * q),
                                    code_pair(g, k0 + 8 + 2 * q), code_pair(g + 8, k0 + 8 + 2 * q)};
#pragma unroll
        for (int j = 0; j < NT; ++j) {
          const int t = 8 * j + lane % 8;
          const int piece = k0 / 8 + lane / 8 % 2;
          std::uint32_t b[2];
          ldmatrix_x2(b, smem_addr(warp_tile + t * 128 + q8_sliced_k_swizzle_64(piece, t) * 16));
          mma_bf16(acc[j], a, b);
        }
      }
      const float s_low = __half2float(__ushort_as_half(static_cast<unsigned short>(scale_low >> (16 * h))));
      const float s_high =
          __half2float(__ushort_as_half(static_cast<unsigned short>(scale_high >> (16 * h))));
#pragma unroll
      for (int j = 0; j < NT; ++j) {
        total[j][0] = __fmaf_rn(acc[j][0], s_low, total[j][0]);
        total[j][1] = __fmaf_rn(acc[j][1], s_low, total[j][1]);
        total[j][2] = __fmaf_rn(acc[j][2], s_high, total[j][2]);
        total[j][3] = __fmaf_rn(acc[j][3], s_high, total[j][3]);
      }
    }
  };

  sliced_k_pipeline<S::kStages>(chunks, copy_chunk, compute_chunk);

  // ((t0 + t1) + (t2 + t3)) + (t4 + t5) + ...: the block's warps are one
  // slice group.
  if (!sliced_k_reduce<NT>(total, smem, warp, warp, W, lane)) return;
  const int tile_rows[2] = {g, g + 8};
  if constexpr (kLinearRowEpilogue<Epilogue>) {
    // Row epilogues take a whole row: warp 0 stages its 16 x TT tile in its
    // own (unused) reduction region, then lanes 0..15 finish one row each.
    float* tile = reinterpret_cast<float*>(smem);
#pragma unroll
    for (int j = 0; j < NT; ++j) {
#pragma unroll
      for (int e = 0; e < 4; ++e) tile[tile_rows[e / 2] * TT + 8 * j + 2 * q + e % 2] = total[j][e];
    }
    __syncwarp();
    if (lane < 16 && row_valid(lane)) {
      float values[TPB];
#pragma unroll
      for (int t = 0; t < TPB; ++t) values[t] = tile[lane * TT + t];
      linear_finish_row<TPB>(output, epilogue, weight_row(lane), base, count, values);
    }
  } else if constexpr (kQ8FragmentEpilogue<Epilogue>) {
    epilogue.template store_fragment<NT>(output, total, block, base, count, o.rows, lane);
  } else {
#pragma unroll
    for (int j = 0; j < NT; ++j) {
      // Token 2q (rows g, g + 8), then token 2q + 1.
      const int order[4] = {0, 2, 1, 3};
#pragma unroll
      for (int f = 0; f < 4; ++f) {
        const int e = order[f];
        const int token = 8 * j + 2 * q + e % 2;
        const int i = tile_rows[e / 2];
        if (token >= count || !row_valid(i)) continue;
        const int row = weight_row(i), column = base + token;
        output.store(row, column, epilogue.apply(total[j][e], row, column));
      }
    }
  }
}

}  // namespace ops::detail
