#pragma once
// The prompt kernels over the fp8 and k8v4 paged caches (E4M3 keys with one
// FP16 scale per row, rotated; values E4M3 with a row scale, or E2M1 in
// groups of 16 with E4M3 scales, rotated). One block of 16 warps owns a
// 64-row query tile of one query head; the query rows are rotated and coded
// once to E4M3 with one FP32 scale per row. Per KV page, after the page's
// codes have landed in shared memory:
//   - warps 0..7 score: warp w takes rows 16 (w / 2).. and the key half
//     32 (w % 2).., raw scores by FP8 m16n8k32 MMA times the two row scales,
//     then the online softmax in base 2 (scale folded into an FMA,
//     ex2.approx); the two key halves of a row exchange their partial maxima
//     and sums through shared memory under named barrier 1, so the value
//     warps never wait on them;
//   - warps 8..15 meanwhile decode the page's values to FP16;
//   - then the next page's codes load while every warp adds P.V for rows
//     16 (w mod 4).. and dimensions 64 (w / 4).. on FP16 tensor cores.
// k8v4 rows are rotated back (staged in FP32) before the BF16 store. Rows at
// or past the valid count are zeros. Included only by the prompt launcher.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/fp8.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/warp.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/compressed_decode.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_i8_kernel.cuh"

