#pragma once
// The small-T split partial kernels over the compressed paged caches (fp8,
// nvfp4, k8v4) on tensor cores, one compiled instance per element type,
// geometry and row count with its block shape (the rows, the warps' roles,
// the tiles and their loops resolved at compile time; the batch, row-limit
// and append flags are read once in the prologue). One block owns (KV head,
// split slot, sequence) and the R = rows x G query rows of the KV head
// (M-row r: query row r / G, head slot r % G) in RB blocks of 16. The append
// form first stores the launch's new rows that fall into the block's range
// in the cache's codec. The query rows are rotated and coded once into
// shared memory (E4M3 codes with a row scale against E4M3 keys, FP16 against
// nvfp4 keys); the score warps (0..RB-1) read each k step's A fragment once
// per tile. Per KV tile: the key and value codes by cp.async (requested
// while the previous tile's P.V runs), raw scores on FP8 m16n8k32 over the
// E4M3 key codes or FP16 m16n8k16 over nvfp4 codes decoded into the B
// fragments, times the scales, the online softmax per fragment row, while
// the other warps decode the tile's value codes to FP16; then P.V on FP16
// MMA over each warp's row block and dimension slice. The block writes the
// un-normalised accumulators and the row statistics of its slot.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/fp8.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/softmax_attention/causal_split_rules.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/causal_cache_device.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/compressed_decode.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_i8_kernel.cuh"

