#pragma once
// The prompt kernel over an int8 paged cache (keys rotated by the 256-point
// Hadamard transform, both planes coded per 64-element group with FP16
// scales) on tensor cores. One block of 16 warps owns a 64-row query tile of
// one query head. The query rows are rotated and coded once (float group
// scales). Per KV page: warps 0..3 compute the raw scores of rows
// 16w..16w+15 on INT8 tensor cores (m16n8k32, one integer dot per group
// folded with the two scales) and the online softmax in base 2 (scale folded
// into an FMA, ex2.approx), while warps 4..15 decode the page's V codes to
// FP16; then, while the next page's codes load, every warp accumulates P.V
// for rows 16 (w mod 4).. and dimensions 64 (w / 4).. on FP16 tensor cores.
// Rows at or past the valid count are zeros. Included only by the prompt
// launcher.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_bf16_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_i8_kernel.cuh"

namespace ops::kernel::prompt {

using small_t::code_row;
using small_t::load_row;
using small_t::swz_bytes;

inline constexpr int kI8Threads = 512;
inline constexpr int kI8Registers = 120;

// Dynamic shared memory areas of the int8 kernel, in bytes from the start.
struct I8Areas {
  static constexpr int kQCodes = 0;                  // int8 [64][256], swizzled
  static constexpr int kQScales = kQCodes + 16384;   // FP32 [64][4]
  static constexpr int kKCodes = kQScales + 1024;    // int8 [64][256], swizzled
  static constexpr int kVCodes = kKCodes + 16384;    // int8 [64][256]
  static constexpr int kVDecoded = kVCodes + 16384;  // FP16 [64][256], swizzled
  static constexpr int kP = kVDecoded + 32768;       // FP16 [64][64], swizzled
  static constexpr int kKScales = kP + 8192;         // FP16 [64][4]
  static constexpr int kVScales = kKScales + 512;    // FP16 [64][4]
  static constexpr int kAlpha = kVScales + 512;      // FP32 [64]
  static constexpr int kL = kAlpha + 256;            // FP32 [64]
  static constexpr int kBytes = kL + 256;
};
inline constexpr unsigned kI8DynamicShared = I8Areas::kBytes;

// Element (row, col) of the 64-wide FP16 P tile: 16-byte chunks XOR row & 7.
__device__ __forceinline__ int swz64(int row, int col) { return row * 64 + (col ^ ((row & 7) << 3)); }

// Loads query rows w, w + Warps, ... of the tile for warp w of a block of
// Warps warps, rotates each (rows past the tile's rows are zeros) and hands
// it to code(row, x).
template <int Warps, class Shape, typename Code>
__device__ __forceinline__ void for_each_rotated_query_row(const Shape& c, const detail::CausalPromptArgs& a,
                                                           const PromptTile& pt, Code&& code) {
  const int warp = static_cast<int>(threadIdx.x) / 32;
  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  for (int r = warp; r < kTile; r += Warps) {
    float x[8] = {};
    if (r < pt.rows.rows) load_row(q + ((pt.q0 + r) * c.hq + pt.h) * 256, x);
    small_t::warp_hadamard256(x);
    code(r, x);
  }
}

// Writes the probabilities of a thread's K scores x of tile row `row`
// (columns column0 + 8 (k / 2) + 2 (lane % 4) + k % 2) as FP16 pairs into
// the swizzled P tile and returns their sum.
template <int K>
__device__ __forceinline__ float store_row_probabilities(const float (&x)[K], float m_new, float sc,
                                                         std::uint16_t* p_s, int row, int column0) {
  const int q4 = static_cast<int>(threadIdx.x) % 4;
  float sum = 0.0f;
#pragma unroll
  for (int nb = 0; nb < K / 2; ++nb) {
    float p[2];
#pragma unroll
    for (int e = 0; e < 2; ++e) {
      p[e] = softmax_probability(x[2 * nb + e], m_new, sc);
      sum += p[e];
    }
    *reinterpret_cast<std::uint32_t*>(p_s + swz64(row, column0 + 8 * nb + 2 * q4)) = pack_f16x2(p[0], p[1]);
  }
  return sum;
}

// One warp of a 64-row tile: rescales the accumulators of its rows
// 16 rb + lane / 4 (+ 8) by their factors in `alpha_s`, then adds P.V over
// the page (P FP16 [64][64], V FP16 [64][256], both swizzled) for dimensions
// dim0..dim0 + 63.
__device__ __forceinline__ void rescale_and_accumulate_pv(float (&o)[8][4], const float* alpha_s,
                                                          const std::uint16_t* p_s, const std::uint16_t* v_s,
                                                          int rb, int dim0) {
  const int lane = threadIdx.x & 31, g = lane / 4;
  const float alpha_lo = alpha_s[16 * rb + g], alpha_hi = alpha_s[16 * rb + g + 8];
#pragma unroll
  for (int nb = 0; nb < 8; ++nb) {
    o[nb][0] *= alpha_lo;
    o[nb][1] *= alpha_lo;
    o[nb][2] *= alpha_hi;
    o[nb][3] *= alpha_hi;
  }
#pragma unroll
  for (int ks = 0; ks < 4; ++ks) {
    std::uint32_t pa[4];
    const int m = lane / 8, row = 16 * rb + lane % 8 + 8 * (m % 2);
    ldmatrix_x4(pa, smem_addr(p_s + swz64(row, 16 * ks + 8 * (m / 2))));
    const int token = 16 * ks + lane % 8 + 8 * ((lane % 16) / 8);
#pragma unroll
    for (int nb = 0; nb < 8; ++nb) {
      std::uint32_t vb[2];
      ldmatrix_x2_t(vb, smem_addr(v_s + swz256(token, dim0 + 8 * nb)));
      mma_f16(o[nb], pa, vb);
    }
  }
}

// 512 threads within 120 registers each (the bound is the kernel's own).
template <class G, class M>
__global__ void __maxnreg__(kI8Registers)
    causal_attention_prompt_i8_kernel(PromptTcShape<G, M> c, detail::CausalPromptArgs a) {
  unsigned char* const smem = dynamic_shared<unsigned char>();
  auto* const q_s = reinterpret_cast<std::int8_t*>(smem + I8Areas::kQCodes);
  auto* const q_scale_s = reinterpret_cast<float*>(smem + I8Areas::kQScales);
  auto* const k_codes_s = reinterpret_cast<std::int8_t*>(smem + I8Areas::kKCodes);
  auto* const v_codes_s = reinterpret_cast<std::int8_t*>(smem + I8Areas::kVCodes);
  auto* const v_dec_s = reinterpret_cast<std::uint16_t*>(smem + I8Areas::kVDecoded);
  auto* const p_s = reinterpret_cast<std::uint16_t*>(smem + I8Areas::kP);
  auto* const k_scale_s = reinterpret_cast<std::uint16_t*>(smem + I8Areas::kKScales);
  auto* const v_scale_s = reinterpret_cast<std::uint16_t*>(smem + I8Areas::kVScales);
  auto* const alpha_s = reinterpret_cast<float*>(smem + I8Areas::kAlpha);
  auto* const l_s = reinterpret_cast<float*>(smem + I8Areas::kL);

  const PromptTile pt = start_prompt_tile(c, a);
  if (!pt.live) return;
  const PromptBlock& b = pt.block;
  const int h = pt.h, kvh = pt.kvh, rows = pt.rows.rows;
  const std::int64_t q0 = pt.q0, end = pt.rows.end, last_tile = pt.rows.last_tile;
  const int tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const int g = lane / 4, q4 = lane % 4;
  const float sc = a.scale * small_t::kLog2e;
  const auto* k_codes = reinterpret_cast<const std::int8_t*>(a.k);
  const auto* v_codes = reinterpret_cast<const std::int8_t*>(a.v);
  const auto* k_scales = reinterpret_cast<const std::uint16_t*>(a.k_scale);
  const auto* v_scales = reinterpret_cast<const std::uint16_t*>(a.v_scale);

  // Query rows w, w + 16, w + 32, w + 48 of warp w: rotated, coded per group
  // (rows past the tile's rows code zeros).
  for_each_rotated_query_row<kI8Threads / 32>(c, a, pt, [&](int r, const float(&x)[8]) {
    std::int8_t codes[8];
    float scales[4];
    std::uint16_t unused[4];
    code_row(x, false, codes, scales, unused);
#pragma unroll
    for (int j = 0; j < 8; ++j) q_s[swz_bytes(r, lane + 32 * j)] = codes[j];
      // Lane k < 4 writes group k's scale (a constant index: no local copy).
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      if (lane == k) q_scale_s[r * 4 + k] = scales[k];
    }
  });

