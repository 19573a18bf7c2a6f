#pragma once
// Device code of candidate_selector_path: the scores of one position's 16
// candidates after one predecessor token (`score_row`, a 512-thread block:
// 256 threads form u = P(p) * h, warp t dots u with candidate t's successor
// row staged as BF16, by 16-byte asynchronous copies on the BF16 path), the choice at one position
// (`draw_rank`, one warp with candidate t in lane t), and the three kernels of the two routes. The codebook
// format is a policy type, so the BF16 and NVFP4 kernels share one body. Rounding points and reduction orders
// are the host reference's.

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "core/numeric_codecs.h"
#include "core/nvfp4_weight_scales.h"
#include "ops/candidate_selector/candidate_selector_plan.h"
#include "ops/common/memory.cuh"
#include "ops/common/sampling_math.h"
#include "ops/common/warp.cuh"
#include "ops/sampling_config.h"

namespace ops::kernel::selector {

constexpr int kC = kSelectorCandidates;
constexpr int kD = kSelectorRank;

// One codebook: its code plane, and for NVFP4 its block scales and the
// reciprocal of its divisor.
struct Codebook {
  const void* codes;
  const std::uint8_t* scales;
  float inverse_divisor;
  std::int32_t rows;
};

struct SelectorArgs {
  const std::int32_t* candidate_ids;
  const float* unary_scores;
  const std::uint16_t* projected_hidden;
  const std::int32_t* anchors;
  Codebook predecessor;
  Codebook successor;
  const std::int32_t* base_positions;
  const SamplingConfig* configs;
  std::int32_t* drafts;
  float* proposal_q;
  float* lattice;
  std::int32_t k;
};

struct Bf16Codebook {
  static constexpr bool kCopiesRows = true;  // rows land by 16-byte asynchronous copies
  __device__ static float value(const Codebook& c, std::int64_t row, int d) {
    return drelix::bf16_to_float(static_cast<const std::uint16_t*>(c.codes)[row * kD + d]);
  }
  __device__ static std::uint16_t staged(const Codebook& c, std::int64_t row, int d) {
    return static_cast<const std::uint16_t*>(c.codes)[row * kD + d];
  }
};

// (code x block scale) x (1 / divisor), each product rounded to FP32.
struct Nvfp4Codebook {
  static constexpr bool kCopiesRows = false;
  __device__ static float value(const Codebook& c, std::int64_t row, int d) {
    const std::uint8_t byte = static_cast<const std::uint8_t*>(c.codes)[row * (kD / 2) + d / 2];
    const float code = drelix::e2m1_to_float(static_cast<std::uint8_t>((byte >> ((d % 2) * 4)) & 0xfu));
    const float scale = drelix::e4m3_to_float(c.scales[drelix::nvfp4_weight_scale_offset(row, d, kD)]);
    return __fmul_rn(__fmul_rn(code, scale), c.inverse_divisor);
  }
  __device__ static std::uint16_t staged(const Codebook& c, std::int64_t row, int d) {
    return drelix::float_to_bf16(value(c, row, d));
  }
};

struct ScoreScratch {
  float u[kD];
  alignas(16) std::uint16_t rows[kC][kD];
  float scores[kC];
};

__device__ __forceinline__ std::int64_t position_index(const SelectorArgs& a, int b, int k) {
  return static_cast<std::int64_t>(b) * a.k + k;
}

// Scores of position k of lane b after token p into s.scores (512 threads;
// ends with a block barrier).
template <typename Format>
__device__ void score_row(const SelectorArgs& a, int b, int k, std::int32_t p, ScoreScratch& s) {
  const int tid = static_cast<int>(threadIdx.x), warp = tid / 32, lane = tid % 32;
  const std::int64_t pos = position_index(a, b, k);
  const std::int64_t id =
      checked_device_index(a.candidate_ids[pos * kC + warp], a.successor.rows, "token id");
  if constexpr (Format::kCopiesRows) {
    cp_async<16>(&s.rows[warp][lane * 8],
                 static_cast<const std::uint16_t*>(a.successor.codes) + id * kD + lane * 8);
    cp_commit();
  } else {
    for (int d = lane * 8; d < lane * 8 + 8; ++d) s.rows[warp][d] = Format::staged(a.successor, id, d);
  }
  if (tid < kD) {
    const std::int64_t row = checked_device_index(p, a.predecessor.rows, "token id");
    s.u[tid] = __fmul_rn(Format::value(a.predecessor, row, tid),
                         drelix::bf16_to_float(a.projected_hidden[pos * kD + tid]));
  }
  if constexpr (Format::kCopiesRows) cp_wait<0>();
  __syncthreads();
  float dot = 0.0f;
  for (int d = lane; d < kD; d += 32) dot = __fmaf_rn(s.u[d], drelix::bf16_to_float(s.rows[warp][d]), dot);
  for (int offset = 16; offset >= 1; offset /= 2)
    dot = __fadd_rn(dot, __shfl_down_sync(0xffffffffu, dot, offset));
  if (lane == 0) s.scores[warp] = __fadd_rn(dot, a.unary_scores[pos * kC + warp]);
  __syncthreads();
}

// The choice at position k of lane b by one whole warp, lane t holding the
// score of candidate t (lanes 16-31 ignore theirs); writes proposal_q and
// returns the chosen index (the same in every lane).
__device__ int draw_rank(const SelectorArgs& a, int b, int k, float score, int lane) {
  const float v = lane < kC ? score : -INFINITY;
  float m = v;
  for (int offset = 16; offset >= 1; offset /= 2) m = fmaxf(m, __shfl_xor_sync(0xffffffffu, m, offset));
  const SamplingConfig& config = a.configs[b];
  float* q = a.proposal_q + position_index(a, b, k) * kC;
  const float temperature = config.temperature;
  if (!(temperature <= 0.0f)) {  // a NaN temperature samples too
    constexpr float kLog2e = 1.44269504088896340736f;
    const float e = lane < kC ? ex2_approx(__fmul_rn(__fdiv_rn(__fsub_rn(v, m), temperature), kLog2e)) : 0.0f;
    float sum = e;
    for (int offset = 16; offset >= 1; offset /= 2)
      sum = __fadd_rn(sum, __shfl_xor_sync(0xffffffffu, sum, offset));
    const float probability = __fdiv_rn(e, sum);
    if (lane < kC) q[lane] = probability;
    const auto base = static_cast<std::uint32_t>(a.base_positions[b]);
    const float draw =
        sampling_uniform(config.seed, static_cast<std::int32_t>(base + static_cast<std::uint32_t>(k)), 5);
    float prefix = probability;
    for (int offset = 1; offset <= 8; offset *= 2) {
      const float below = __shfl_up_sync(0xffffffffu, prefix, offset);
      if (lane >= offset) prefix = __fadd_rn(prefix, below);
    }
    const unsigned above = __ballot_sync(0xffffffffu, lane < kC && prefix > draw);
    return above != 0 ? __ffs(static_cast<int>(above)) - 1 : kC - 1;
  }
  const unsigned best = __ballot_sync(0xffffffffu, lane < kC && v == m);
  const int chosen = best != 0 ? __ffs(static_cast<int>(best)) - 1 : 0;
  if (lane < kC) q[lane] = lane == chosen ? 1.0f : 0.0f;
  return chosen;
}

// Route 0: one block per lane walks the K positions.
template <typename Format>
__device__ void walk(const SelectorArgs& a) {
  __shared__ ScoreScratch scratch;
  __shared__ std::int32_t predecessor;
  const int b = static_cast<int>(blockIdx.x), tid = static_cast<int>(threadIdx.x);
  if (tid == 0) predecessor = a.anchors[b];
  __syncthreads();
  for (int k = 0; k < a.k; ++k) {
    score_row<Format>(a, b, k, predecessor, scratch);
    if (tid < 32) {
      const int chosen = draw_rank(a, b, k, tid < kC ? scratch.scores[tid] : 0.0f, tid);
      if (tid == 0) {
        const std::int32_t token = a.candidate_ids[position_index(a, b, k) * kC + chosen];
        a.drafts[position_index(a, b, k)] = token;
        predecessor = token;
      }
    }
    __syncthreads();
  }
}

// Route 1, block (b*K + k, j): lattice row (., j, k, b).
template <typename Format>
__device__ void lattice(const SelectorArgs& a) {
  __shared__ ScoreScratch scratch;
  const int position = static_cast<int>(blockIdx.x), j = static_cast<int>(blockIdx.y);
  const int b = position / a.k, k = position % a.k;
  if (k == 0 && j > 0) return;
  const std::int32_t p = k == 0 ? a.anchors[b] : a.candidate_ids[(position_index(a, b, k) - 1) * kC + j];
  score_row<Format>(a, b, k, p, scratch);
  if (threadIdx.x < kC)
    a.lattice[(position_index(a, b, k) * kC + j) * kC + threadIdx.x] = scratch.scores[threadIdx.x];
}

// Route 1: one warp per lane walks the lattice.
__device__ void lattice_walk(const SelectorArgs& a) {
  const int b = static_cast<int>(blockIdx.x), lane = static_cast<int>(threadIdx.x);
  int index = 0;
  for (int k = 0; k < a.k; ++k) {
    const float* row = a.lattice + (position_index(a, b, k) * kC + index) * kC;
    index = draw_rank(a, b, k, lane < kC ? row[lane] : 0.0f, lane);
    if (lane == 0) a.drafts[position_index(a, b, k)] = a.candidate_ids[position_index(a, b, k) * kC + index];
  }
}

__global__ void selector_walk_kernel(SelectorArgs a) { walk<Bf16Codebook>(a); }
__global__ void selector_walk_nvfp4_kernel(SelectorArgs a) { walk<Nvfp4Codebook>(a); }
__global__ void selector_lattice_kernel(SelectorArgs a) { lattice<Bf16Codebook>(a); }
__global__ void selector_lattice_nvfp4_kernel(SelectorArgs a) { lattice<Nvfp4Codebook>(a); }
__global__ void selector_lattice_walk_kernel(SelectorArgs a) { lattice_walk(a); }
__global__ void selector_lattice_walk_nvfp4_kernel(SelectorArgs a) { lattice_walk(a); }

}  // namespace ops::kernel::selector
