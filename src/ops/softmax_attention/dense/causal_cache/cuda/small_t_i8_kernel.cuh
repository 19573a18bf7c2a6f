#pragma once
// The small-T split partial kernel over an int8 paged cache (keys rotated by
// the 256-point Hadamard transform, both planes coded per 64-element group
// with FP16 scales). One block owns (KV head, split slot, sequence) and the
// R = rows x G query rows of the KV head (row r: query row r / G, head slot
// r % G), in RB blocks of 16. The append form first codes the launch's new
// rows that fall into the block's range into the cache (one warp per row).
// Queries are rotated and coded once (float group scales). Per KV tile:
// score warps (0..RB-1) compute Q.K^T on INT8 tensor cores (m16n8k32, one
// integer dot per group folded with the two scales) and the online softmax,
// while the other warps decode the tile's V codes to FP16; then every warp
// accumulates P.V for its row block and its D dimensions on FP16 tensor
// cores, while the next tile's codes load.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/kv_cache/append/kv_quantize.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_device.cuh"

namespace ops::kernel::small_t {

// Swizzled byte of a 256-byte int8 row: 16-byte chunks XOR the row's low
// three bits.
__device__ __forceinline__ int swz_bytes(int row, int byte) {
  return row * 256 + ((((byte >> 4) ^ (row & 7)) << 4) | (byte & 15));
}

// Codes one row held by a warp (lane l: elements l + 32j) per 64-element
// group: `cache_form` rounds the group scale to FP16 (stored), the query form
// keeps it in float. Returns the lane's codes; scales[g] the group scales.
__device__ __forceinline__ void code_row(const float (&x)[8], bool cache_form, std::int8_t (&codes)[8],
                                         float (&scales)[4], std::uint16_t (&stored)[4]) {
  for (int g = 0; g < 4; ++g) {
    const float amax = warp_max(fmaxf(fabsf(x[2 * g]), fabsf(x[2 * g + 1])));
    float inverse = 0.0f;
    if (cache_form) {
      stored[g] = kv::int8_group_scale(amax);
      inverse = kv::int8_inverse_scale(stored[g]);
      scales[g] = drelix::fp16_to_float(stored[g]);
    } else {
      scales[g] = amax > 0.0f ? amax / 127.0f : 0.0f;
      inverse = scales[g] > 0.0f ? 1.0f / scales[g] : 0.0f;
    }
    codes[2 * g] = kv::int8_code(x[2 * g], inverse);
    codes[2 * g + 1] = kv::int8_code(x[2 * g + 1], inverse);
  }
}

// Loads 256 BF16 values of one row (lane l: elements l + 32j) as floats.
__device__ __forceinline__ void load_row(const std::uint16_t* row, float (&x)[8]) {
  const int lane = threadIdx.x & 31;
  for (int j = 0; j < 8; ++j) x[j] = drelix::bf16_to_float(row[lane + 32 * j]);
}

template <int Hq, int RB, int kWarps, int kKvTile>
__global__ void __launch_bounds__(32 * kWarps, (kWarps <= 8 ? 2 : 1))
    causal_attention_small_t_i8_tiled_kernel(SmallTLaunch c, detail::CausalSmallTArgs a) {
  constexpr int kHkv = Heads<Hq>::kHkv;
  constexpr int G = Heads<Hq>::kG;
  constexpr int kThreads = 32 * kWarps;
  constexpr int kRows = 16 * RB;
  constexpr int D = 256 * RB / kWarps;  // output dimensions of one warp
  constexpr int kTileBytes = kKvTile * 1024;
  static_assert(D % 8 == 0 && kWarps > RB, "warp roles");
  // The query fragments stay in registers unless the block is so large that
  // its register budget (64 or 80 per thread) cannot hold them.
  constexpr bool kQInRegisters = kWarps <= 16;
  __shared__ __align__(16) std::int8_t q_s[kRows * 256];
  __shared__ __align__(16) std::uint16_t p_s[kRows * kKvTile];
  __shared__ float alpha_s[kRows];
  __shared__ __align__(16) std::uint16_t k_scale_s[kKvTile * 4];
  __shared__ __align__(16) std::uint16_t v_scale_s[kKvTile * 4];
  __shared__ std::int32_t pages_s[kPageList];
  // K codes [token][256] (swizzled) at 0, V codes [token][256] at
  // kKvTile x 256, decoded V FP16 [token][256] (swizzled) at kKvTile x 512.
  // Before the first tile its start holds the query group scales.
  __shared__ __align__(16) unsigned char static_r_s[kKvTile == 32 ? kTileBytes : 16];
  unsigned char* const tile_s = kKvTile == 32 ? static_r_s : dynamic_shared<unsigned char>();
  std::int8_t* const k_codes_s = reinterpret_cast<std::int8_t*>(tile_s);
  std::int8_t* const v_codes_s = reinterpret_cast<std::int8_t*>(tile_s + kKvTile * 256);
  std::uint16_t* const v_dec_s = reinterpret_cast<std::uint16_t*>(tile_s + kKvTile * 512);
  float* const q_scale_s = reinterpret_cast<float*>(tile_s);

  const int kvh = blockIdx.x, s = blockIdx.y, z = c.batched ? static_cast<int>(blockIdx.z) : 0;
  const int tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const int g = lane / 4, q4 = lane % 4;
  const int rows = c.rows * G;
  if (kvh >= kHkv || c.rows < 1 || rows > kRows || rows <= kRows - 16) return;
  SmallTBlock b;
  if (!start_block<Hq, true>(c, a, kKvTile, z, s, kvh, b)) return;
  load_page_list(a, b, pages_s);
  __syncthreads();
  const auto* positions = reinterpret_cast<const std::int32_t*>(a.positions);
  auto* k_codes = reinterpret_cast<std::int8_t*>(a.k);
  auto* v_codes = reinterpret_cast<std::int8_t*>(a.v);
  auto* k_scales = reinterpret_cast<std::uint16_t*>(a.k_scale);
  auto* v_scales = reinterpret_cast<std::uint16_t*>(a.v_scale);

  // Append form: one warp per new row in the range; keys rotated.
  if (a.k_new != 0) {
    const auto* k_new = reinterpret_cast<const std::uint16_t*>(a.k_new);
    const auto* v_new = reinterpret_cast<const std::uint16_t*>(a.v_new);
    for (int t = warp; t < b.valid_rows; t += kWarps) {
      const std::int64_t p = positions[b.row0 + t];
      if (p < b.range.begin || p >= b.range.end || p >= a.max_context) continue;
      const std::int64_t page = split_page(a, b, pages_s, p >> 6);
      const std::int64_t src = ((b.row0 + t) * kHkv + kvh) * 256;
      for (int part = 0; part < 2; ++part) {
        float x[8];
        load_row((part == 0 ? k_new : v_new) + src, x);
        if (part == 0) warp_hadamard256(x);
        std::int8_t codes[8];
        float scales[4];
        std::uint16_t stored[4];
        code_row(x, true, codes, scales, stored);
        std::int8_t* plane = part == 0 ? k_codes : v_codes;
        std::uint16_t* scale_plane = part == 0 ? k_scales : v_scales;
        const std::int64_t row = plane_row(page, kHkv, kvh, p & 63, 256);
        for (int j = 0; j < 8; ++j) plane[row + lane + 32 * j] = codes[j];
        if (lane < 4) scale_plane[plane_row(page, kHkv, kvh, p & 63, 4) + lane] = stored[lane];
      }
    }
    __syncthreads();
  }

  // Query staging: rotated rows coded per group; filler rows zero.
  for (int i = tid; i < kRows * 16; i += kThreads) {
    store_vec(q_s + 16 * i, make_uint4(0, 0, 0, 0));
  }
  for (int i = tid; i < kRows * 4; i += kThreads) q_scale_s[i] = 0.0f;
  __syncthreads();
  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  for (int r = warp; r < rows; r += kWarps) {
    float x[8];
    load_row(q + ((b.row0 + r / G) * Hq + kvh * G + r % G) * 256, x);
    warp_hadamard256(x);
    std::int8_t codes[8];
    float scales[4];
    std::uint16_t unused[4];
    code_row(x, false, codes, scales, unused);
    for (int j = 0; j < 8; ++j) q_s[swz_bytes(r, lane + 32 * j)] = codes[j];
    if (lane < 4) q_scale_s[r * 4 + lane] = scales[lane];
  }
  __syncthreads();
  const bool scorer = warp < RB;
  const int rb = warp % RB;
  const int dim0 = D * (warp / RB);
  std::uint32_t qa[kQInRegisters ? 8 : 1][4];
  float q_scale[2][4] = {};
  std::int32_t limit[2] = {-1, -1};
  // The A fragment of k-step ks (32 query bytes) of the warp's 16 rows.
  auto load_q = [&](std::uint32_t(&frag)[4], int ks) {
    const int m = lane / 8, row = 16 * warp + lane % 8 + 8 * (m % 2);
    ldmatrix_x4(frag, smem_addr(q_s + swz_bytes(row, 32 * ks + 16 * (m / 2))));
  };
  if (scorer) {
    if constexpr (kQInRegisters) {
      for (int ks = 0; ks < 8; ++ks) load_q(qa[ks], ks);
    }
    for (int hf = 0; hf < 2; ++hf) {
      const int r = 16 * warp + g + 8 * hf;
      for (int grp = 0; grp < 4; ++grp) q_scale[hf][grp] = q_scale_s[r * 4 + grp];
      limit[hf] = r < rows ? positions[b.row0 + r / G] : -1;
    }
  }
  __syncthreads();

  // One tile's codes and scales into the code and scale areas.
  auto load_tile = [&](std::int64_t base) {
    const std::int64_t page_row = plane_row(split_page(a, b, pages_s, base >> 6), kHkv, kvh, 0, 1);
    if (tid < kKvTile) {
      const std::int64_t p = base + tid;
      if (p >= b.range.begin && p < b.range.end) {
        cp_async<8>(k_scale_s + 4 * tid, k_scales + (page_row + (p & 63)) * 4);
        cp_async<8>(v_scale_s + 4 * tid, v_scales + (page_row + (p & 63)) * 4);
      } else {
        store_vec(k_scale_s + 4 * tid, make_uint2(0, 0));
        store_vec(v_scale_s + 4 * tid, make_uint2(0, 0));
      }
    }
    for (int i = tid; i < 16 * kKvTile; i += kThreads) {
      const int j = i / 16, chunk = i % 16;
      const std::int64_t p = base + j;
      std::int8_t* kd = k_codes_s + swz_bytes(j, 16 * chunk);
      std::int8_t* vd = v_codes_s + j * 256 + 16 * chunk;
      if (p >= b.range.begin && p < b.range.end) {
        const std::int64_t src = (page_row + (p & 63)) * 256 + 16 * chunk;
        cp_async<16>(kd, k_codes + src);
        cp_async<16>(vd, v_codes + src);
      } else {
        store_vec(kd, make_uint4(0, 0, 0, 0));
        store_vec(vd, make_uint4(0, 0, 0, 0));
      }
    }
    cp_commit();
  };

  float m_row[2] = {-INFINITY, -INFINITY};
  float l_row[2] = {0.0f, 0.0f};
  float o[D / 8][4] = {};
  const std::int64_t first = b.range.begin / kKvTile * kKvTile;
  const std::int64_t tiles = (b.range.end - first + kKvTile - 1) / kKvTile;
  load_tile(first);
  cp_wait<0>();
  __syncthreads();
  for (std::int64_t i = 0; i < tiles; ++i) {
    const std::int64_t start = first + i * kKvTile;
    if (scorer) {
      float x[2][kKvTile / 4];
      for (int nb = 0; nb < kKvTile / 8; ++nb) {
        float score[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const int token = 8 * nb + lane % 8, m = (lane % 16) / 8;
        for (int grp = 0; grp < 4; ++grp) {
          std::int32_t dot[4] = {0, 0, 0, 0};
          for (int half = 0; half < 2; ++half) {
            const int ks = 2 * grp + half;
            std::uint32_t kb[2];
            ldmatrix_x2(kb, smem_addr(k_codes_s + swz_bytes(token, 32 * ks + 16 * m)));
            if constexpr (kQInRegisters) {
              mma_s8(dot, qa[ks], kb);
            } else {
              load_q(qa[0], ks);
              mma_s8(dot, qa[0], kb);
            }
          }
          for (int j = 0; j < 4; ++j) {
            const int col = 8 * nb + 2 * q4 + j % 2;
            const float k_scale = drelix::fp16_to_float(k_scale_s[4 * col + grp]);
            score[j] = fmaf(q_scale[j / 2][grp] * k_scale, static_cast<float>(dot[j]), score[j]);
          }
        }
        for (int j = 0; j < 4; ++j) {
          const int hf = j / 2;
          const std::int64_t p = start + 8 * nb + 2 * q4 + j % 2;
          const bool visible = p >= b.range.begin && p < b.range.end && p <= limit[hf];
          x[hf][2 * nb + j % 2] = visible ? a.scale * score[j] : -INFINITY;
        }
      }
      for (int hf = 0; hf < 2; ++hf) {
        const float alpha = online_softmax_row(x[hf], m_row[hf], l_row[hf]);
        const int row = 16 * warp + g + 8 * hf;
        if (q4 == 0) alpha_s[row] = alpha;
        for (int nb = 0; nb < kKvTile / 8; ++nb) {
          const int col = 8 * nb + 2 * q4;
          *reinterpret_cast<std::uint32_t*>(p_s + row * kKvTile + (col ^ ((row & 3) << 3))) =
              pack_f16x2(x[hf][2 * nb], x[hf][2 * nb + 1]);
        }
      }
    } else {
      for (int item = (warp - RB) * 32 + lane; item < 32 * kKvTile; item += 32 * (kWarps - RB)) {
        const int j = item / 32, chunk = item % 32;
        const float scale = drelix::fp16_to_float(v_scale_s[4 * j + chunk / 8]);
        const uint2 packed = load_vec<uint2>(v_codes_s + j * 256 + 8 * chunk);
        const std::uint32_t words[2] = {packed.x, packed.y};
        std::uint32_t out[4];
        for (int e = 0; e < 4; ++e) {
          const std::uint32_t word = words[e / 2] >> (16 * (e % 2));
          out[e] = pack_f16x2(static_cast<float>(static_cast<std::int8_t>(word & 0xff)) * scale,
                              static_cast<float>(static_cast<std::int8_t>((word >> 8) & 0xff)) * scale);
        }
        store_vec(v_dec_s + swz256(j, 8 * chunk), make_uint4(out[0], out[1], out[2], out[3]));
      }
    }
    __syncthreads();
    if (i + 1 < tiles) load_tile(start + kKvTile);

    // Every warp: its row block's accumulators over its D dimensions.
    const float alpha_lo = alpha_s[16 * rb + g], alpha_hi = alpha_s[16 * rb + g + 8];
    for (int nb = 0; nb < D / 8; ++nb) {
      o[nb][0] *= alpha_lo;
      o[nb][1] *= alpha_lo;
      o[nb][2] *= alpha_hi;
      o[nb][3] *= alpha_hi;
    }
    accumulate_pv<kKvTile>(o, p_s + 16 * rb * kKvTile, v_dec_s, dim0);
    if (i + 1 < tiles) cp_wait<0>();
    __syncthreads();
  }

  store_partial_rows<Hq>(c, a, z, s, kvh, 16 * rb, rows, scorer, m_row, l_row, o, dim0);
}

}  // namespace ops::kernel::small_t
