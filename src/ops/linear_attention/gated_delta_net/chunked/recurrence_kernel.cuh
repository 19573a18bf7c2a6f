#pragma once
// Device code of the chunk recurrence on tensor cores. One block per (value
// head, slice of DV value columns) walks the chunks in order with the slice's
// state in shared memory; while a chunk computes, the next chunk's query/key
// rows, control matrices and values arrive by asynchronous copies (two
// stages). Per chunk, with S the state at the chunk's start:
//   W = V - diag(e^gamma) K S^T          (m16n8k8 TF32, S rounded to TF32)
//   U = M W                              (m16n8k8 TF32)
//   O = diag(e^gamma) Q bf16(S)^T + P U  (m16n8k16 BF16, then m16n8k8 TF32)
//   S = e^gamma_15 S + sum_i bf16(e^(gamma_15 - gamma_i) U_i) K_i^T
//                                        (m16n8k16 BF16, K as the A operand)
// Every MMA chain starts from zero and adds its k-steps in ascending order;
// W and U share one FP32 buffer (U tile n reads only W tile n).

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/common/mma_tf32.cuh"
#include "ops/linear_attention/gated_delta_net/chunk_layout.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_plan.h"

namespace ops::kernel::gdn {

template <int DV>
struct RecurrenceShape {
  static constexpr int kWarps = DV <= 16 ? 4 : 8;
  static constexpr int kColumnTiles = DV / 8;
  static constexpr int kStateBytes = DV * 128 * 4;
  static constexpr int kQkBytes = 8192;
  static constexpr int kStageBytes = kQkBytes + 2304;
  static constexpr int kValueBytes = 16 * DV * 2;
  // state | 2 x (query/key rows, control) | 2 x values (BF16) | W/U (FP32)
  static constexpr int kSharedBytes = kStateBytes + 2 * kStageBytes + 2 * kValueBytes + 16 * DV * 4;
};

// The state S[v][e] in shared memory, rows swizzled so that the eight rows a
// fragment touches fall on distinct banks.
__device__ __forceinline__ int state_index(int v, int e) { return v * 128 + (e ^ ((v & 7) << 2)); }

__device__ __forceinline__ std::uint32_t tf32_operand(float x) {
  return __float_as_uint(detail::gated_delta_net::chunk_layout::to_tf32(x));
}

__device__ __forceinline__ std::uint32_t bf16_pair(float lo, float hi) {
  return static_cast<std::uint32_t>(drelix::float_to_bf16(lo)) |
         (static_cast<std::uint32_t>(drelix::float_to_bf16(hi)) << 16);
}

template <int DV>
__global__ void chunk_recurrence_kernel(detail::gated_delta_net::chunked::Arguments a,
                                        detail::gated_delta_net::HeadMap heads,
                                        detail::GdnChunkWorkspace workspace, int chunks) {
  namespace layout = detail::gated_delta_net::chunk_layout;
  using Shape = RecurrenceShape<DV>;
  constexpr int kTiles = Shape::kColumnTiles;
  constexpr int kWarps = Shape::kWarps;
  static_assert(kTiles <= kWarps, "each warp keeps at most one query-product tile");
  auto* shared = ::ops::dynamic_shared<unsigned char>();
  float* state = reinterpret_cast<float*>(shared);
  unsigned char* stages = shared + Shape::kStateBytes;
  auto* value_stages = reinterpret_cast<std::uint16_t*>(stages + 2 * Shape::kStageBytes);
  float* wu = reinterpret_cast<float*>(stages + 2 * Shape::kStageBytes + 2 * Shape::kValueBytes);

  constexpr int kSlices = 128 / DV;
  const int h = static_cast<int>(blockIdx.x) / kSlices;
  const int column0 = (static_cast<int>(blockIdx.x) % kSlices) * DV;
  const int tid = static_cast<int>(threadIdx.x);
  const int threads = static_cast<int>(blockDim.x);
  const int warp = tid / 32;
  const int lane = tid % 32;
  const int g = lane / 4;
  const int q = lane % 4;
  const auto qk_head =
      static_cast<std::int64_t>(detail::gated_delta_net::qk_head_of(heads, static_cast<std::uint32_t>(h)));
  const auto* values = reinterpret_cast<const std::uint16_t*>(a.v);
  const bool values_aligned = (a.v % 16) == 0;

  // Issues the copies of chunk c into stage s as one group.
  auto issue = [&](int c, int s) {
    unsigned char* stage = stages + s * Shape::kStageBytes;
    const auto* qk_src = reinterpret_cast<const unsigned char*>(workspace.qk) + (qk_head * chunks + c) * 8192;
    for (int n = tid; n < 8192 / 16; n += threads) ::ops::cp_async<16>(stage + 16 * n, qk_src + 16 * n);
    const auto* control_src = reinterpret_cast<const unsigned char*>(workspace.control) +
                              (static_cast<std::int64_t>(h) * chunks + c) * 2304;
    for (int n = tid; n < 2304 / 16; n += threads) {
      ::ops::cp_async<16>(stage + Shape::kQkBytes + 16 * n, control_src + 16 * n);
    }
    std::uint16_t* value_stage = value_stages + s * 16 * DV;
    for (int n = tid; n < 2 * DV; n += threads) {
      const int i = n / kTiles;
      const int column = (n % kTiles) * 8;
      const std::int64_t token = static_cast<std::int64_t>(c) * 16 + i;
      const bool real = token < a.T;
      const std::uint16_t* src = values + ((real ? token : 0) * a.value_heads + h) * 128 + column0 + column;
      if (values_aligned) {
        ::ops::cp_async_zfill<16>(value_stage + i * DV + column, src, real ? 16u : 0u);
      } else {
        for (int e = 0; e < 8; ++e) value_stage[i * DV + column + e] = real ? src[e] : std::uint16_t{0};
      }
    }
    ::ops::cp_commit();
  };

  const float* in = reinterpret_cast<const float*>(a.ssm_state_in) + h * 16384ll;
  for (int n = tid; n < DV * 128; n += threads) state[state_index(n / 128, n % 128)] = in[column0 * 128 + n];
  issue(0, 0);

  for (int c = 0; c < chunks; ++c) {
    // Chunk c has landed for every thread, and chunk c - 1 is finished, so
    // its stage may take chunk c + 1.
    ::ops::cp_wait<0>();
    __syncthreads();
    if (c + 1 < chunks) issue(c + 1, (c + 1) & 1);
    const std::int64_t t0 = static_cast<std::int64_t>(c) * 16;
    unsigned char* stage = stages + (c & 1) * Shape::kStageBytes;
    const auto* qk = reinterpret_cast<const std::uint16_t*>(stage);
    const auto* control = reinterpret_cast<const float*>(stage + Shape::kQkBytes);
    const std::uint16_t* value_stage = value_stages + (c & 1) * 16 * DV;
    auto key = [&](int i, int e) { return drelix::bf16_to_float(qk[layout::qk_element(true, i, e)]); };
    auto matrix = [&](int offset, int i, int j) { return control[offset + layout::matrix_element(i, j)]; };
    // d = (M or P at `offset`) x columns n0 .. n0 + 7 of W/U, TF32 operands.
    auto control_times_wu = [&](int offset, int n0, float(&d)[4]) {
      for (int j = 0; j < 4; ++j) d[j] = 0.0f;
      for (int k0 = 0; k0 < 16; k0 += 8) {
        const std::uint32_t fa[4] = {
            tf32_operand(matrix(offset, g, k0 + q)), tf32_operand(matrix(offset, g + 8, k0 + q)),
            tf32_operand(matrix(offset, g, k0 + q + 4)), tf32_operand(matrix(offset, g + 8, k0 + q + 4))};
        const std::uint32_t fb[2] = {tf32_operand(wu[(k0 + q) * DV + n0 + g]),
                                     tf32_operand(wu[(k0 + q + 4) * DV + n0 + g])};
        ::ops::mma_tf32(d, fa, fb);
      }
    };

    // Phase 1: K S^T into W (units below kTiles), Q bf16(S)^T kept in
    // registers by the warp that later writes the tile's outputs.
    float qs[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int qs_tile = -1;
    for (int unit = warp; unit < 2 * kTiles; unit += kWarps) {
      if (unit < kTiles) {
        const int n0 = unit * 8;
        float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int k0 = 0; k0 < 128; k0 += 8) {
          const std::uint32_t fa[4] = {__float_as_uint(key(g, k0 + q)), __float_as_uint(key(g + 8, k0 + q)),
                                       __float_as_uint(key(g, k0 + q + 4)),
                                       __float_as_uint(key(g + 8, k0 + q + 4))};
          const std::uint32_t fb[2] = {tf32_operand(state[state_index(n0 + g, k0 + q)]),
                                       tf32_operand(state[state_index(n0 + g, k0 + q + 4)])};
          ::ops::mma_tf32(d, fa, fb);
        }
        ::ops::for_each_mma_accumulator<1, 1>(lane, [&](int, int, int j, int i, int column) {
          const int v = n0 + column;
          wu[i * DV + v] =
              drelix::bf16_to_float(value_stage[i * DV + v]) - control[layout::kDecayOffset + i] * d[j];
        });
      } else {
        qs_tile = unit - kTiles;
        const int n0 = qs_tile * 8;
        for (int k0 = 0; k0 < 128; k0 += 16) {
          std::uint32_t fa[4];
          ::ops::ldmatrix_x4(
              fa, ::ops::smem_addr(
                      qk + layout::qk_element(false, lane % 8 + 8 * ((lane / 8) % 2), k0 + 8 * (lane / 16))));
          std::uint32_t fb[2];
          for (int j = 0; j < 2; ++j) {
            const int e = k0 + 2 * q + 8 * j;
            fb[j] = bf16_pair(state[state_index(n0 + g, e)], state[state_index(n0 + g, e + 1)]);
          }
          ::ops::mma_bf16(qs, fa, fb);
        }
      }
    }
    __syncthreads();

    // Phase 2: U = M W, in place over W.
    for (int tile = warp; tile < kTiles; tile += kWarps) {
      const int n0 = tile * 8;
      float d[4];
      control_times_wu(layout::kMOffset, n0, d);
      __syncwarp();
      ::ops::for_each_mma_accumulator<1, 1>(
          lane, [&](int, int, int j, int row, int column) { wu[row * DV + n0 + column] = d[j]; });
    }
    __syncthreads();

    // Phase 3: outputs of the rows below T, then the state update.
    if (qs_tile >= 0) {
      const int n0 = qs_tile * 8;
      float pu[4];
      control_times_wu(layout::kPOffset, n0, pu);
      auto* out = reinterpret_cast<std::uint16_t*>(a.out);
      ::ops::for_each_mma_accumulator<1, 1>(lane, [&](int, int, int j, int i, int column) {
        if (t0 + i >= a.T) return;
        const float o = control[layout::kDecayOffset + i] * qs[j] + pu[j];
        out[((t0 + i) * a.value_heads + h) * 128 + column0 + n0 + column] =
            drelix::float_to_bf16(a.scale * o);
      });
    }
    const float tail = control[layout::kDecayOffset + 15];
    for (int tile = warp; tile < 8 * kTiles; tile += kWarps) {
      const int m0 = (tile % 8) * 16;
      const int n0 = (tile / 8) * 8;
      std::uint32_t fa[4];
      ::ops::ldmatrix_x4_t(fa, ::ops::smem_addr(qk + layout::qk_element(true, lane % 8 + 8 * (lane / 16),
                                                                        m0 + 8 * ((lane / 8) % 2))));
      std::uint32_t fb[2];
      for (int j = 0; j < 2; ++j) {
        const int i = 2 * q + 8 * j;
        fb[j] = bf16_pair(control[layout::kTailDecayOffset + i] * wu[i * DV + n0 + g],
                          control[layout::kTailDecayOffset + i + 1] * wu[(i + 1) * DV + n0 + g]);
      }
      float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      ::ops::mma_bf16(d, fa, fb);
      ::ops::for_each_mma_accumulator<1, 1>(lane, [&](int, int, int j, int row, int column) {
        const int index = state_index(n0 + column, m0 + row);
        state[index] = tail * state[index] + d[j];
      });
    }
  }
  __syncthreads();
  float* result = reinterpret_cast<float*>(a.ssm_state) + h * 16384ll;
  for (int n = tid; n < DV * 128; n += threads)
    result[column0 * 128 + n] = state[state_index(n / 128, n % 128)];
}

}  // namespace ops::kernel::gdn