namespace ops::kernel::small_t_compressed {

using causal_cache::decode_fp8_chunk;
using causal_cache::decode_nvfp4_chunk;
using small_t::load_row;
using small_t::pack_f16x2;
using small_t::swz256;
using small_t::swz_bytes;

// Element (row, col) of the FP16 P tile of `width` columns: 16-byte chunks
// XOR the row's low bits.
__device__ __forceinline__ int swz_p(int row, int col, int width) {
  return row * width + (col ^ ((row & (width / 8 - 1)) << 3));
}

// Codes one row held by a warp (lane l: elements l + 32j) into an fp8 cache
// row: one FP16 row scale, E4M3 codes; the bits of the host row store.
__device__ __forceinline__ void warp_store_fp8_row(const float (&x)[8], void* codes, void* scales,
                                                   std::int64_t entry) {
  const int lane = threadIdx.x & 31;
  float amax = 0.0f;
  for (int j = 0; j < 8; ++j) amax = fmaxf(amax, fabsf(x[j]));
  amax = small_t::warp_max(amax);
  const std::uint16_t scale = kv::fp8_head_scale(amax);
  const float inverse = kv::fp8_inverse_scale(scale);
  if (lane == 0) static_cast<std::uint16_t*>(scales)[entry] = scale;
  auto* out = static_cast<std::uint8_t*>(codes) + entry * 256;
  for (int j = 0; j < 8; ++j) out[lane + 32 * j] = kv::fp8_code(x[j], inverse);
}

// The same into an nvfp4 cache row: one E4M3 scale per 16 elements (a group
// is half a warp's elements at one j), two E2M1 codes per byte.
__device__ __forceinline__ void warp_store_nvfp4_row(const float (&x)[8], void* codes, void* scales,
                                                     std::int64_t entry) {
  const int lane = threadIdx.x & 31;
  auto* out = static_cast<std::uint8_t*>(codes) + entry * 128;
  auto* group_scales = static_cast<std::uint8_t*>(scales) + entry * 16;
  for (int j = 0; j < 8; ++j) {
    float amax = fabsf(x[j]);
    for (int mask = 8; mask > 0; mask >>= 1) amax = fmaxf(amax, __shfl_xor_sync(0xffffffffu, amax, mask));
    const std::uint8_t scale = kv::nvfp4_group_scale(amax);
    if (lane % 16 == 0) group_scales[2 * j + lane / 16] = scale;
    const std::uint32_t code = kv::nvfp4_code(x[j], scale);
    const std::uint32_t next = __shfl_down_sync(0xffffffffu, code, 1);
    if (lane % 2 == 0) out[(lane + 32 * j) / 2] = static_cast<std::uint8_t>(code | (next << 4));
  }
}

// The block shape of one compiled instance: Kind (2 fp8, 3 nvfp4, 4 k8v4),
// Hq query heads, T rows per sequence, Warps, the KV tile; R = T x G query
// rows in RB row blocks of 16, P.V over `kSlices` dimension slices of
// `kDims` per row block.
template <int Kind, int Hq, int T, int Warps, int KvTile>
struct TileShape {
  static constexpr int kHkv = Hq == 24 ? 4 : 2;
  static constexpr int kG = Hq / kHkv;
  static constexpr int kPairs = T * kG;
  static constexpr int kRowBlocks = (kPairs + 15) / 16;
  static constexpr int kSlices = [] {
    int slices = 8;
    while (slices * kRowBlocks > Warps) slices /= 2;
    return slices;
  }();
  static constexpr int kDims = 256 / kSlices;
  static constexpr bool kFp8Keys = Kind != causal_cache::kNvfp4;
  static constexpr bool kFp8Values = Kind == causal_cache::kFp8;
  // Shared query rows: E4M3 codes against E4M3 keys, FP16 against nvfp4.
  static constexpr int kQueryBytes = kRowBlocks * 16 * 256 * (kFp8Keys ? 1 : 2);
  static_assert(kPairs <= 48 && kRowBlocks < Warps && kSlices * kRowBlocks == Warps && kDims <= 64,
                "decode warps exist, and every warp owns one P.V slice");
  static_assert(KvTile == 32 || KvTile == 64, "KV tile");
};

// The launch's flags, read once in the block's prologue: several sequences
// (grid z), a device count of valid rows per sequence; the append form is
// the one with new rows (k_new not 0).
struct Flags {
  bool batched = false;
  bool row_limit = false;
};

// Dynamic shared memory, the unit's tabled size: the key codes at 0 (E4M3
// [tile][256] swizzled, or nvfp4 [tile][128]), the value codes after them
// (E4M3 [tile][256] or nvfp4 [tile][128]), then the decoded values, FP16
// [tile][256] swizzled. The nvfp4 group scales and the FP16 row scales (as
// floats), the coded query rows, the probabilities, the rescale factors and
// the split's page list are static. The next tile's codes are requested
// before the P.V step of the current one.
template <int Kind, int Hq, int T, int Warps, int KvTile>
__device__ __forceinline__ void small_t_compressed_block(Flags f, const detail::CausalSmallTArgs& a) {
  using S = TileShape<Kind, Hq, T, Warps, KvTile>;
  constexpr int kHkv = S::kHkv, G = S::kG, kPairs = S::kPairs, kRowBlocks = S::kRowBlocks;
  constexpr int kDims = S::kDims, kThreads = 32 * Warps;
  constexpr bool kFp8Keys = S::kFp8Keys, kFp8Values = S::kFp8Values;
  __shared__ __align__(16) std::uint8_t q_s[S::kQueryBytes];
  __shared__ float q_scale_s[16 * kRowBlocks];
  __shared__ float alpha_s[16 * kRowBlocks];
  constexpr int kKeyBytes = kFp8Keys ? 256 : 128, kValueBytes = kFp8Values ? 256 : 128;
  __shared__ float k_scale_s[kFp8Keys ? KvTile : 1];
  __shared__ float v_scale_s[kFp8Values ? KvTile : 1];
  __shared__ __align__(16) std::uint8_t kscale8_s[kFp8Keys ? 16 : KvTile * 16];
  __shared__ __align__(16) std::uint8_t vscale8_s[kFp8Values ? 16 : KvTile * 16];
  __shared__ std::int32_t pages_s[small_t::kPageList];
  __shared__ __align__(16) std::uint16_t p_s[16 * kRowBlocks * KvTile];
  unsigned char* const smem = dynamic_shared<unsigned char>();
  auto* const k8_s = reinterpret_cast<std::uint8_t*>(smem);
  auto* const vcode_s = reinterpret_cast<std::uint8_t*>(smem + KvTile * kKeyBytes);
  auto* const v_s = reinterpret_cast<std::uint16_t*>(smem + KvTile * (kKeyBytes + kValueBytes));

  const int kvh = blockIdx.x, slot = blockIdx.y, splits = gridDim.y;
  const int z = f.batched ? static_cast<int>(blockIdx.z) : 0;
  const int tid = threadIdx.x, warp = tid / 32, lane = tid % 32;
  const int g = lane / 4, q4 = lane % 4;
  if (kvh >= kHkv) return;
  const auto* positions = reinterpret_cast<const std::int32_t*>(a.positions);
  auto* mx = reinterpret_cast<float*>(a.partial_max);
  auto* sm = reinterpret_cast<float*>(a.partial_sum);
  auto* acc_out = reinterpret_cast<float*>(a.partial_acc);
  auto stat_index = [&](int r) {
    const int t = r / G, head = kvh * G + r % G;
    return ((static_cast<std::int64_t>(z) * splits + slot) * T + t) * Hq + head;
  };
  auto write_empty = [&] {
    for (int i = tid; i < kPairs * 64; i += kThreads) {
      const std::int64_t s = stat_index(i / 64);
      store_vec(acc_out + s * 256 + 4 * (i % 64), make_float4(0.0f, 0.0f, 0.0f, 0.0f));
      if (i % 64 == 0) {
        mx[s] = -INFINITY;
        sm[s] = 0.0f;
      }
    }
  };

  // Set-up: the sequence's rows, valid count, context extent and range.
  const std::int64_t row0 = (f.batched ? static_cast<std::int64_t>(z) * a.total_rows : 0) + a.row_begin;
  std::int64_t kvrow = 0;
  if (a.table_rows != 0) {
    kvrow = checked_device_index(reinterpret_cast<const std::int32_t*>(a.table_rows)[z], a.table_height,
                                 "KV table row");
  }
  int valid_rows = T;
  if (f.row_limit) {
    const std::int64_t v =
        static_cast<std::int64_t>(reinterpret_cast<const std::int32_t*>(a.valid_columns)[z]) - a.row_begin;
    if (v <= 0) return write_empty();
    valid_rows = static_cast<int>(v < T ? v : T);
  }
  const std::int32_t p_first = positions[row0];
  const std::int32_t p_last = positions[row0 + valid_rows - 1];
  if (p_first < 0 || p_last < 0 || p_last >= a.max_context) return write_empty();
  const std::int64_t l = static_cast<std::int64_t>(p_last) + 1;
  const int active = split_rules::quantized_active_splits(Hq, l, T, splits);
  if (slot >= active) return;
  const CausalSplitRange range = split_rules::quantized_split_range(l, active, KvTile, T, slot);
  if (range.begin >= range.end) return write_empty();
  const std::int32_t* table = reinterpret_cast<const std::int32_t*>(a.block_table) + kvrow * a.table_stride;
  auto table_page = [&](std::int64_t logical) {
    const std::int64_t entry = checked_device_index(logical, a.table_stride, "logical page");
    return static_cast<std::int64_t>(checked_device_index(table[entry], a.pages, "block-table entry"));
  };
  // The split's pages, from the shared list (past its end, which the
  // admitted envelopes never reach, from the table).
  const std::int64_t first_page = range.begin >> 6;
  const std::int64_t page_count = ((range.end - 1) >> 6) - first_page + 1;
  for (int i = tid; i < page_count && i < small_t::kPageList; i += kThreads) {
    pages_s[i] = static_cast<std::int32_t>(table_page(first_page + i));
  }
  __syncthreads();
  auto page_of = [&](std::int64_t p) {
    const std::int64_t i = (p >> 6) - first_page;
    return i < small_t::kPageList ? static_cast<std::int64_t>(pages_s[i]) : table_page(p >> 6);
  };
  void* const kp = reinterpret_cast<void*>(a.k);
  void* const vp = reinterpret_cast<void*>(a.v);
  void* const ksp = reinterpret_cast<void*>(a.k_scale);
  void* const vsp = reinterpret_cast<void*>(a.v_scale);

  // Append form: warp t stores new row t when its position falls into this
  // block's range; keys rotated (values too when stored as nvfp4).
  static_assert(T <= Warps, "one warp per new row");
  if (a.k_new != 0) {
    const auto* k_new = reinterpret_cast<const std::uint16_t*>(a.k_new);
    const auto* v_new = reinterpret_cast<const std::uint16_t*>(a.v_new);
    const int t = warp;
    const std::int64_t p = t < valid_rows ? positions[row0 + t] : -1;
    if (t < valid_rows && p >= range.begin && p < range.end && p < a.max_context) {
      const std::int64_t entry = causal_cache::plane_row(page_of(p), kHkv, kvh, p & 63, 1);
      const std::int64_t src = ((row0 + t) * kHkv + kvh) * 256;
#pragma unroll 1
      for (int part = 0; part < 2; ++part) {
        float x[8];
        load_row((part == 0 ? k_new : v_new) + src, x);
        if (part == 0 || !kFp8Values) small_t::warp_hadamard256(x);
        const bool fp8_row = part == 0 ? kFp8Keys : kFp8Values;
        if (fp8_row) {
          warp_store_fp8_row(x, part == 0 ? kp : vp, part == 0 ? ksp : vsp, entry);
        } else {
          warp_store_nvfp4_row(x, part == 0 ? kp : vp, part == 0 ? ksp : vsp, entry);
        }
      }
    }
  }

  // Query staging: row r coded (the rows past the pairs code zeros).
  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
#pragma unroll 1
  for (int r = warp; r < 16 * kRowBlocks; r += Warps) {
    float x[8] = {};
    if (r < kPairs) load_row(q + ((row0 + r / G) * Hq + kvh * G + r % G) * 256, x);
    small_t::warp_hadamard256(x);
    if constexpr (!kFp8Keys) {
      auto* q16 = reinterpret_cast<std::uint16_t*>(q_s);
      for (int j = 0; j < 8; ++j) q16[swz256(r, lane + 32 * j)] = drelix::float_to_fp16(x[j]);
    } else {
      float amax = 0.0f;
      for (int j = 0; j < 8; ++j) amax = fmaxf(amax, fabsf(x[j]));
      amax = small_t::warp_max(amax);
      const float scale = amax > 0.0f ? amax / 448.0f : 0.0f;
      const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
      for (int j = 0; j < 8; ++j) {
        q_s[swz_bytes(r, lane + 32 * j)] =
            inverse == 0.0f ? std::uint8_t{0} : drelix::float_to_e4m3(x[j] * inverse);
      }
      if (lane == 0) q_scale_s[r] = scale;
    }
  }
  __syncthreads();
  const bool scorer = warp < kRowBlocks;
  float q_scale[2] = {0.0f, 0.0f};
  std::int32_t limit[2] = {-1, -1};
  if (scorer) {
#pragma unroll
    for (int hf = 0; hf < 2; ++hf) {
      const int r = 16 * warp + g + 8 * hf;
      if (r < kPairs) {
        if constexpr (kFp8Keys) q_scale[hf] = q_scale_s[r];
        limit[hf] = positions[row0 + r / G];
      }
    }
  }

  const int pv_rb = warp % kRowBlocks, dim0 = kDims * (warp / kRowBlocks);
  float m_row[2] = {-INFINITY, -INFINITY};
  float l_row[2] = {0.0f, 0.0f};
  float o[kDims / 8][4] = {};

  // Requests the codes and scales of the tile at `start` (zeros outside the
  // range): the keys (E4M3 codes swizzled, or nvfp4 codes) and the values'
  // codes by 16-byte copies, the nvfp4 group scales too; the FP16 row scales
  // by plain loads.
  constexpr int kKeyChunks = kKeyBytes / 16 + (kFp8Keys ? 0 : 1);
  constexpr int kValueChunks = kValueBytes / 16 + (kFp8Values ? 0 : 1);
  constexpr int kChunks = kKeyChunks + kValueChunks;  // 16-byte chunks per token
  auto load_tile = [&](std::int64_t start) {
#pragma unroll 1
    for (int i = tid; i < KvTile * kChunks; i += kThreads) {
      const int j = i / kChunks, chunk = i % kChunks;
      const std::int64_t p = start + j;
      const bool in = p >= range.begin && p < range.end;
      const std::int64_t entry = in ? causal_cache::plane_row(page_of(p), kHkv, kvh, p & 63, 1) : 0;
      const bool key = chunk < kKeyChunks;
      const int c = key ? chunk : chunk - kKeyChunks;
      const bool fp8 = key ? kFp8Keys : kFp8Values;
      const int code_chunks = (key ? kKeyBytes : kValueBytes) / 16;
      const auto* codes = reinterpret_cast<const std::uint8_t*>(key ? a.k : a.v);
      const auto* scales = reinterpret_cast<const std::uint8_t*>(key ? a.k_scale : a.v_scale);
      std::uint8_t* dst;
      const std::uint8_t* src;
      if (c < code_chunks) {
        dst = key ? (kFp8Keys ? k8_s + swz_bytes(j, 16 * c) : k8_s + j * 128 + 16 * c)
                  : vcode_s + j * kValueBytes + 16 * c;
        src = codes + entry * (key ? kKeyBytes : kValueBytes) + 16 * c;
      } else {
        dst = (key ? kscale8_s : vscale8_s) + j * 16;
        src = scales + entry * 16;
      }
      if (in) {
        cp_async<16, Cache::L2Only>(dst, src);
      } else {
        store_vec(dst, make_uint4(0, 0, 0, 0));
      }
      if (c == 0 && fp8) {
        (key ? k_scale_s : v_scale_s)[j] =
            in ? drelix::fp16_to_float(reinterpret_cast<const std::uint16_t*>(scales)[entry]) : 0.0f;
      }
    }
    cp_commit();
  };

  const std::int64_t base = range.begin / KvTile * KvTile;
  load_tile(base);
  cp_wait<0>();
  __syncthreads();
#pragma unroll 1
  for (std::int64_t start = base; start < range.end; start += KvTile) {
    if (scorer) {
      // s4[nb]: rows g, g + 8 of the warp's block, tokens 8 nb + 2 q4 (+1);
      // the query fragment of each k step is read once per tile.
      constexpr int kTokenBlocks = KvTile / 8;
      float s4[kTokenBlocks][4] = {};
      const int m = lane / 8, row = 16 * warp + lane % 8 + 8 * (m % 2);
      if constexpr (kFp8Keys) {
#pragma unroll
        for (int ks = 0; ks < 8; ++ks) {
          std::uint32_t qa[4];
          ldmatrix_x4(qa, smem_addr(q_s + swz_bytes(row, 32 * ks + 16 * (m / 2))));
#pragma unroll
          for (int nb = 0; nb < kTokenBlocks; ++nb) {
            std::uint32_t kb[2];
            ldmatrix_x2(kb, smem_addr(k8_s + swz_bytes(8 * nb + lane % 8, 32 * ks + 16 * ((lane % 16) / 8))));
            mma_fp8_e4m3(s4[nb], qa, kb);
          }
        }
#pragma unroll
        for (int nb = 0; nb < kTokenBlocks; ++nb) {
#pragma unroll
          for (int e = 0; e < 4; ++e) s4[nb][e] *= q_scale[e / 2] * k_scale_s[8 * nb + 2 * q4 + e % 2];
        }
      } else {
        const auto* q16 = reinterpret_cast<const std::uint16_t*>(q_s);
#pragma unroll 2
        for (int ks = 0; ks < 16; ++ks) {
          std::uint32_t qa[4];
          ldmatrix_x4(qa, smem_addr(q16 + swz256(row, 16 * ks + 8 * (m / 2))));
#pragma unroll
          for (int nb = 0; nb < kTokenBlocks; ++nb) {
            // B fragment of token 8 nb + g: dimensions 16 ks + 2 q4 (+1) and
            // + 8, decoded from the nvfp4 codes and the group scale.
            const int token = 8 * nb + g;
            const float scale = drelix::e4m3_to_float(kscale8_s[token * 16 + ks]);
            std::uint32_t kb[2];
#pragma unroll
            for (int half = 0; half < 2; ++half) {
              const std::uint8_t byte = k8_s[token * 128 + 8 * ks + 4 * half + q4];
              kb[half] = pack_f16x2(drelix::e2m1_to_float(static_cast<std::uint8_t>(byte & 0x0f)) * scale,
                                    drelix::e2m1_to_float(static_cast<std::uint8_t>(byte >> 4)) * scale);
            }
            mma_f16(s4[nb], qa, kb);
          }
        }
      }
      // x[hf][2 nb + e]: row g + 8 hf, token 8 nb + 2 q4 + e.
      float x[2][2 * kTokenBlocks];
#pragma unroll
      for (int nb = 0; nb < kTokenBlocks; ++nb) {
#pragma unroll
        for (int e = 0; e < 4; ++e) {
          const int hf = e / 2;
          const std::int64_t p = start + 8 * nb + 2 * q4 + e % 2;
          const bool visible = p >= range.begin && p < range.end && p <= limit[hf];
          x[hf][2 * nb + e % 2] = visible ? a.scale * s4[nb][e] : -INFINITY;
        }
      }
#pragma unroll
      for (int hf = 0; hf < 2; ++hf) {
        const float alpha = small_t::online_softmax_row(x[hf], m_row[hf], l_row[hf]);
        const int row = 16 * warp + g + 8 * hf;
        if (q4 == 0) alpha_s[row] = alpha;
#pragma unroll
        for (int nb = 0; nb < kTokenBlocks; ++nb) {
          *reinterpret_cast<std::uint32_t*>(p_s + swz_p(row, 8 * nb + 2 * q4, KvTile)) =
              pack_f16x2(x[hf][2 * nb], x[hf][2 * nb + 1]);
        }
      }
    } else {
      // Values of the tile decoded to FP16 from the staged codes (zero codes
      // and scales outside the range decode to zeros).
      constexpr int kDecoders = kThreads - 32 * kRowBlocks;
#pragma unroll 1
      for (int item = tid - 32 * kRowBlocks; item < KvTile * 32; item += kDecoders) {
        const int j = item / 32, chunk = item % 32;
        uint4 value;
        if constexpr (kFp8Values) {
          value = decode_fp8_chunk(vcode_s + j * 256, v_scale_s[j], chunk);
        } else {
          value = decode_nvfp4_chunk(vcode_s + j * 128, vscale8_s + j * 16, chunk);
        }
        store_vec(v_s + swz256(j, 8 * chunk), value);
      }
    }
    __syncthreads();

    // The next tile's codes arrive while P.V reads the decoded values.
    const bool more = start + KvTile < range.end;
    if (more) load_tile(start + KvTile);
    {
      const float alpha_lo = alpha_s[16 * pv_rb + g], alpha_hi = alpha_s[16 * pv_rb + g + 8];
#pragma unroll
      for (int nb = 0; nb < kDims / 8; ++nb) {
        o[nb][0] *= alpha_lo;
        o[nb][1] *= alpha_lo;
        o[nb][2] *= alpha_hi;
        o[nb][3] *= alpha_hi;
      }
#pragma unroll
      for (int ks = 0; ks < KvTile / 16; ++ks) {
        std::uint32_t pa[4];
        const int m = lane / 8, row = 16 * pv_rb + lane % 8 + 8 * (m % 2);
        ldmatrix_x4(pa, smem_addr(p_s + swz_p(row, 16 * ks + 8 * (m / 2), KvTile)));
        const int token = 16 * ks + lane % 8 + 8 * ((lane % 16) / 8);
#pragma unroll
        for (int nb = 0; nb < kDims / 8; ++nb) {
          std::uint32_t vb[2];
          ldmatrix_x2_t(vb, smem_addr(v_s + swz256(token, dim0 + 8 * nb)));
          mma_f16(o[nb], pa, vb);
        }
      }
    }
    if (more) cp_wait<0>();
    __syncthreads();
  }

#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    if (scorer && q4 == 0) {
      const int r = 16 * warp + g + 8 * hf;
      if (r < kPairs) {
        mx[stat_index(r)] = m_row[hf];
        sm[stat_index(r)] = l_row[hf];
      }
    }
    const int r = 16 * pv_rb + g + 8 * hf;
    if (r >= kPairs) continue;
    const std::int64_t at = stat_index(r) * 256 + dim0;
#pragma unroll
    for (int nb = 0; nb < kDims / 8; ++nb) {
      store_vec(acc_out + at + 8 * nb + 2 * q4, make_float2(o[nb][2 * hf], o[nb][2 * hf + 1]));
    }
  }
}

