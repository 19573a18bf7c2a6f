// Host backend of the gated delta net: reference implementations enqueued on
// the stream. The token recurrence forms its 128-term dot products as the
// direct kernel does (lane l of a warp holds keys l, l + 32, l + 64, l + 96,
// a multiply then three fused multiply-adds, then a butterfly sum over the 32
// lanes). The chunked route computes the chunk form through the workspace
// layouts (BF16 query/key rows, TF32 operands where the kernels use TF32
// tensor-core products, BF16 state for the query product, BF16 scaled U for
// the state update), summing in index order.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear_attention/gated_delta_net/chunk_layout.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_plan.h"
#include "ops/linear_attention/gated_delta_net/host/recurrence_step.h"

namespace ops::detail {

namespace {

using gated_delta_net::chunked::Arguments;
namespace layout = gated_delta_net::chunk_layout;

using gated_delta_net::host_step::dot128;
using gated_delta_net::host_step::kD;
using gated_delta_net::host_step::kHeadState;
using gated_delta_net::host_step::load_bf16;
using gated_delta_net::host_step::normalize;
using gated_delta_net::host_step::recurrence_step;

float tf32(float x) { return layout::to_tf32(x); }

float round_bf16(float x) { return drelix::bf16_to_float(drelix::float_to_bf16(x)); }

struct Sequence {
  Arguments a;
  bool normalize_qk;
  gated_delta_net::HeadMap heads;
};

// q^ or k^ of (token, head) as floats; zero beyond T.
void head_vector(const Sequence& s, bool key, std::int64_t token, std::int64_t head, float* out) {
  if (token >= s.a.T) {
    std::fill(out, out + kD, 0.0f);
    return;
  }
  const auto* base = reinterpret_cast<const std::uint16_t*>(key ? s.a.k : s.a.q);
  load_bf16(base + (token * s.a.qk_heads + head) * kD, out);
  if (s.normalize_qk) normalize(out);
}

float per_head(std::uint64_t plane, const Arguments& a, std::int64_t token, std::int64_t h) {
  return token < a.T ? reinterpret_cast<const float*>(plane)[token * a.value_heads + h] : 0.0f;
}

void prepare_chunk(const Sequence& s, const GdnChunkWorkspace& ws, std::int64_t chunks, std::int64_t c,
                   std::int64_t h) {
  const Arguments& a = s.a;
  const std::int64_t qk_head = gated_delta_net::qk_head_of(s.heads, static_cast<std::uint32_t>(h));
  float q[16][kD];
  float k[16][kD];
  for (int i = 0; i < 16; ++i) {
    head_vector(s, false, c * 16 + i, qk_head, q[i]);
    head_vector(s, true, c * 16 + i, qk_head, k[i]);
    for (int e = 0; e < kD; ++e) {
      q[i][e] = round_bf16(q[i][e]);
      k[i][e] = round_bf16(k[i][e]);
    }
  }
  if (h % s.heads.group == 0) {
    auto* chunk = reinterpret_cast<std::uint16_t*>(ws.qk) + (qk_head * chunks + c) * 4096;
    for (int i = 0; i < 16; ++i) {
      for (int e = 0; e < kD; ++e) {
        chunk[layout::qk_element(false, i, e)] = drelix::float_to_bf16(q[i][e]);
        chunk[layout::qk_element(true, i, e)] = drelix::float_to_bf16(k[i][e]);
      }
    }
  }
  float gamma[16];
  float beta[16];
  float running = 0.0f;
  for (int i = 0; i < 16; ++i) {
    running += per_head(a.g, a, c * 16 + i, h);
    gamma[i] = running;
    beta[i] = per_head(a.beta, a, c * 16 + i, h);
  }
  auto dot = [](const float* x, const float* y) {
    float sum = 0.0f;
    for (int e = 0; e < kD; ++e) sum += x[e] * y[e];
    return sum;
  };
  // X = (I + A)^-1 by forward substitution, A strictly lower.
  float x[16][16] = {};
  for (int i = 0; i < 16; ++i) {
    x[i][i] = 1.0f;
    for (int j = 0; j < i; ++j) {
      const float aij = beta[i] * std::exp(gamma[i] - gamma[j]) * dot(k[i], k[j]);
      for (int m = 0; m < 16; ++m) x[i][m] -= aij * x[j][m];
    }
  }
  auto* control = reinterpret_cast<float*>(ws.control) + (h * chunks + c) * layout::kControlFloats;
  std::fill(control, control + layout::kControlFloats, 0.0f);
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      control[layout::kMOffset + layout::matrix_element(i, j)] = x[i][j] * beta[j];
      control[layout::kPOffset + layout::matrix_element(i, j)] =
          i >= j ? std::exp(gamma[i] - gamma[j]) * dot(q[i], k[j]) : 0.0f;
    }
    control[layout::kDecayOffset + i] = std::exp(gamma[i]);
    control[layout::kTailDecayOffset + i] = std::exp(gamma[15] - gamma[i]);
  }
}

