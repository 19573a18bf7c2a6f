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

// Drops a value to BF16 precision but keeps it as a float, so later arithmetic still runs in FP32.
float round_bf16(float x) { return drelix::bf16_to_float(drelix::float_to_bf16(x)); }

// Copied by value into the launched closures, so it holds all that the reference needs from the
// plan and arguments once the launching function has returned.
struct Sequence {
  Arguments a;
  bool normalize_qk;
  gated_delta_net::HeadMap heads;
};

// q^ or k^ of (token, head) as floats; zero beyond T.
void head_vector(const Sequence& s, bool key, std::int64_t token, std::int64_t head, float* out) {
  // Returns before the load because a padded token has no row in the planes; reading it would run
  // past their end.
  if (token >= s.a.T) {
    std::fill(out, out + kD, 0.0f);
    return;
  }
  const auto* base = reinterpret_cast<const std::uint16_t*>(key ? s.a.k : s.a.q);
  // Rows are ordered token, then query/key head, then 128 elements. With 4 heads, token 2 and head
  // 1 start at element (2 * 4 + 1) * 128 = 1152.
  load_bf16(base + (token * s.a.qk_heads + head) * kD, out);
  if (s.normalize_qk) normalize(out);
}

// Gate or beta of one token and value head. The zero beyond T makes padding neutral: a log decay
// of 0 is a factor of 1, and a beta of 0 adds no update.
float per_head(std::uint64_t plane, const Arguments& a, std::int64_t token, std::int64_t h) {
  return token < a.T ? reinterpret_cast<const float*>(plane)[token * a.value_heads + h] : 0.0f;
}

// Builds everything about chunk c of head h that does not depend on the state: the BF16 query/key
// rows, and a control block with the matrices M and P and the decay factors. Chunks are therefore
// independent here, and recur_head later applies the blocks in order.
void prepare_chunk(const Sequence& s, const GdnChunkWorkspace& ws, std::int64_t chunks, std::int64_t c,
                   std::int64_t h) {
  const Arguments& a = s.a;
  const std::int64_t qk_head = gated_delta_net::qk_head_of(s.heads, static_cast<std::uint32_t>(h));
  float q[16][kD];
  float k[16][kD];
  for (int i = 0; i < 16; ++i) {
    head_vector(s, false, c * 16 + i, qk_head, q[i]);
    head_vector(s, true, c * 16 + i, qk_head, k[i]);
    // Rounded before the dot products below, so that M and P are built from the same values
    // recur_head reads back from the workspace.
    for (int e = 0; e < kD; ++e) {
      q[i][e] = round_bf16(q[i][e]);
      k[i][e] = round_bf16(k[i][e]);
    }
  }
  // The value heads of one group share a query/key head, so only the first of them writes its
  // rows. With group 4, heads 0 to 3 map to query/key head 0 and only head 0 stores it. The others
  // still need q and k for their own matrices.
  if (h % s.heads.group == 0) {
    // One chunk takes 4096 values: 16 tokens of 128 elements, once for queries and once for keys.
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
  // gamma is the running sum of log decays from the start of the chunk, so exp(gamma[i] -
  // gamma[j]) is the decay from token j to token i. With -0.1 per token, gamma[1] is -0.2,
  // gamma[3] is -0.4 and the factor between them is exp(-0.2).
  for (int i = 0; i < 16; ++i) {
    running += per_head(a.g, a, c * 16 + i, h);
    gamma[i] = running;
    beta[i] = per_head(a.beta, a, c * 16 + i, h);
  }
  // The chunk's dot products k_i.k_j and q_i.k_j, each summed in element
  // order, all sixteen j at once.
  float key_t[kD][16];
  for (int j = 0; j < 16; ++j) {
    for (int e = 0; e < kD; ++e) key_t[e][j] = k[j][e];
  }
  float kk[16][16] = {};
  float qk[16][16] = {};
  for (int i = 0; i < 16; ++i) {
    for (int e = 0; e < kD; ++e) {
      for (int j = 0; j < 16; ++j) {
        kk[i][j] += k[i][e] * key_t[e][j];
        qk[i][j] += q[i][e] * key_t[e][j];
      }
    }
  }
  // X = (I + A)^-1 by forward substitution, A strictly lower.
  float x[16][16] = {};
  // Row i uses only rows j < i, which are already final, so i must ascend. For i = 2 the first
  // column becomes -a20 + a21 * a10, as x[1][0] is -a10.
  for (int i = 0; i < 16; ++i) {
    x[i][i] = 1.0f;
    for (int j = 0; j < i; ++j) {
      // A[i][j] is how much the update of the earlier token j changes what token i reads from the
      // state through its key. Padded rows have beta 0 and so stay identity rows.
      const float aij = beta[i] * std::exp(gamma[i] - gamma[j]) * kk[i][j];
      for (int m = 0; m < 16; ++m) x[i][m] -= aij * x[j][m];
    }
  }
  // Blocks are ordered by value head, then chunk. With 3 chunks, head 2 and chunk 1 use block 7.
  auto* control = reinterpret_cast<float*>(ws.control) + (h * chunks + c) * layout::kControlFloats;
  std::fill(control, control + layout::kControlFloats, 0.0f);
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      // Beta scales the columns, so M times the residuals W gives the updates U directly, with the
      // dependence between tokens already solved.
      control[layout::kMOffset + layout::matrix_element(i, j)] = x[i][j] * beta[j];
      // The diagonal is included because a token's output is read after its own update. Entries
      // above it are zero, since later tokens must not affect earlier outputs.
      control[layout::kPOffset + layout::matrix_element(i, j)] =
          i >= j ? std::exp(gamma[i] - gamma[j]) * qk[i][j] : 0.0f;
    }
    control[layout::kDecayOffset + i] = std::exp(gamma[i]);
    // Decay from token i to the end of the chunk, applied to its update when the state moves on.
    // For i = 15 it is 1.
    control[layout::kTailDecayOffset + i] = std::exp(gamma[15] - gamma[i]);
  }
}

