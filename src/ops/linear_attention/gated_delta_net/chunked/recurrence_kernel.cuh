#pragma once
// Device code of the chunk recurrence: one block per (value head, slice of DV
// value columns) walks the chunks in order with the slice's state in shared
// memory. Per chunk, with S the state at the chunk's start:
//   W = V - diag(e^gamma) K S^T;  U = M W  (TF32 operands);
//   O = diag(e^gamma) Q bf16(S)^T + P U  (P U with TF32 operands);
//   S = e^gamma_15 S + sum_i bf16(e^(gamma_15 - gamma_i) U_i) K_i^T.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/linear_attention/gated_delta_net/chunk_layout.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_plan.h"

namespace ops::kernel::gdn {

// Dynamic shared memory of the slice: state [DV][128] FP32, the QkChunk, the
// ControlChunk, then V, W and U as [16][DV] FP32.
template <int DV>
constexpr int recurrence_shared_floats() {
  return DV * 128 + 8192 / 4 + 2304 / 4 + 3 * 16 * DV;
}

template <int DV>
__global__ void chunk_recurrence_kernel(detail::gated_delta_net::chunked::Arguments a,
                                        detail::gated_delta_net::HeadMap heads,
                                        detail::GdnChunkWorkspace workspace, int chunks) {
  namespace layout = detail::gated_delta_net::chunk_layout;
  using layout::to_tf32;
  float* shared = ::ops::dynamic_shared<float>();
  float* state = shared;
  auto* qk = reinterpret_cast<std::uint16_t*>(state + DV * 128);
  float* control = state + DV * 128 + 8192 / 4;
  float* v_rows = control + 2304 / 4;
  float* w_rows = v_rows + 16 * DV;
  float* u_rows = w_rows + 16 * DV;

  constexpr int kSlices = 128 / DV;
  const int h = static_cast<int>(blockIdx.x) / kSlices;
  const int column0 = (static_cast<int>(blockIdx.x) % kSlices) * DV;
  const int tid = static_cast<int>(threadIdx.x);
  const int threads = static_cast<int>(blockDim.x);
  const auto qk_head =
      static_cast<std::int64_t>(detail::gated_delta_net::qk_head_of(heads, static_cast<std::uint32_t>(h)));

  const float* in = reinterpret_cast<const float*>(a.ssm_state_in) + h * 16384ll;
  for (int n = tid; n < DV * 128; n += threads) state[n] = in[column0 * 128 + n];

  for (int c = 0; c < chunks; ++c) {
    const std::int64_t t0 = static_cast<std::int64_t>(c) * 16;
    const auto* qk_src = reinterpret_cast<const std::uint16_t*>(workspace.qk) + (qk_head * chunks + c) * 4096;
    const float* control_src = reinterpret_cast<const float*>(workspace.control) +
                               (static_cast<std::int64_t>(h) * chunks + c) * layout::kControlFloats;
    __syncthreads();
    for (int n = tid; n < 4096; n += threads) qk[n] = qk_src[n];
    for (int n = tid; n < layout::kControlFloats; n += threads) control[n] = control_src[n];
    for (int n = tid; n < 16 * DV; n += threads) {
      const int i = n / DV;
      const int v = n % DV;
      v_rows[n] = t0 + i < a.T ? drelix::bf16_to_float(reinterpret_cast<const std::uint16_t*>(
                                     a.v)[((t0 + i) * a.value_heads + h) * 128 + column0 + v])
                               : 0.0f;
    }
    __syncthreads();
    auto key = [&](int i, int e) { return drelix::bf16_to_float(qk[layout::qk_element(true, i, e)]); };
    auto query = [&](int i, int e) { return drelix::bf16_to_float(qk[layout::qk_element(false, i, e)]); };
    for (int n = tid; n < 16 * DV; n += threads) {
      const int i = n / DV;
      const int v = n % DV;
      float ks = 0.0f;
      for (int e = 0; e < 128; ++e) ks = fmaf(to_tf32(key(i, e)), to_tf32(state[v * 128 + e]), ks);
      w_rows[n] = v_rows[n] - control[layout::kDecayOffset + i] * ks;
    }
    __syncthreads();
    for (int n = tid; n < 16 * DV; n += threads) {
      const int i = n / DV;
      const int v = n % DV;
      float sum = 0.0f;
      for (int j = 0; j < 16; ++j) {
        sum = fmaf(to_tf32(control[layout::kMOffset + layout::matrix_element(i, j)]),
                   to_tf32(w_rows[j * DV + v]), sum);
      }
      u_rows[n] = sum;
    }
    __syncthreads();
    for (int n = tid; n < 16 * DV; n += threads) {
      const int i = n / DV;
      const int v = n % DV;
      if (t0 + i >= a.T) continue;
      float qs = 0.0f;
      for (int e = 0; e < 128; ++e) {
        qs = fmaf(query(i, e), drelix::bf16_to_float(drelix::float_to_bf16(state[v * 128 + e])), qs);
      }
      float pu = 0.0f;
      for (int j = 0; j < 16; ++j) {
        pu = fmaf(to_tf32(control[layout::kPOffset + layout::matrix_element(i, j)]),
                  to_tf32(u_rows[j * DV + v]), pu);
      }
      reinterpret_cast<std::uint16_t*>(a.out)[((t0 + i) * a.value_heads + h) * 128 + column0 + v] =
          drelix::float_to_bf16(a.scale * (control[layout::kDecayOffset + i] * qs + pu));
    }
    __syncthreads();
    for (int n = tid; n < 16 * DV; n += threads) {
      const int i = n / DV;
      w_rows[n] =
          drelix::bf16_to_float(drelix::float_to_bf16(control[layout::kTailDecayOffset + i] * u_rows[n]));
    }
    __syncthreads();
    const float tail = control[layout::kDecayOffset + 15];
    for (int n = tid; n < DV * 128; n += threads) {
      const int v = n / 128;
      const int e = n % 128;
      float sum = 0.0f;
      for (int i = 0; i < 16; ++i) sum = fmaf(w_rows[i * DV + v], key(i, e), sum);
      state[n] = tail * state[n] + sum;
    }
  }
  __syncthreads();
  float* result = reinterpret_cast<float*>(a.ssm_state) + h * 16384ll;
  for (int n = tid; n < DV * 128; n += threads) result[column0 * 128 + n] = state[n];
}

}  // namespace ops::kernel::gdn