void recur_head(const Sequence& s, const GdnChunkWorkspace& ws, std::int64_t chunks, std::int64_t h) {
  const Arguments& a = s.a;
  const std::int64_t qk_head = gated_delta_net::qk_head_of(s.heads, static_cast<std::uint32_t>(h));
  std::vector<float> state(kHeadState);
  std::memcpy(state.data(), reinterpret_cast<const float*>(a.ssm_state_in) + h * kHeadState,
              kHeadState * sizeof(float));
  std::vector<float> w(16 * kD), u(16 * kD);
  for (std::int64_t c = 0; c < chunks; ++c) {
    const auto* chunk = reinterpret_cast<const std::uint16_t*>(ws.qk) + (qk_head * chunks + c) * 4096;
    const auto* control =
        reinterpret_cast<const float*>(ws.control) + (h * chunks + c) * layout::kControlFloats;
    auto qk = [&](bool key, int i, int e) {
      return drelix::bf16_to_float(chunk[layout::qk_element(key, i, e)]);
    };
    auto m_at = [&](int offset, int i, int j) { return control[offset + layout::matrix_element(i, j)]; };
    const std::int64_t t0 = c * 16;
    for (int i = 0; i < 16; ++i) {
      const float decay = control[layout::kDecayOffset + i];
      for (int v = 0; v < kD; ++v) {
        float ks = 0.0f;
        for (int e = 0; e < kD; ++e) ks += tf32(qk(true, i, e)) * tf32(state[v * kD + e]);
        const float value = t0 + i < a.T ? drelix::bf16_to_float(reinterpret_cast<const std::uint16_t*>(
                                               a.v)[((t0 + i) * a.value_heads + h) * kD + v])
                                         : 0.0f;
        w[i * kD + v] = value - decay * ks;
      }
    }
    for (int i = 0; i < 16; ++i) {
      for (int v = 0; v < kD; ++v) {
        float sum = 0.0f;
        for (int j = 0; j < 16; ++j) sum += tf32(m_at(layout::kMOffset, i, j)) * tf32(w[j * kD + v]);
        u[i * kD + v] = sum;
      }
    }
    for (int i = 0; i < 16 && t0 + i < a.T; ++i) {
      const float decay = control[layout::kDecayOffset + i];
      for (int v = 0; v < kD; ++v) {
        float qs = 0.0f;
        for (int e = 0; e < kD; ++e) qs += qk(false, i, e) * round_bf16(state[v * kD + e]);
        float pu = 0.0f;
        for (int j = 0; j < 16; ++j) pu += tf32(m_at(layout::kPOffset, i, j)) * tf32(u[j * kD + v]);
        reinterpret_cast<std::uint16_t*>(a.out)[((t0 + i) * a.value_heads + h) * kD + v] =
            drelix::float_to_bf16(a.scale * (decay * qs + pu));
      }
    }
    const float tail = control[layout::kDecayOffset + 15];
    for (int v = 0; v < kD; ++v) {
      float scaled[16];
      for (int i = 0; i < 16; ++i) {
        scaled[i] = round_bf16(control[layout::kTailDecayOffset + i] * u[i * kD + v]);
      }
      for (int e = 0; e < kD; ++e) {
        float sum = 0.0f;
        for (int i = 0; i < 16; ++i) sum += scaled[i] * qk(true, i, e);
        state[v * kD + e] = tail * state[v * kD + e] + sum;
      }
    }
  }
  std::memcpy(reinterpret_cast<float*>(a.ssm_state) + h * kHeadState, state.data(),
              kHeadState * sizeof(float));
}

}  // namespace