namespace ops::kernel::prompt {

inline constexpr int kCompressedThreads = 512;
inline constexpr int kCompressedRegisters = 120;
inline constexpr int kScoreThreads = 256;  // warps 0..7
inline constexpr unsigned kScoreBarrier = 1;

// Dynamic shared memory of the fp8 (K8v4 false) and k8v4 kernels, in bytes
// from the start. The first 64 KiB stage the normalised FP32 rows of k8v4
// after the walk.
template <bool K8v4>
struct PromptFp8Areas {
  static constexpr int kVCodeRow = K8v4 ? 128 : 256;         // bytes per slot
  static constexpr int kVScaleRow = K8v4 ? 16 : 2;           // E4M3 group scales, or one FP16
  static constexpr int kQCodes = 0;                          // E4M3 [64][256], swizzled
  static constexpr int kQScales = kQCodes + 16384;           // FP32 [64]
  static constexpr int kKCodes = kQScales + 256;             // E4M3 [64][256], swizzled
  static constexpr int kVCodes = kKCodes + 16384;            // [64][kVCodeRow]
  static constexpr int kVValues = kVCodes + 64 * kVCodeRow;  // FP16 [64][256], swizzled
  static constexpr int kP = kVValues + 32768;                // FP16 [64][64], swizzled
  static constexpr int kKScales = kP + 8192;                 // FP16 [64]
  static constexpr int kVScales = kKScales + 128;            // [64][kVScaleRow]
  static constexpr int kM = kVScales + 64 * kVScaleRow;      // FP32 [64]
  static constexpr int kL = kM + 256;                        // FP32 [64]
  static constexpr int kHalfMax = kL + 256;                  // FP32 [2][64]
  static constexpr int kHalfSum = kHalfMax + 512;            // FP32 [2][64]
  static constexpr int kAlpha = kHalfSum + 512;              // FP32 [64]
  static constexpr int kBytes = kAlpha + 256;
};
static_assert(PromptFp8Areas<false>::kBytes == 92416 && PromptFp8Areas<true>::kBytes == 85120,
              "prompt shared-memory layout");

// Stages the scales and the K and V code rows of KV tile j (page `page`,
// positions from 64 j); slots at or past `end` are zeros.
template <bool K8v4, class Shape>
__device__ __forceinline__ void stage_fp8_page(const Shape& c, const detail::CausalPromptArgs& a,
                                               unsigned char* smem, int kvh, std::int64_t page,
                                               std::int64_t j, std::int64_t end) {
  using Ar = PromptFp8Areas<K8v4>;
  const int tid = static_cast<int>(threadIdx.x);
  const std::int64_t entry0 = small_t::plane_row(page, c.hkv, kvh, 0, 1);
  if (tid < kTile) {
    const bool live = kTile * j + tid < end;
    auto* k_scale_s = reinterpret_cast<std::uint16_t*>(smem + Ar::kKScales);
    k_scale_s[tid] =
        live ? reinterpret_cast<const std::uint16_t*>(a.k_scale)[entry0 + tid] : std::uint16_t{0};
    if constexpr (K8v4) {
      unsigned char* dst = smem + Ar::kVScales + 16 * tid;
      if (live) {
        cp_async<16>(dst, reinterpret_cast<const std::uint8_t*>(a.v_scale) + (entry0 + tid) * 16);
      } else {
        store_vec(dst, make_uint4(0, 0, 0, 0));
      }
    } else {
      reinterpret_cast<std::uint16_t*>(smem + Ar::kVScales)[tid] =
          live ? reinterpret_cast<const std::uint16_t*>(a.v_scale)[entry0 + tid] : std::uint16_t{0};
    }
  }
  const auto* k_codes = reinterpret_cast<const std::uint8_t*>(a.k);
  const auto* v_codes = reinterpret_cast<const std::uint8_t*>(a.v);
  small_t::stage_tile_rows<16>(
      kTile * j, end, [&](int slot, int chunk) { return smem + Ar::kKCodes + swz_bytes(slot, 16 * chunk); },
      [&](int slot, int chunk) { return k_codes + (entry0 + slot) * 256 + 16 * chunk; });
  small_t::stage_tile_rows<Ar::kVCodeRow / 16>(
      kTile * j, end,
      [&](int slot, int chunk) { return smem + Ar::kVCodes + slot * Ar::kVCodeRow + 16 * chunk; },
      [&](int slot, int chunk) { return v_codes + (entry0 + slot) * Ar::kVCodeRow + 16 * chunk; });
  cp_commit();
}

template <bool K8v4, class Shape>
__device__ __forceinline__ void prompt_fp8_family(const Shape& c, const detail::CausalPromptArgs& a) {
  using Ar = PromptFp8Areas<K8v4>;
  unsigned char* const smem = dynamic_shared<unsigned char>();
  auto* const q8_s = smem + Ar::kQCodes;
  auto* const q_scale_s = reinterpret_cast<float*>(smem + Ar::kQScales);
  auto* const k8_s = smem + Ar::kKCodes;
  auto* const v_codes_s = smem + Ar::kVCodes;
  auto* const v_s = reinterpret_cast<std::uint16_t*>(smem + Ar::kVValues);
  auto* const p_s = reinterpret_cast<std::uint16_t*>(smem + Ar::kP);
  auto* const k_scale_s = reinterpret_cast<const std::uint16_t*>(smem + Ar::kKScales);
  auto* const v_scale_s = smem + Ar::kVScales;
  auto* const m_s = reinterpret_cast<float*>(smem + Ar::kM);
  auto* const l_s = reinterpret_cast<float*>(smem + Ar::kL);
  auto* const half_max_s = reinterpret_cast<float*>(smem + Ar::kHalfMax);
  auto* const half_sum_s = reinterpret_cast<float*>(smem + Ar::kHalfSum);
  auto* const alpha_s = reinterpret_cast<float*>(smem + Ar::kAlpha);

  const PromptTile pt = start_prompt_tile(c, a);
  if (!pt.live) return;
  const PromptBlock& b = pt.block;
  const int h = pt.h, kvh = pt.kvh, rows = pt.rows.rows;
  const std::int64_t q0 = pt.q0, end = pt.rows.end, last_tile = pt.rows.last_tile;
  const int tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const int g = lane / 4, q4 = lane % 4;
  const float sc = a.scale * small_t::kLog2e;

  // Query rows w, w + 16, w + 32, w + 48 of warp w, rotated and coded (rows
  // past the tile's rows code zeros).
  for_each_rotated_query_row<kCompressedThreads / 32>(c, a, pt, [&](int r, const float(&x)[8]) {
    float amax = 0.0f;
#pragma unroll
    for (int j = 0; j < 8; ++j) amax = fmaxf(amax, fabsf(x[j]));
    amax = small_t::warp_max(amax);
    const float scale = amax > 0.0f ? amax / 448.0f : 0.0f;
    const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
#pragma unroll
    for (int j = 0; j < 8; ++j) {
      q8_s[swz_bytes(r, lane + 32 * j)] =
          inverse == 0.0f ? std::uint8_t{0} : drelix::float_to_e4m3(x[j] * inverse);
    }
    if (lane == 0) q_scale_s[r] = scale;
  });
  if (tid < kTile) {
    m_s[tid] = -INFINITY;
    l_s[tid] = 0.0f;
  }
  __syncthreads();

  // Scorer warps: rows 16 sb.. and the keys 32 half.. of each page.
  const bool scorer = warp < kScoreThreads / 32;
  const int sb = (warp / 2) % 4, half = warp % 2;
  float sigma[2];
  std::int64_t row_position[2] = {-1, -1};
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) sigma[hf] = q_scale_s[16 * sb + g + 8 * hf];
  fragment_row_positions(pt, sb, row_position);
  // Every warp's share of P.V: rows 16 rb.., dimensions dim0..dim0 + 63.
  const int rb = warp % 4, dim0 = 64 * (warp / 4);
  float o[8][4] = {};

