#pragma once
// The prompt kernel over the nvfp4 paged cache (keys and values E2M1 in
// groups of 16 with E4M3 scales, both rotated by the 256-point Hadamard
// transform). One block of 16 warps owns a 64-row query tile of one query
// head; the query rows are rotated once into an FP16 tile. Warps 0..11
// (producers) decode each KV page to FP16 K and V tiles; warps 12..15
// (consumers, rows 16 w'..) run the attention on FP16 tensor cores with the
// online softmax in base 2 and 128 FP32 accumulators per thread. The tiles
// change hands through four mbarriers (K-full, K-empty, V-full, V-empty,
// one arrival each): while the consumers multiply P.V of page j, the
// producers already decode K of page j + 1. The normalised rows are staged
// in FP32 and rotated back before the BF16 store. Rows at or past the valid
// count are zeros. Included only by the prompt launcher.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/mbarrier.cuh"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/registers.cuh"
#include "ops/common/warp.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/compressed_decode.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_i8_kernel.cuh"

namespace ops::kernel::prompt {

inline constexpr int kNvfp4Threads = 512;
inline constexpr int kProducerThreads = 384;  // warps 0..11
inline constexpr int kConsumerThreads = kNvfp4Threads - kProducerThreads;
inline constexpr unsigned kProducerBarrier = 1, kConsumerBarrier = 2;
inline constexpr unsigned kWaitSuspendNs = 10000000;

// Dynamic shared memory, in bytes from the start: FP16 [64][256] tiles
// (512-byte rows, 16-byte chunks swizzled by row & 7) and the mbarriers.
// After the walk the first 64 KiB stage the FP32 output rows.
struct PromptNvfp4Areas {
  static constexpr int kQ = 0;
  static constexpr int kK = kQ + 32768;
  static constexpr int kV = kK + 32768;
  static constexpr int kBarriers = kV + 32768;  // K-full, K-empty, V-full, V-empty
  static constexpr int kBytes = kBarriers + 4 * 8;
};
static_assert(PromptNvfp4Areas::kBytes == 98336, "prompt shared-memory layout");

// Producers: decodes one 64-slot plane tile of page `page` (positions from
// 64 j) into the swizzled FP16 `tile`; slots at or past `end` are zeros.
__device__ __forceinline__ void decode_nvfp4_tile(std::uint16_t* tile, const std::uint8_t* codes,
                                                  const std::uint8_t* scales, std::int64_t entry0,
                                                  std::int64_t j, std::int64_t end) {
  for (int i = static_cast<int>(threadIdx.x); i < kTile * 16; i += kProducerThreads) {
    const int slot = i / 16, group = i % 16;
    uint4 lo = make_uint4(0, 0, 0, 0), hi = lo;
    if (kTile * j + slot < end) {
      const std::int64_t e = entry0 + slot;
      const auto bytes = load_ldg<uint2>(codes + e * 128 + 8 * group);
      const float scale = drelix::e4m3_to_float(scales[e * 16 + group]);
      lo = causal_cache::decode_nvfp4_word(bytes.x, scale);
      hi = causal_cache::decode_nvfp4_word(bytes.y, scale);
    }
    store_vec(tile + swz256(slot, 16 * group), lo);
    store_vec(tile + swz256(slot, 16 * group + 8), hi);
  }
}

template <class G, class M>
__global__ void __launch_bounds__(kNvfp4Threads, 1)
    causal_attention_prompt_nvfp4_kernel(PromptTcShape<G, M> c, detail::CausalPromptArgs a) {
  using Ar = PromptNvfp4Areas;
  unsigned char* const smem = dynamic_shared<unsigned char>();
  auto* const q_s = reinterpret_cast<std::uint16_t*>(smem + Ar::kQ);
  auto* const k_s = reinterpret_cast<std::uint16_t*>(smem + Ar::kK);
  auto* const v_s = reinterpret_cast<std::uint16_t*>(smem + Ar::kV);
  auto* const barriers = reinterpret_cast<std::uint64_t*>(smem + Ar::kBarriers);
  std::uint64_t* const k_full = barriers;
  std::uint64_t* const k_empty = barriers + 1;
  std::uint64_t* const v_full = barriers + 2;
  std::uint64_t* const v_empty = barriers + 3;

  const PromptTile pt = start_prompt_tile(c, a);
  if (!pt.live) return;
  const PromptBlock& b = pt.block;
  const int kvh = pt.kvh, rows = pt.rows.rows;
  const std::int64_t end = pt.rows.end, last_tile = pt.rows.last_tile;
  const int tid = threadIdx.x, warp = tid / 32, lane = tid % 32;

  if (tid == 0) {
    for (int i = 0; i < 4; ++i) cta_mbarrier_init(barriers + i, 1);
    cta_mbarrier_fence_init();
  }
  // Query rows w, w + 16, w + 32, w + 48 of warp w, rotated, as FP16.
  for_each_rotated_query_row<kNvfp4Threads / 32>(c, a, pt, [&](int r, const float(&x)[8]) {
#pragma unroll
    for (int j = 0; j < 8; ++j) q_s[swz256(r, lane + 32 * j)] = drelix::float_to_fp16(x[j]);
  });
  __syncthreads();

  if (tid < kProducerThreads) {
    release_registers<40>();
    const auto* k_codes = reinterpret_cast<const std::uint8_t*>(a.k);
    const auto* v_codes = reinterpret_cast<const std::uint8_t*>(a.v);
    const auto* k_scales = reinterpret_cast<const std::uint8_t*>(a.k_scale);
    const auto* v_scales = reinterpret_cast<const std::uint8_t*>(a.v_scale);
    for (std::int64_t j = 0; j <= last_tile; ++j) {
      const std::int64_t entry0 = small_t::plane_row(prompt_page(a, b, j), c.hkv, kvh, 0, 1);
      const unsigned parity = static_cast<unsigned>((j + 1) & 1);
      cta_mbarrier_wait(k_empty, parity, kWaitSuspendNs);
      decode_nvfp4_tile(k_s, k_codes, k_scales, entry0, j, end);
      named_barrier_sync(kProducerBarrier, kProducerThreads);
      if (tid == 0) cta_mbarrier_arrive(k_full);
      cta_mbarrier_wait(v_empty, parity, kWaitSuspendNs);
      decode_nvfp4_tile(v_s, v_codes, v_scales, entry0, j, end);
      named_barrier_sync(kProducerBarrier, kProducerThreads);
      if (tid == 0) cta_mbarrier_arrive(v_full);
    }
    return;
  }

  claim_registers<232>();
  const int cw = warp - kProducerThreads / 32;  // rows 16 cw..
  const int g = lane / 4;
  const bool leader = tid == kProducerThreads;
  const float sc = a.scale * small_t::kLog2e;
  std::int64_t row_position[2];
  fragment_row_positions(pt, cw, row_position);
  float m_row[2] = {-INFINITY, -INFINITY};
  float l_part[2] = {0.0f, 0.0f};  // this thread's share of the row sums
  float o[32][4] = {};

  for (std::int64_t j = 0; j <= last_tile; ++j) {
    const unsigned parity = static_cast<unsigned>(j & 1);
    cta_mbarrier_wait(k_full, parity, kWaitSuspendNs);
    float s[8][4] = {};
#pragma unroll
    for (int ks = 0; ks < 16; ++ks) {
      std::uint32_t qa[4];
      const int am = lane / 8;
      ldmatrix_x4(qa, smem_addr(q_s + swz256(16 * cw + lane % 8 + 8 * (am % 2), 16 * ks + 8 * (am / 2))));
#pragma unroll
      for (int nb = 0; nb < 8; nb += 2) {
        std::uint32_t kb[4];
        ldmatrix_x4(kb,
                    smem_addr(k_s + swz256(8 * (nb + lane / 16) + lane % 8, 16 * ks + 8 * ((lane / 8) % 2))));
        const std::uint32_t b0[2] = {kb[0], kb[1]};
        const std::uint32_t b1[2] = {kb[2], kb[3]};
        mma_f16(s[nb], qa, b0);
        mma_f16(s[nb + 1], qa, b1);
      }
    }
    named_barrier_sync(kConsumerBarrier, kConsumerThreads);
    if (leader) cta_mbarrier_arrive(k_empty);

    if (prompt_tile_masked(pt, j)) mask_fragment_scores(s, kTile * j, row_position);
    std::uint32_t pa[4][4];  // P as FP16 A fragments, per 16-key step
    online_softmax_tile(s, sc, m_row, l_part, o, pa);

    cta_mbarrier_wait(v_full, parity, kWaitSuspendNs);
#pragma unroll
    for (int kk = 0; kk < 4; ++kk) {
      const int token = 16 * kk + lane % 8 + 8 * ((lane / 8) % 2);
#pragma unroll
      for (int nd = 0; nd < 32; nd += 2) {
        std::uint32_t vb[4];
        ldmatrix_x4_t(vb, smem_addr(v_s + swz256(token, 8 * (nd + lane / 16))));
        const std::uint32_t b0[2] = {vb[0], vb[1]};
        const std::uint32_t b1[2] = {vb[2], vb[3]};
        mma_f16(o[nd], pa[kk], b0);
        mma_f16(o[nd + 1], pa[kk], b1);
      }
    }
    named_barrier_sync(kConsumerBarrier, kConsumerThreads);
    if (leader) cta_mbarrier_arrive(v_empty);
  }

  // The normalised rows, staged in FP32 over the Q and K tiles, rotated back
  // one row per consumer warp.
  float* const staged = reinterpret_cast<float*>(smem);  // [64][256]
#pragma unroll
  for (int hf = 0; hf < 2; ++hf) {
    const float inv = inverse_row_sum(small_t::quad_sum(l_part[hf]));
    const int r = 16 * cw + g + 8 * hf;
    if (r >= rows) continue;
    stage_normalised_row(staged + r * 256, o, hf, inv);
  }
  named_barrier_sync(kConsumerBarrier, kConsumerThreads);
  store_rotated_rows(staged, c, a, pt, cw, kConsumerThreads / 32);
}

}  // namespace ops::kernel::prompt