void run_gated_delta_net_direct(const GdnPlan& plan, const Arguments& arguments, bool normalize_qk,
                                cudaStream_t stream) {
  const Sequence s{arguments, normalize_qk, plan.heads};
  CUDA_CHECK(host::launch_reference(plan.direct, stream, [s] {
    const Arguments& a = s.a;
    std::vector<float> state(kHeadState);
    float q[kD], k[kD], v[kD];
    for (std::int64_t h = 0; h < a.value_heads; ++h) {
      const std::int64_t qk_head = gated_delta_net::qk_head_of(s.heads, static_cast<std::uint32_t>(h));
      std::memcpy(state.data(), reinterpret_cast<const float*>(a.ssm_state_in) + h * kHeadState,
                  kHeadState * sizeof(float));
      for (std::int64_t t = 0; t < a.T; ++t) {
        head_vector(s, false, t, qk_head, q);
        head_vector(s, true, t, qk_head, k);
        load_bf16(reinterpret_cast<const std::uint16_t*>(a.v) + (t * a.value_heads + h) * kD, v);
        recurrence_step(state.data(), q, k, v, per_head(a.g, a, t, h), per_head(a.beta, a, t, h), a.scale,
                        reinterpret_cast<std::uint16_t*>(a.out) + (t * a.value_heads + h) * kD);
      }
      std::memcpy(reinterpret_cast<float*>(a.ssm_state) + h * kHeadState, state.data(),
                  kHeadState * sizeof(float));
    }
  }));
}

void run_gated_delta_net_chunked(const GdnPlan& plan, const Arguments& arguments, bool normalize_qk,
                                 const GdnChunkWorkspace& workspace, cudaStream_t stream) {
  const Sequence s{arguments, normalize_qk, plan.heads};
  const std::int64_t chunks = plan.chunks;
  CUDA_CHECK(host::launch_reference(plan.prepare, stream, [s, workspace, chunks] {
    for (std::int64_t h = 0; h < s.a.value_heads; ++h) {
      for (std::int64_t c = 0; c < chunks; ++c) prepare_chunk(s, workspace, chunks, c, h);
    }
  }));
  CUDA_CHECK(host::launch_reference(plan.recurrence, stream, [s, workspace, chunks] {
    for (std::int64_t h = 0; h < s.a.value_heads; ++h) recur_head(s, workspace, chunks, h);
  }));
}

void run_gated_delta_net_batch_update(const GdnBatchPlan& plan,
                                      const gated_delta_net::BatchUpdateAccess& access, bool normalize_qk,
                                      cudaStream_t stream) {
  const std::int32_t rows = plan.rows;
  const std::int32_t slots = plan.slots;
  const gated_delta_net::HeadMap heads{access.qk_heads, access.value_heads, access.multiplier, access.shift,
                                       access.group};
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [access, normalize_qk, rows, slots, heads] {
    const auto& a = access;
    const auto* sources = reinterpret_cast<const std::int32_t*>(a.source_slots);
    const auto* destinations = reinterpret_cast<const std::int32_t*>(a.destination_slots);
    const std::int64_t stride = static_cast<std::int64_t>(a.slot_stride);
    // Every row reads its source before any row writes, as on the device
    // where distinct destinations never feed another row.
    std::vector<std::vector<float>> states(static_cast<std::size_t>(rows));
    for (std::int32_t b = 0; b < rows; ++b) {
      host::check_device_index("gated_delta_net", "source state slot", sources[b], slots);
      host::check_device_index("gated_delta_net", "destination state slot", destinations[b], slots);
      const auto* in = reinterpret_cast<const float*>(a.states_in) + sources[b] * stride;
      states[b].assign(in, in + stride);
    }
    float q[kD], k[kD], v[kD];
    for (std::int64_t b = 0; b < rows; ++b) {
      for (std::int64_t h = 0; h < a.value_heads; ++h) {
        const std::int64_t qk_head = gated_delta_net::qk_head_of(heads, static_cast<std::uint32_t>(h));
        load_bf16(reinterpret_cast<const std::uint16_t*>(a.q) + (b * a.qk_heads + qk_head) * kD, q);
        load_bf16(reinterpret_cast<const std::uint16_t*>(a.k) + (b * a.qk_heads + qk_head) * kD, k);
        if (normalize_qk) {
          normalize(q);
          normalize(k);
        }
        load_bf16(reinterpret_cast<const std::uint16_t*>(a.v) + (b * a.value_heads + h) * kD, v);
        const std::int64_t gh = b * a.value_heads + h;
        recurrence_step(states[b].data() + h * kHeadState, q, k, v, reinterpret_cast<const float*>(a.g)[gh],
                        reinterpret_cast<const float*>(a.beta)[gh], a.scale,
                        reinterpret_cast<std::uint16_t*>(a.out) + gh * kD);
      }
    }
    for (std::int32_t b = 0; b < rows; ++b) {
      std::memcpy(reinterpret_cast<float*>(a.states_out) + destinations[b] * stride, states[b].data(),
                  stride * sizeof(float));
    }
  }));
}

}  // namespace ops::detail