  // The codes and scales of KV tile j (page `page`) into their areas; slots
  // at or past `end` are zeros.
  auto stage = [&](std::int64_t j, std::int64_t page) {
    if (tid < kTile) {
      const std::int64_t at = small_t::plane_row(page, c.hkv, kvh, tid, 4);
      if (kTile * j + tid < end) {
        cp_async<8>(k_scale_s + 4 * tid, k_scales + at);
        cp_async<8>(v_scale_s + 4 * tid, v_scales + at);
      } else {
        store_vec(k_scale_s + 4 * tid, make_uint2(0, 0));
        store_vec(v_scale_s + 4 * tid, make_uint2(0, 0));
      }
    }
    const std::int64_t base = small_t::plane_row(page, c.hkv, kvh, 0, 256);
    small_t::stage_tile_rows<16>(
        kTile * j, end, [&](int slot, int chunk) { return k_codes_s + swz_bytes(slot, 16 * chunk); },
        [&](int slot, int chunk) { return k_codes + base + slot * 256 + 16 * chunk; });
    small_t::stage_tile_rows<16>(
        kTile * j, end, [&](int slot, int chunk) { return v_codes_s + slot * 256 + 16 * chunk; },
        [&](int slot, int chunk) { return v_codes + base + slot * 256 + 16 * chunk; });
    cp_commit();
  };
  stage(0, prompt_page(a, b, 0));
  cp_wait<0>();
  __syncthreads();