// Every sum runs in the order the comments of the kernels state (keys e, rows
// j or i ascending, each product rounded, then added); the loops keep each
// output's own chain and run across outputs, with the TF32 and BF16 forms of
// the state and of the chunk's operands converted once per chunk.
void recur_head(const Sequence& s, const GdnChunkWorkspace& ws, std::int64_t chunks, std::int64_t h) {
  const Arguments& a = s.a;
  const std::int64_t qk_head = gated_delta_net::qk_head_of(s.heads, static_cast<std::uint32_t>(h));
  std::vector<float> state(kHeadState);
  // Works on a private copy and writes it back after the last chunk, so the state carries from
  // chunk to chunk without touching the output buffer in between.
  std::memcpy(state.data(), reinterpret_cast<const float*>(a.ssm_state_in) + h * kHeadState,
              kHeadState * sizeof(float));
  std::vector<float> w(16 * kD), u(16 * kD);
  // Transposed forms of the state S[v][e]: [e][v].
  std::vector<float> state_tf32(kHeadState), state_bf16(kHeadState);
  std::vector<float> w_tf32(16 * kD), u_tf32(16 * kD);
  float qf[16][kD], kf[16][kD], kf_tf32[16][kD];
  float m_tf32[16][16], p_tf32[16][16];
  for (std::int64_t c = 0; c < chunks; ++c) {
    const auto* chunk = reinterpret_cast<const std::uint16_t*>(ws.qk) + (qk_head * chunks + c) * 4096;
    const auto* control =
        reinterpret_cast<const float*>(ws.control) + (h * chunks + c) * layout::kControlFloats;
    for (int i = 0; i < 16; ++i) {
      for (int e = 0; e < kD; ++e) {
        qf[i][e] = drelix::bf16_to_float(chunk[layout::qk_element(false, i, e)]);
        kf[i][e] = drelix::bf16_to_float(chunk[layout::qk_element(true, i, e)]);
        kf_tf32[i][e] = tf32(kf[i][e]);
      }
      for (int j = 0; j < 16; ++j) {
        m_tf32[i][j] = tf32(control[layout::kMOffset + layout::matrix_element(i, j)]);
        p_tf32[i][j] = tf32(control[layout::kPOffset + layout::matrix_element(i, j)]);
      }
    }
    // Both rounded forms are taken from the state at the start of the chunk. They stay fixed while
    // all 16 tokens are processed, and the effect of earlier tokens in the chunk comes through M
    // and P instead. The transposed layout lets the inner loops run over v in contiguous memory.
    for (int v = 0; v < kD; ++v) {
      for (int e = 0; e < kD; ++e) {
        state_tf32[e * kD + v] = tf32(state[v * kD + e]);
        state_bf16[e * kD + v] = round_bf16(state[v * kD + e]);
      }
    }
    const std::int64_t t0 = c * 16;
    // Residual W: each value minus what the decayed starting state predicts for its key. For a
    // padded token both the value and the key are zero, so its residual is zero too.
    for (int i = 0; i < 16; ++i) {
      const float decay = control[layout::kDecayOffset + i];
      float ks[kD] = {};
      for (int e = 0; e < kD; ++e) {
        const float key = kf_tf32[i][e];
        const float* column = state_tf32.data() + e * kD;
        for (int v = 0; v < kD; ++v) ks[v] += key * column[v];
      }
      const auto* values = reinterpret_cast<const std::uint16_t*>(a.v);
      for (int v = 0; v < kD; ++v) {
        const float value =
            t0 + i < a.T ? drelix::bf16_to_float(values[((t0 + i) * a.value_heads + h) * kD + v]) : 0.0f;
        w[i * kD + v] = value - decay * ks[v];
        w_tf32[i * kD + v] = tf32(w[i * kD + v]);
      }
    }
    // U = M * W, giving all 16 updates at once. The unrounded u is kept for the state update,
    // while the TF32 form feeds the output product.
    for (int i = 0; i < 16; ++i) {
      float sum[kD] = {};
      for (int j = 0; j < 16; ++j) {
        const float m = m_tf32[i][j];
        const float* row = w_tf32.data() + j * kD;
        for (int v = 0; v < kD; ++v) sum[v] += m * row[v];
      }
      for (int v = 0; v < kD; ++v) {
        u[i * kD + v] = sum[v];
        u_tf32[i * kD + v] = tf32(sum[v]);
      }
    }
    // Stops at T, so a partly filled last chunk writes no output for padding. With T = 20, chunk 1
    // writes only its first 4 tokens.
    for (int i = 0; i < 16 && t0 + i < a.T; ++i) {
      const float decay = control[layout::kDecayOffset + i];
      float qs[kD] = {};
      for (int e = 0; e < kD; ++e) {
        const float query = qf[i][e];
        const float* column = state_bf16.data() + e * kD;
        for (int v = 0; v < kD; ++v) qs[v] += query * column[v];
      }
      float pu[kD] = {};
      for (int j = 0; j < 16; ++j) {
        const float pij = p_tf32[i][j];
        const float* row = u_tf32.data() + j * kD;
        for (int v = 0; v < kD; ++v) pu[v] += pij * row[v];
      }
      auto* out = reinterpret_cast<std::uint16_t*>(a.out) + ((t0 + i) * a.value_heads + h) * kD;
      // Output is the decayed starting state applied to the query, plus the updates of tokens up
      // to i weighted by P. Scale is applied before the single rounding to BF16.
      for (int v = 0; v < kD; ++v) out[v] = drelix::float_to_bf16(a.scale * (decay * qs[v] + pu[v]));
    }
    // Decay over the whole chunk. In a padded chunk it equals the decay at the last real token,
    // because padding adds 0 to gamma.
    const float tail = control[layout::kDecayOffset + 15];
    for (int v = 0; v < kD; ++v) {
      float scaled[16];
      for (int i = 0; i < 16; ++i) {
        // Each update is decayed to the end of the chunk and rounded to BF16 before it multiplies
        // the key row.
        scaled[i] = round_bf16(control[layout::kTailDecayOffset + i] * u[i * kD + v]);
      }
      float sum[kD] = {};
      for (int i = 0; i < 16; ++i) {
        for (int e = 0; e < kD; ++e) sum[e] += scaled[i] * kf[i][e];
      }
      float* row = state.data() + v * kD;
      // Uses the FP32 state, not its TF32 or BF16 copies, so the rounding of those operands does
      // not build up in the carried state directly.
      for (int e = 0; e < kD; ++e) row[e] = tail * row[e] + sum[e];
    }
  }
  std::memcpy(reinterpret_cast<float*>(a.ssm_state) + h * kHeadState, state.data(),
              kHeadState * sizeof(float));
}

}  // namespace