  stage_fp8_page<K8v4>(c, a, smem, kvh, prompt_page(a, b, 0), 0, end);
  cp_wait<0>();
  __syncthreads();
  for (std::int64_t j = 0; j <= last_tile; ++j) {
    if (scorer) {
      float x[2][8];
#pragma unroll
      for (int nb = 0; nb < 4; ++nb) {
        float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const int token = 32 * half + 8 * nb + lane % 8, m = (lane % 16) / 8;
        const int am = lane / 8, arow = 16 * sb + lane % 8 + 8 * (am % 2);
#pragma unroll
        for (int ks = 0; ks < 8; ++ks) {
          std::uint32_t qa[4], kb[2];
          ldmatrix_x4(qa, smem_addr(q8_s + swz_bytes(arow, 32 * ks + 16 * (am / 2))));
          ldmatrix_x2(kb, smem_addr(k8_s + swz_bytes(token, 32 * ks + 16 * m)));
          mma_fp8_e4m3(acc, qa, kb);
        }
#pragma unroll
        for (int e = 0; e < 4; ++e) {
          const int col = 32 * half + 8 * nb + 2 * q4 + e % 2;
          x[e / 2][2 * nb + e % 2] = acc[e] * (sigma[e / 2] * drelix::fp16_to_float(k_scale_s[col]));
        }
      }
      if (prompt_tile_masked(pt, j)) mask_row_scores(x, kTile * j + 32 * half, row_position);
      // The row maximum over both key halves.
      float m_old[2], m_new[2];
#pragma unroll
      for (int hf = 0; hf < 2; ++hf) {
        const int r = 16 * sb + g + 8 * hf;
        float tile_max = -INFINITY;
#pragma unroll
        for (int k = 0; k < 8; ++k) tile_max = fmaxf(tile_max, x[hf][k]);
        tile_max = small_t::quad_max(tile_max);
        if (q4 == 0) half_max_s[half * kTile + r] = tile_max;
        m_old[hf] = m_s[r];
      }
      named_barrier_sync(kScoreBarrier, kScoreThreads);
      float alpha[2], sum[2];
#pragma unroll
      for (int hf = 0; hf < 2; ++hf) {
        const int r = 16 * sb + g + 8 * hf;
        m_new[hf] = fmaxf(m_old[hf], fmaxf(half_max_s[r], half_max_s[kTile + r]));
        alpha[hf] = softmax_rescale(m_old[hf], m_new[hf], sc);
        sum[hf] = small_t::quad_sum(store_row_probabilities(x[hf], m_new[hf], sc, p_s, r, 32 * half));
        if (q4 == 0) half_sum_s[half * kTile + r] = sum[hf];
      }
      named_barrier_sync(kScoreBarrier, kScoreThreads);
      if (half == 0 && q4 == 0) {
#pragma unroll
        for (int hf = 0; hf < 2; ++hf) {
          const int r = 16 * sb + g + 8 * hf;
          l_s[r] = fmaf(l_s[r], alpha[hf], half_sum_s[r] + half_sum_s[kTile + r]);
          m_s[r] = m_new[hf];
          alpha_s[r] = alpha[hf];
        }
      }
    } else {
      for (int item = tid - kScoreThreads; item < kTile * 32; item += kCompressedThreads - kScoreThreads) {
        const int slot = item / 32, chunk = item % 32;
        uint4 value = make_uint4(0, 0, 0, 0);
        if (kTile * j + slot < end) {
          if constexpr (K8v4) {
            value = causal_cache::decode_nvfp4_chunk(v_codes_s + slot * 128, v_scale_s + slot * 16, chunk);
          } else {
            const float scale =
                drelix::fp16_to_float(reinterpret_cast<const std::uint16_t*>(v_scale_s)[slot]);
            value = causal_cache::decode_fp8_chunk(v_codes_s + slot * 256, scale, chunk);
          }
        }
        store_vec(v_s + swz256(slot, 8 * chunk), value);
      }
    }
    __syncthreads();
    // The codes of page j are spent: the next page's load overlaps P.V.
    if (j < last_tile) stage_fp8_page<K8v4>(c, a, smem, kvh, prompt_page(a, b, j + 1), j + 1, end);
    rescale_and_accumulate_pv(o, alpha_s, p_s, v_s, rb, dim0);
    if (j < last_tile) cp_wait<0>();
    __syncthreads();
  }

  // The normalised rows: stored, or staged in FP32 and rotated back one row
  // per warp.
  float inv[2];
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) inv[hf] = inverse_row_sum(l_s[16 * rb + g + 8 * hf]);
  if constexpr (!K8v4) {
    auto* out = reinterpret_cast<std::uint16_t*>(a.out);
#pragma unroll
    for (int hf = 0; hf < 2; ++hf) {
      const int r = 16 * rb + g + 8 * hf;
      if (r < rows) small_t::store_pairs_bf16(out + ((q0 + r) * c.hq + h) * 256 + dim0, o, hf, inv[hf]);
    }
  } else {
    float* const staged = reinterpret_cast<float*>(smem);  // [64][256]
#pragma unroll
    for (int hf = 0; hf < 2; ++hf)
      stage_normalised_row(staged + (16 * rb + g + 8 * hf) * 256 + dim0, o, hf, inv[hf]);
    __syncthreads();
    store_rotated_rows(staged, c, a, pt, warp, kCompressedThreads / 32);
  }
}

// 512 threads within 120 registers each (a declared bound of these kernels).
template <class G, class M>
__global__ void __maxnreg__(kCompressedRegisters)
    causal_attention_prompt_fp8_kernel(PromptTcShape<G, M> c, detail::CausalPromptArgs a) {
  prompt_fp8_family<false>(c, a);
}

template <class G, class M>
__global__ void __maxnreg__(kCompressedRegisters)
    causal_attention_prompt_k8v4_kernel(PromptTcShape<G, M> c, detail::CausalPromptArgs a) {
  prompt_fp8_family<true>(c, a);
}

}  // namespace ops::kernel::prompt