// The three element types' partial kernels: one compiled instance per
// (geometry, rows, block shape), launch bounds as the unit's tile table
// gives them (generate_small_t_instances.py emits them).
template <int Hq, int T, int Warps, int MinBlocks, int KvTile>
__global__ void __launch_bounds__(32 * Warps, MinBlocks)
    causal_attention_small_t_fp8_tiled_kernel(Flags f, detail::CausalSmallTArgs a) {
  small_t_compressed_block<causal_cache::kFp8, Hq, T, Warps, KvTile>(f, a);
}

template <int Hq, int T, int Warps, int MinBlocks, int KvTile>
__global__ void __launch_bounds__(32 * Warps, MinBlocks)
    causal_attention_small_t_nvfp4_tiled_kernel(Flags f, detail::CausalSmallTArgs a) {
  small_t_compressed_block<causal_cache::kNvfp4, Hq, T, Warps, KvTile>(f, a);
}

template <int Hq, int T, int Warps, int MinBlocks, int KvTile>
__global__ void __launch_bounds__(32 * Warps, MinBlocks)
    causal_attention_small_t_k8v4_tiled_kernel(Flags f, detail::CausalSmallTArgs a) {
  small_t_compressed_block<causal_cache::kK8v4, Hq, T, Warps, KvTile>(f, a);
}

}  // namespace ops::kernel::small_t_compressed
