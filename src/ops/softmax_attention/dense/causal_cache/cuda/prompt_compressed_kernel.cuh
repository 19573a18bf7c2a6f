#pragma once
// The prompt kernel over the compressed paged caches (fp8, nvfp4, k8v4) on
// tensor cores. One block of 16 warps owns a 64-row query tile of one query
// head. The query rows are rotated by the 256-point Hadamard transform and
// coded once: E4M3 codes with one FP32 scale per row against E4M3 keys (fp8,
// k8v4), FP16 against nvfp4 keys. Per KV page: the keys are staged (E4M3
// codes by cp.async with their row scales, or nvfp4 groups decoded to FP16);
// warps 0..3 compute the raw scores of rows 16w..16w+15 (FP8 m16n8k32 MMA
// times the two row scales, or FP16 m16n8k16 MMA) and the online softmax in
// base 2 (scale folded into an FMA, ex2.approx) while warps 4..15 decode the
// page's values to FP16; then every warp accumulates P.V for rows
// 16 (w mod 4).. and dimensions 64 (w / 4).. on FP16 tensor cores. Rows
// whose values are stored rotated (nvfp4, k8v4) are rotated back before the
// BF16 store. Rows at or past the valid count are zeros. Included only by
// the prompt launcher.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/fp8.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/compressed_decode.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_i8_kernel.cuh"

namespace ops::kernel::prompt {

using causal_cache::decode_fp8_chunk;
using causal_cache::decode_nvfp4_chunk;

inline constexpr int kCompressedThreads = 512;
inline constexpr int kKindFp8 = 2, kKindNvfp4 = 3;
// The largest dynamic shared memory of the three plans (nvfp4).
inline constexpr unsigned kCompressedMaxShared = 98336;

// Run-time shape of a compressed launch.
struct PromptCompressedShape {
  PromptTcShape base;
  int kind = kKindFp8;       // 2 fp8, 3 nvfp4, 4 k8v4
  bool rotated_out = false;  // values stored rotated (nvfp4, k8v4)
};

// Dynamic shared memory, in bytes from the start. E4M3 keys: Q codes
// [64][256] (swizzled bytes), Q row scales, K codes [64][256] (swizzled
// bytes), K row scales (FP32), V values FP16 [64][256] (swizzled). nvfp4
// keys: Q FP16 [64][256], K FP16 [64][256], V FP16 [64][256]. After the
// scores of a page the key area holds P (FP16 [64][64], swizzled) and the
// rows' rescale factors; after the loop the first 64 KiB stage the
// normalised FP32 rows that are rotated back.
struct CompressedAreas {
  int q, q_scales, k, k_scales, v;
  static constexpr int kAlphaInKeys = 8192;  // after P in the key area
};
__device__ __forceinline__ CompressedAreas compressed_areas(bool fp8_keys) {
  if (fp8_keys) return {0, 16384, 16640, 33024, 33280};
  return {0, 0, 32768, 0, 65536};
}

__global__ void __launch_bounds__(kCompressedThreads, 1)
    causal_attention_prompt_compressed_kernel(PromptCompressedShape cs, detail::CausalPromptArgs a) {
  const PromptTcShape& c = cs.base;
  const bool fp8_keys = cs.kind != kKindNvfp4;
  const bool fp8_values = cs.kind == kKindFp8;
  const CompressedAreas ar = compressed_areas(fp8_keys);
  unsigned char* const smem = dynamic_shared<unsigned char>();
  auto* const q8_s = reinterpret_cast<std::uint8_t*>(smem + ar.q);
  auto* const q16_s = reinterpret_cast<std::uint16_t*>(smem + ar.q);
  auto* const q_scale_s = reinterpret_cast<float*>(smem + ar.q_scales);
  auto* const k8_s = reinterpret_cast<std::uint8_t*>(smem + ar.k);
  auto* const k16_s = reinterpret_cast<std::uint16_t*>(smem + ar.k);
  auto* const k_scale_s = reinterpret_cast<float*>(smem + ar.k_scales);
  auto* const v_s = reinterpret_cast<std::uint16_t*>(smem + ar.v);
  auto* const p_s = reinterpret_cast<std::uint16_t*>(smem + ar.k);
  auto* const alpha_s = reinterpret_cast<float*>(smem + ar.k + CompressedAreas::kAlphaInKeys);

  const int h = blockIdx.y;
  const std::int64_t q0 = static_cast<std::int64_t>(blockIdx.x) * kTile;
  if (h >= c.hq || q0 >= c.rows) return;
  const int kvh = h / (c.hq / c.hkv);
  const int tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const int g = lane / 4, q4 = lane % 4;
  const PromptBlock b = start_prompt_block(c, a, h, q0);
  if (q0 >= b.valid) return;
  const PromptRows tile_rows = prompt_rows(b, q0);
  const int rows = tile_rows.rows;
  const std::int64_t first = tile_rows.first, end = tile_rows.end, last_tile = tile_rows.last_tile;
  const float sc = a.scale * small_t::kLog2e;
  const auto* k_codes = reinterpret_cast<const std::uint8_t*>(a.k);
  const auto* v_codes = reinterpret_cast<const std::uint8_t*>(a.v);
  const auto* k_scales = reinterpret_cast<const std::uint8_t*>(a.k_scale);
  const auto* v_scales = reinterpret_cast<const std::uint8_t*>(a.v_scale);

  // Query rows w, w + 16, w + 32, w + 48 of warp w, rotated and coded (rows
  // past the tile's rows code zeros).
  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  for (int r = warp; r < kTile; r += kCompressedThreads / 32) {
    float x[8] = {};
    if (r < rows) load_row(q + ((q0 + r) * c.hq + h) * 256, x);
    small_t::warp_hadamard256(x);
    if (!fp8_keys) {
#pragma unroll
      for (int j = 0; j < 8; ++j) q16_s[swz256(r, lane + 32 * j)] = drelix::float_to_fp16(x[j]);
      continue;
    }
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
  }

  const bool scorer = warp < 4;
  const int rb = warp % 4;
  const int dim0 = 64 * (warp / 4);
  std::int64_t row_position[2] = {-1, -1};
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    const int r = 16 * rb + g + 8 * hf;
    if (r < rows) row_position[hf] = first + r;
  }
  const bool full_rows = q0 + kTile <= b.valid;
  float m_row[2] = {-INFINITY, -INFINITY};
  float l_row[2] = {0.0f, 0.0f};
  float o[8][4] = {};

