#pragma once
// Device code of the chunk preparation: per (chunk c, value head h) the
// decay prefix gamma, the matrices M = (I + A)^-1 diag(beta) and P of the
// chunk form, and (for the first value head of a query/key group) the chunk's
// BF16 query and key rows. Positions beyond T have g = 0, beta = 0 and zero
// q and k. Block 256: eight warps normalise the 32 rows, four warps form the
// BF16 dot products on tensor cores (FP32 sums in ascending element order),
// then one thread per (i, j) pair applies decay and strength.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear_attention/gated_delta_net/chunk_layout.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_plan.h"

namespace ops::kernel::gdn {

template <bool Normalize>
__global__ void __launch_bounds__(256)
    prepare_kernel(detail::gated_delta_net::chunked::Arguments a, detail::gated_delta_net::HeadMap heads,
                   detail::GdnChunkWorkspace workspace, int chunks) {
  namespace layout = detail::gated_delta_net::chunk_layout;
  __shared__ __align__(16) std::uint16_t rows[32][128];  // 16 query rows, then 16 key rows (BF16)
  __shared__ float a_matrix[16][16];
  __shared__ float x_matrix[16][16];
  __shared__ float p_matrix[16][16];
  __shared__ float gamma[16];
  __shared__ float beta[16];
  const int c = static_cast<int>(blockIdx.x);
  const int h = static_cast<int>(blockIdx.y);
  const int tid = static_cast<int>(threadIdx.x);
  const int warp = tid / 32;
  const int lane = tid % 32;
  const auto qk_head =
      static_cast<std::int64_t>(detail::gated_delta_net::qk_head_of(heads, static_cast<std::uint32_t>(h)));

  for (int r = warp; r < 32; r += 8) {
    const bool key = r >= 16;
    const std::int64_t token = static_cast<std::int64_t>(c) * 16 + (r % 16);
    float x[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (token < a.T) {
      const auto* src =
          reinterpret_cast<const std::uint16_t*>(key ? a.k : a.q) + (token * a.qk_heads + qk_head) * 128;
#pragma unroll
      for (int i = 0; i < 4; ++i) x[i] = drelix::bf16_to_float(src[lane + 32 * i]);
      if (Normalize) {
        float p = x[0] * x[0];
#pragma unroll
        for (int i = 1; i < 4; ++i) p = fmaf(x[i], x[i], p);
#pragma unroll
        for (int m = 16; m > 0; m >>= 1) p += __shfl_xor_sync(0xffffffffu, p, m);
        const float inverse = rsqrtf(p + 1e-6f);
#pragma unroll
        for (int i = 0; i < 4; ++i) x[i] *= inverse;
      }
    }
#pragma unroll
    for (int i = 0; i < 4; ++i) rows[r][lane + 32 * i] = drelix::float_to_bf16(x[i]);
  }
  if (tid < 16) {
    const std::int64_t token = static_cast<std::int64_t>(c) * 16 + tid;
    beta[tid] = token < a.T ? reinterpret_cast<const float*>(a.beta)[token * a.value_heads + h] : 0.0f;
  }
  if (tid == 0) {
    float running = 0.0f;
    for (int i = 0; i < 16; ++i) {
      const std::int64_t token = static_cast<std::int64_t>(c) * 16 + i;
      running += token < a.T ? reinterpret_cast<const float*>(a.g)[token * a.value_heads + h] : 0.0f;
      gamma[i] = running;
    }
  }
  __syncthreads();

  if (h % static_cast<int>(heads.group) == 0) {
    auto* chunk = reinterpret_cast<std::uint16_t*>(workspace.qk) + (qk_head * chunks + c) * 4096;
    for (int n = tid; n < 32 * 128; n += 256) {
      const int r = n / 128;
      const int e = n % 128;
      chunk[layout::qk_element(r >= 16, r % 16, e)] = rows[r][e];
    }
  }

  // The dot products k_i . k_j and q_i . k_j on tensor cores: warp w < 4
  // forms columns 8 (w % 2) .. + 7 of K K^T (w < 2) or Q K^T.
  if (warp < 4) {
    const int first_row = warp < 2 ? 16 : 0;
    const int n0 = 8 * (warp % 2);
    float d[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int k0 = 0; k0 < 128; k0 += 16) {
      std::uint32_t fa[4];
      ::ops::ldmatrix_x4(
          fa, ::ops::smem_addr(&rows[first_row + lane % 8 + 8 * ((lane / 8) % 2)][k0 + 8 * (lane / 16)]));
      std::uint32_t fb[2];
      ::ops::ldmatrix_x2(fb, ::ops::smem_addr(&rows[16 + n0 + lane % 8][k0 + 8 * ((lane / 8) % 2)]));
      ::ops::mma_bf16(d, fa, fb);
    }
    float(*dots)[16] = warp < 2 ? a_matrix : p_matrix;
    ::ops::for_each_mma_accumulator<1, 1>(
        lane, [&](int, int, int j, int row, int column) { dots[row][n0 + column] = d[j]; });
  }
  __syncthreads();
  {
    const int i = tid / 16;
    const int j = tid % 16;
    const float kk = a_matrix[i][j];
    const float qk = p_matrix[i][j];
    const float decay = expf(gamma[i] - gamma[j]);
    a_matrix[i][j] = i > j ? beta[i] * decay * kk : 0.0f;
    p_matrix[i][j] = i >= j ? decay * qk : 0.0f;
  }
  __syncthreads();

  // (I + A)^-1 by forward substitution, one column per thread.
  if (tid < 16) {
    const int m = tid;
    for (int i = 0; i < 16; ++i) {
      float value = i == m ? 1.0f : 0.0f;
      for (int j = 0; j < i; ++j) value -= a_matrix[i][j] * x_matrix[j][m];
      x_matrix[i][m] = value;
    }
  }
  __syncthreads();

  float* control = reinterpret_cast<float*>(workspace.control) +
                   (static_cast<std::int64_t>(h) * chunks + c) * layout::kControlFloats;
  {
    const int i = tid / 16;
    const int j = tid % 16;
    control[layout::kMOffset + layout::matrix_element(i, j)] = x_matrix[i][j] * beta[j];
    control[layout::kPOffset + layout::matrix_element(i, j)] = p_matrix[i][j];
  }
  if (tid < 16) {
    control[layout::kDecayOffset + tid] = expf(gamma[tid]);
    control[layout::kTailDecayOffset + tid] = expf(gamma[15] - gamma[tid]);
  }
  if (tid < 32) control[layout::kTailDecayOffset + 16 + tid] = 0.0f;
}

}  // namespace ops::kernel::gdn