  const bool scorer = warp < 4;
  const int rb = warp % 4;
  const int dim0 = 64 * (warp / 4);
  // The score warps' Q scales of groups 0 and 1 stay in registers (read by
  // the first lane of each quad, broadcast); groups 2 and 3 are read from
  // shared memory per tile. The Q fragments are read per k-step: with the
  // accumulators, the scores and one group's integer dots live, the kernel
  // stays within its 120 registers.
  float q_scale01[2][2] = {};
  std::int64_t row_position[2] = {-1, -1};
  if (scorer) {
#pragma unroll
    for (int hf = 0; hf < 2; ++hf) {
      const int r = 16 * warp + g + 8 * hf;
#pragma unroll
      for (int grp = 0; grp < 2; ++grp) {
        const float mine = q4 == 0 ? q_scale_s[r * 4 + grp] : 0.0f;
        q_scale01[hf][grp] = __shfl_sync(0xffffffffu, mine, lane & ~3);
      }
    }
    fragment_row_positions(pt, warp, row_position);
  }
  float m_row[2] = {-INFINITY, -INFINITY};
  float l_row[2] = {0.0f, 0.0f};
  float o[8][4] = {};

  for (std::int64_t j = 0; j <= last_tile; ++j) {
    if (scorer) {
      // x[hf][2 nb + e]: row g + 8 hf, column 8 nb + 2 q4 + e.
      float x[2][16] = {};
      const int am = lane / 8, arow = 16 * warp + lane % 8 + 8 * (am % 2);
      const int token_lane = lane % 8, m = (lane % 16) / 8;
#pragma unroll
      for (int grp = 0; grp < 4; ++grp) {
        std::uint32_t qa[2][4];
#pragma unroll
        for (int half = 0; half < 2; ++half) {
          ldmatrix_x4(qa[half], smem_addr(q_s + swz_bytes(arow, 32 * (2 * grp + half) + 16 * (am / 2))));
        }
        float qs[2];
#pragma unroll
        for (int hf = 0; hf < 2; ++hf) {
          qs[hf] = grp < 2 ? q_scale01[hf][grp] : q_scale_s[(16 * warp + g + 8 * hf) * 4 + grp];
        }
#pragma unroll
        for (int nb = 0; nb < 8; ++nb) {
          std::int32_t dot[4] = {0, 0, 0, 0};
#pragma unroll
          for (int half = 0; half < 2; ++half) {
            std::uint32_t kb[2];
            ldmatrix_x2(
                kb, smem_addr(k_codes_s + swz_bytes(8 * nb + token_lane, 32 * (2 * grp + half) + 16 * m)));
            mma_s8(dot, qa[half], kb);
          }
#pragma unroll
          for (int e = 0; e < 4; ++e) {
            const int col = 8 * nb + 2 * q4 + e % 2;
            const float k_scale = drelix::fp16_to_float(k_scale_s[4 * col + grp]);
            x[e / 2][2 * nb + e % 2] =
                fmaf(qs[e / 2] * k_scale, static_cast<float>(dot[e]), x[e / 2][2 * nb + e % 2]);
          }
        }
      }
      if (prompt_tile_masked(pt, j)) mask_row_scores(x, kTile * j, row_position);
#pragma unroll
      for (int hf = 0; hf < 2; ++hf) {
        float tile_max = -INFINITY;
#pragma unroll
        for (int k = 0; k < 16; ++k) tile_max = fmaxf(tile_max, x[hf][k]);
        const float m_new = fmaxf(m_row[hf], small_t::quad_max(tile_max));
        const float alpha = softmax_rescale(m_row[hf], m_new, sc);
        const int row = 16 * warp + g + 8 * hf;
        const float sum = store_row_probabilities(x[hf], m_new, sc, p_s, row, 0);
        l_row[hf] = fmaf(l_row[hf], alpha, quad_sum(sum));
        m_row[hf] = m_new;
        if (q4 == 0) alpha_s[row] = alpha;
      }
    } else {
      // Decode V: item i is slot i / 32, 8-value chunk i mod 32.
      for (int item = tid - 128; item < kTile * 32; item += kI8Threads - 128) {
        const int slot = item / 32, chunk = item % 32;
        const float scale = drelix::fp16_to_float(v_scale_s[4 * slot + chunk / 8]);
        const uint2 packed = load_vec<uint2>(v_codes_s + slot * 256 + 8 * chunk);
        const std::uint32_t words[2] = {packed.x, packed.y};
        std::uint32_t out[4];
#pragma unroll
        for (int e = 0; e < 4; ++e) {
          const std::uint32_t word = words[e / 2] >> (16 * (e % 2));
          out[e] = pack_f16x2(static_cast<float>(static_cast<std::int8_t>(word & 0xff)) * scale,
                              static_cast<float>(static_cast<std::int8_t>((word >> 8) & 0xff)) * scale);
        }
        store_vec(v_dec_s + swz256(slot, 8 * chunk), make_uint4(out[0], out[1], out[2], out[3]));
      }
    }
    __syncthreads();
    if (j < last_tile) stage(j + 1, prompt_page(a, b, j + 1));

    // Every warp: rows 16 rb.. over dimensions dim0..dim0 + 63.
    rescale_and_accumulate_pv(o, alpha_s, p_s, v_dec_s, rb, dim0);
    if (j < last_tile) cp_wait<0>();
    __syncthreads();
  }

  if (scorer && q4 == 0) {
    l_s[16 * warp + g] = l_row[0];
    l_s[16 * warp + g + 8] = l_row[1];
  }
  __syncthreads();
  auto* out = reinterpret_cast<std::uint16_t*>(a.out);
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    const int r = 16 * rb + g + 8 * hf;
    if (r >= rows) continue;
    small_t::store_pairs_bf16(out + ((q0 + r) * c.hq + h) * 256 + dim0, o, hf, inverse_row_sum(l_s[r]));
  }
}

}  // namespace ops::kernel::prompt