// Token by token route. It takes no workspace and handles each value head on its own, carrying
// that head's state through all T tokens in order.
void run_gated_delta_net_direct(const GdnPlan& plan, const Arguments& arguments, bool normalize_qk,
                                cudaStream_t stream) {
  const Sequence s{arguments, normalize_qk, plan.heads};
  // Captures by value because the work is enqueued on the stream and may run after this function
  // has returned. The buffers behind the addresses must stay valid until then.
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
        // Updates the state first and then forms the output from it, so token t sees its own key
        // and value.
        recurrence_step(state.data(), q, k, v, per_head(a.g, a, t, h), per_head(a.beta, a, t, h), a.scale,
                        reinterpret_cast<std::uint16_t*>(a.out) + (t * a.value_heads + h) * kD);
      }
      std::memcpy(reinterpret_cast<float*>(a.ssm_state) + h * kHeadState, state.data(),
                  kHeadState * sizeof(float));
    }
  }));
}

// Two launches on one stream, in this order, because the recurrence reads the query/key rows and
// control blocks that the prepare step writes to the workspace.
void run_gated_delta_net_chunked(const GdnPlan& plan, const Arguments& arguments, bool normalize_qk,
                                 const GdnChunkWorkspace& workspace, cudaStream_t stream) {
  const Sequence s{arguments, normalize_qk, plan.heads};
  const std::int64_t chunks = plan.chunks;
  CUDA_CHECK(host::launch_reference(plan.prepare, stream, [s, workspace, chunks] {
    for (std::int64_t h = 0; h < s.a.value_heads; ++h) {
      for (std::int64_t c = 0; c < chunks; ++c) prepare_chunk(s, workspace, chunks, c, h);
    }
  }));
  // Heads are independent of each other, but the chunks within a head are not: each starts from
  // the state the previous one left.
  CUDA_CHECK(host::launch_reference(plan.recurrence, stream, [s, workspace, chunks] {
    for (std::int64_t h = 0; h < s.a.value_heads; ++h) recur_head(s, workspace, chunks, h);
  }));
}