  for (std::int64_t j = 0; j <= last_tile; ++j) {
    const std::int64_t page = prompt_page(a, b, j);
    const std::int64_t entry0 = small_t::plane_row(page, c.hkv, kvh, 0, 1);  // slot 0 of the page's rows
    // Keys of the page; slots at or past `end` are zeros.
    if (fp8_keys) {
      if (tid < kTile) {
        k_scale_s[tid] =
            kTile * j + tid < end
                ? drelix::fp16_to_float(reinterpret_cast<const std::uint16_t*>(k_scales)[entry0 + tid])
                : 0.0f;
      }
      small_t::stage_tile_rows<16>(
          kTile * j, end, [&](int slot, int chunk) { return k8_s + swz_bytes(slot, 16 * chunk); },
          [&](int slot, int chunk) { return k_codes + (entry0 + slot) * 256 + 16 * chunk; });
      cp_commit();
      cp_wait<0>();
    } else {
      for (int i = tid; i < kTile * 32; i += kCompressedThreads) {
        const int slot = i / 32, chunk = i % 32;
        const std::int64_t e = entry0 + slot;
        const uint4 value = kTile * j + slot < end
                                ? decode_nvfp4_chunk(k_codes + e * 128, k_scales + e * 16, chunk)
                                : make_uint4(0, 0, 0, 0);
        store_vec(k16_s + swz256(slot, 8 * chunk), value);
      }
    }
    __syncthreads();

    // Scorers: raw scores, mask and softmax into registers; the others
    // decode the page's values.
    std::uint32_t pp[16] = {};  // FP16 pairs of P: [2 nb + hf]
    float alpha[2] = {0.0f, 0.0f};
    if (scorer) {
      float x[2][16];
#pragma unroll
      for (int nb = 0; nb < 8; ++nb) {
        float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const int token = 8 * nb + lane % 8, m = (lane % 16) / 8;
        const int am = lane / 8, arow = 16 * warp + lane % 8 + 8 * (am % 2);
        if (fp8_keys) {
#pragma unroll
          for (int ks = 0; ks < 8; ++ks) {
            std::uint32_t qa[4], kb[2];
            ldmatrix_x4(qa, smem_addr(q8_s + swz_bytes(arow, 32 * ks + 16 * (am / 2))));
            ldmatrix_x2(kb, smem_addr(k8_s + swz_bytes(token, 32 * ks + 16 * m)));
            mma_fp8_e4m3(acc, qa, kb);
          }
#pragma unroll
          for (int e = 0; e < 4; ++e) {
            const int row = 16 * warp + g + 8 * (e / 2), col = 8 * nb + 2 * q4 + e % 2;
            acc[e] *= q_scale_s[row] * k_scale_s[col];
          }
        } else {
#pragma unroll
          for (int ks = 0; ks < 16; ++ks) {
            std::uint32_t qa[4], kb[2];
            ldmatrix_x4(qa, smem_addr(q16_s + swz256(arow, 16 * ks + 8 * (am / 2))));
            ldmatrix_x2(kb, smem_addr(k16_s + swz256(token, 16 * ks + 8 * m)));
            mma_f16(acc, qa, kb);
          }
        }
#pragma unroll
        for (int e = 0; e < 4; ++e) x[e / 2][2 * nb + e % 2] = acc[e];
      }
      if (!(full_rows && kTile * j + kTile - 1 <= first)) {
#pragma unroll
        for (int hf = 0; hf < 2; ++hf) {
#pragma unroll
          for (int k = 0; k < 16; ++k) {
            const std::int64_t column = kTile * j + 8 * (k / 2) + 2 * q4 + k % 2;
            if (column > row_position[hf]) x[hf][k] = -INFINITY;
          }
        }
      }
#pragma unroll
      for (int hf = 0; hf < 2; ++hf) {
        float tile_max = -INFINITY;
#pragma unroll
        for (int k = 0; k < 16; ++k) tile_max = fmaxf(tile_max, x[hf][k]);
        const float m_new = fmaxf(m_row[hf], small_t::quad_max(tile_max));
        alpha[hf] = m_row[hf] == -INFINITY ? 0.0f : ex2_approx(fmaf(m_row[hf], sc, -(m_new * sc)));
        float sum = 0.0f;
#pragma unroll
        for (int nb = 0; nb < 8; ++nb) {
          float p[2];
#pragma unroll
          for (int e = 0; e < 2; ++e) {
            const float s = x[hf][2 * nb + e];
            p[e] = s == -INFINITY ? 0.0f : ex2_approx(fmaf(s, sc, -(m_new * sc)));
            sum += p[e];
          }
          pp[2 * nb + hf] = pack_f16x2(p[0], p[1]);
        }
        l_row[hf] = fmaf(l_row[hf], alpha[hf], small_t::quad_sum(sum));
        m_row[hf] = m_new;
      }
    } else {
      for (int item = tid - 128; item < kTile * 32; item += kCompressedThreads - 128) {
        const int slot = item / 32, chunk = item % 32;
        const std::int64_t e = entry0 + slot;
        uint4 value = make_uint4(0, 0, 0, 0);
        if (kTile * j + slot < end) {
          value = fp8_values
                      ? decode_fp8_chunk(
                            v_codes + e * 256,
                            drelix::fp16_to_float(reinterpret_cast<const std::uint16_t*>(v_scales)[e]), chunk)
                      : decode_nvfp4_chunk(v_codes + e * 128, v_scales + e * 16, chunk);
        }
        store_vec(v_s + swz256(slot, 8 * chunk), value);
      }
    }
    __syncthreads();
    // P and the rescale factors replace the keys.
    if (scorer) {
#pragma unroll
      for (int hf = 0; hf < 2; ++hf) {
        const int row = 16 * warp + g + 8 * hf;
#pragma unroll
        for (int nb = 0; nb < 8; ++nb) {
          *reinterpret_cast<std::uint32_t*>(p_s + swz64(row, 8 * nb + 2 * q4)) = pp[2 * nb + hf];
        }
        if (q4 == 0) alpha_s[row] = alpha[hf];
      }
    }
    __syncthreads();

    // Every warp: rows 16 rb.. over dimensions dim0..dim0 + 63.
    rescale_and_accumulate_pv(o, alpha_s, p_s, v_s, rb, dim0);
    __syncthreads();
  }