// Advances each row by a single token, with its state read from a source slot and written to a
// destination slot.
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
    // Counted in floats, as it offsets float pointers. It must cover at least value_heads *
    // kHeadState elements, which the loop below updates in the copy; elements beyond that are
    // carried over unchanged.
    const std::int64_t stride = static_cast<std::int64_t>(a.slot_stride);
    // Every row reads its source before any row writes, as on the device
    // where distinct destinations never feed another row.
    std::vector<std::vector<float>> states(static_cast<std::size_t>(rows));
    for (std::int32_t b = 0; b < rows; ++b) {
      // Both slot numbers are checked before the row's source state is read.
      host::check_device_index("gated_delta_net", "source state slot", sources[b], slots);
      host::check_device_index("gated_delta_net", "destination state slot", destinations[b], slots);
      const auto* in = reinterpret_cast<const float*>(a.states_in) + sources[b] * stride;
      states[b].assign(in, in + stride);
    }
    float q[kD], k[kD], v[kD];
    for (std::int64_t b = 0; b < rows; ++b) {
      for (std::int64_t h = 0; h < a.value_heads; ++h) {
        const std::int64_t qk_head = gated_delta_net::qk_head_of(heads, static_cast<std::uint32_t>(h));
        // Loaded afresh for each value head, even where heads share a query/key head, because
        // normalize changes the local copy in place.
        load_bf16(reinterpret_cast<const std::uint16_t*>(a.q) + (b * a.qk_heads + qk_head) * kD, q);
        load_bf16(reinterpret_cast<const std::uint16_t*>(a.k) + (b * a.qk_heads + qk_head) * kD, k);
        if (normalize_qk) {
          normalize(q);
          normalize(k);
        }
        load_bf16(reinterpret_cast<const std::uint16_t*>(a.v) + (b * a.value_heads + h) * kD, v);
        // Index shared by the gate, beta, value and output planes. With 8 value heads, row 2 and
        // head 3 give 19, and the output starts at element 19 * 128 = 2432.
        const std::int64_t gh = b * a.value_heads + h;
        recurrence_step(states[b].data() + h * kHeadState, q, k, v, reinterpret_cast<const float*>(a.g)[gh],
                        reinterpret_cast<const float*>(a.beta)[gh], a.scale,
                        reinterpret_cast<std::uint16_t*>(a.out) + gh * kD);
      }
    }
    // Written only after all rows are computed, in ascending order, so if two rows named the same
    // destination the later one would remain.
    for (std::int32_t b = 0; b < rows; ++b) {
      std::memcpy(reinterpret_cast<float*>(a.states_out) + destinations[b] * stride, states[b].data(),
                  stride * sizeof(float));
    }
  }));
}

}  // namespace ops::detail