  // The rows' sums, then the normalised rows: stored, or staged in FP32 and
  // rotated back one row per warp.
  float* const l_s = reinterpret_cast<float*>(smem + ar.k);
  if (scorer && q4 == 0) {
    l_s[16 * warp + g] = l_row[0];
    l_s[16 * warp + g + 8] = l_row[1];
  }
  __syncthreads();
  float inv[2];
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    const float l = l_s[16 * rb + g + 8 * hf];
    inv[hf] = l > 0.0f ? 1.0f / l : 0.0f;
  }
  __syncthreads();
  auto* out = reinterpret_cast<std::uint16_t*>(a.out);
  if (!cs.rotated_out) {
#pragma unroll
    for (int hf = 0; hf < 2; ++hf) {
      const int r = 16 * rb + g + 8 * hf;
      if (r >= rows) continue;
      small_t::store_pairs_bf16(out + ((q0 + r) * c.hq + h) * 256 + dim0, o, hf, inv[hf]);
    }
    return;
  }
  float* const staged = reinterpret_cast<float*>(smem);  // [64][256]
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    const int r = 16 * rb + g + 8 * hf;
#pragma unroll
    for (int nb = 0; nb < 8; ++nb) {
      store_vec(staged + r * 256 + dim0 + 8 * nb + 2 * q4,
                make_float2(o[nb][2 * hf] * inv[hf], o[nb][2 * hf + 1] * inv[hf]));
    }
  }
  __syncthreads();
  for (int r = warp; r < rows; r += kCompressedThreads / 32) {
    float x[8];
#pragma unroll
    for (int j = 0; j < 8; ++j) x[j] = staged[r * 256 + lane + 32 * j];
    small_t::warp_hadamard256(x);
    std::uint16_t* row = out + ((q0 + r) * c.hq + h) * 256;
#pragma unroll
    for (int j = 0; j < 8; ++j) row[lane + 32 * j] = drelix::float_to_bf16(x[j]);
  }
}

}  // namespace ops::kernel::prompt
