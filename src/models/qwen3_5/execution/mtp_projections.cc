/*
 * Computes the MTP layer's query, gate, key and value from its normed input, for either a fused
 * weight or split weights. Each recipe is a template over a scratch type: on ArenaScratch it
 * enqueues the operations, and on LayoutScratch, through planned(), it yields the workspace size,
 * so a run and its sizing follow the same steps. Sizing passes empty output tensors and a null
 * stream, so a recipe may touch those only inside its run and operation callbacks. Key/value and
 * query/gate can be requested apart; with the fused weight both still compute all four outputs and
 * drop the unwanted two.
 */
#include "models/qwen3_5/execution/mtp_projections.h"

#include "models/qwen3_5/execution/projection_recipes.h"
#include "models/qwen3_5/execution/scratch.h"
#include "models/qwen3_5/program/program_config.h"
#include "ops/launcher/mtp_pack.h"
#include "ops/linear/linear.h"
#include "ops/linear_pair/linear_pair.h"

namespace drelix::models::qwen3_5::execution {
namespace {

// Multiplies as a checked tensor extent, for example 8 heads of 128 give 1024. Several callers
// discard the result and want only the overflow refusal.
std::int32_t width(std::int32_t heads, std::int32_t head_dim) {
  return checked_tensor_product(static_cast<std::uint64_t>(heads), static_cast<std::uint64_t>(head_dim));
}

// ops::linear of one entry, with its workspace.
template <typename S>
void project(S& s, const Tensor& x, const NativeProjectionWeight& entry, const Tensor& out,
             cudaStream_t stream) {
  // The sizing callback and the launch share this weight and policy, so the reserved workspace
  // describes the operation that is launched.
  const Weight& w = entry.weight;
  const ops::ActivationPolicy policy = ops_policy(entry.policy);
  s.operation([&](std::int32_t lo,
                  std::int32_t hi) { return ops::linear_workspace(w.qtype, w.rows, w.k, policy, lo, hi); },
              [&](DeviceArena& arena) { ops::linear(x, w, out, policy, &arena, stream); });
}

// Writes all four outputs. It does not check the head products itself; callers do that first.
template <typename S>
void attention_input(S& s, const Tensor& x, const MtpAttentionWeights& weights, const AttentionGeometry& g,
                     const Tensor& query, const Tensor& gate, const Tensor& key, const Tensor& value,
                     cudaStream_t stream) {
  const std::int32_t t = x.ne[1];
  if (!weights.split) {
    detail::attention_input_projection(s, x, ProjectionNativeForm(weights.combined), query, gate, key, value,
                                       stream);
    return;
  }
  // Frees the combined tensor when the function leaves. The work is only enqueued by then, so
  // whatever reuses those bytes has to be ordered behind it on the same stream.
  const auto scope = s.scope();
  // Holds all four parts stacked by row. With head_dim 128, 8 query heads and 2 KV heads that is
  // 1024 + 256 + 1024 + 256 = 2560 rows.
  const Tensor combined = s.tensor(DType::BF16, {weights.combined.weight.rows, t});
  project(s, x, weights.combined, combined, stream);
  s.run([&] {
    // The arguments follow the row order query, key, gate, value, which differs from this
    // function's own parameter order. The views reshape [D x H, T] to [D, H, T] and stay inside
    // the callback because sizing passes empty tensors and a zero geometry.
    ops::mtp_split_attn_in(combined, query.view({g.head_dim, g.query_heads, t}),
                           key.view({g.head_dim, g.kv_heads, t}), gate.view({g.head_dim, g.query_heads, t}),
                           value.view({g.head_dim, g.kv_heads, t}), stream);
  });
}

// Split weights need one paired operation. The fused weight cannot produce key and value alone, so
// query and gate are computed into scratch and dropped.
template <typename S>
void key_value(S& s, const Tensor& x, const MtpAttentionWeights& weights, const AttentionGeometry& g,
               const Tensor& key, const Tensor& value, cudaStream_t stream) {
  // Both products are checked before the branch, so an oversized geometry is refused in either
  // form, even where the width goes unused.
  const std::int32_t query_width = width(g.query_heads, g.head_dim);
  width(g.kv_heads, g.head_dim);
  if (weights.split) {
    s.operation(
        [&](std::int32_t lo, std::int32_t hi) {
          return ops::linear_pair_workspace(weights.key.weight, weights.value.weight, lo, hi);
        },
        [&](DeviceArena&) {
          ops::linear_pair(x, weights.key.weight, weights.value.weight, key, value, stream);
        });
    return;
  }
  // Reached only with the fused weight, so attention_input takes its first branch and allocates no
  // combined tensor on top of these two.
  const auto scope = s.scope();
  const Tensor query = s.tensor(DType::BF16, {query_width, x.ne[1]});
  const Tensor gate = s.tensor(DType::BF16, {query_width, x.ne[1]});
  attention_input(s, x, weights, g, query, gate, key, value, stream);
}

// Mirror of key_value: split weights run two independent projections, while the fused weight puts
// the unwanted key and value into scratch of the KV width.
template <typename S>
void query_gate(S& s, const Tensor& x, const MtpAttentionWeights& weights, const AttentionGeometry& g,
                const Tensor& query, const Tensor& gate, cudaStream_t stream) {
  width(g.query_heads, g.head_dim);
  const std::int32_t kv_width = width(g.kv_heads, g.head_dim);
  if (weights.split) {
    project(s, x, weights.query, query, stream);
    project(s, x, weights.gate, gate, stream);
    return;
  }
  const auto scope = s.scope();
  const Tensor key = s.tensor(DType::BF16, {kv_width, x.ne[1]});
  const Tensor value = s.tensor(DType::BF16, {kv_width, x.ne[1]});
  attention_input(s, x, weights, g, query, gate, key, value, stream);
}

Tensor columns(std::int32_t t) {
  Tensor x;
  x.ne[1] = t;
  return x;
}

// Scratch tensors are sized at hi columns, while operations receive the whole interval and can
// report their largest need within it. For [1, 64] a scratch tensor has 64 columns.
template <typename Recipe>
std::uint64_t planned(std::int32_t lo, std::int32_t hi, Recipe&& recipe) {
  WorkspaceLayout layout;
  LayoutScratch scratch(layout, lo, hi);
  recipe(scratch, columns(hi));
  return layout.peak();
}

}  // namespace

MtpAttentionWeights mtp_attention_weights(const MtpWeights& mtp) {
  MtpAttentionWeights weights;
  weights.combined = mtp.attention_projection;
  if (mtp.separate_projections) {
    // The array position decides the role: 0 query, 1 key, 2 gate, 3 value. The combined weight is
    // filled in both forms because the split form still uses it when all four outputs are wanted.
    const auto& separate = *mtp.separate_projections;
    weights.query = separate[0];
    weights.key = separate[1];
    weights.gate = separate[2];
    weights.value = separate[3];
    weights.split = true;
  }
  return weights;
}

void mtp_project_attention_input(const Tensor& normed, const MtpAttentionWeights& weights,
                                 const AttentionGeometry& geometry, const Tensor& query, const Tensor& gate,
                                 const Tensor& key, const Tensor& value, DeviceArena& arena,
                                 cudaStream_t stream) {
  // Called for the overflow check alone, since attention_input has none; the other two entry
  // points get theirs inside the recipe.
  width(geometry.query_heads, geometry.head_dim);
  width(geometry.kv_heads, geometry.head_dim);
  ArenaScratch s(arena, normed.ne[1]);
  const ArenaMark mark = s.scope();
  attention_input(s, normed, weights, geometry, query, gate, key, value, stream);
}

void mtp_project_key_value(const Tensor& normed, const MtpAttentionWeights& weights,
                           const AttentionGeometry& geometry, const Tensor& key, const Tensor& value,
                           DeviceArena& arena, cudaStream_t stream) {
  ArenaScratch s(arena, normed.ne[1]);
  const ArenaMark mark = s.scope();
  key_value(s, normed, weights, geometry, key, value, stream);
}

void mtp_project_query_gate(const Tensor& normed, const MtpAttentionWeights& weights,
                            const AttentionGeometry& geometry, const Tensor& query, const Tensor& gate,
                            DeviceArena& arena, cudaStream_t stream) {
  ArenaScratch s(arena, normed.ne[1]);
  const ArenaMark mark = s.scope();
  query_gate(s, normed, weights, geometry, query, gate, stream);
}

// Needs no geometry: the recipe sizes its scratch from the weight's rows and reads the head counts
// only inside a callback.
std::uint64_t mtp_attention_input_workspace(const MtpAttentionWeights& weights, std::int32_t lo,
                                            std::int32_t hi) {
  return planned(lo, hi, [&](LayoutScratch& s, const Tensor& x) {
    const Tensor none;
    attention_input(s, x, weights, AttentionGeometry{}, none, none, none, none, nullptr);
  });
}

// Takes the real geometry because the fused path allocates query and gate scratch by head width.
// An overflowing product is therefore refused while sizing too.
std::uint64_t mtp_key_value_projection_workspace(const MtpAttentionWeights& weights,
                                                 const AttentionGeometry& geometry, std::int32_t lo,
                                                 std::int32_t hi) {
  return planned(lo, hi, [&](LayoutScratch& s, const Tensor& x) {
    key_value(s, x, weights, geometry, Tensor{}, Tensor{}, nullptr);
  });
}

std::uint64_t mtp_query_gate_projection_workspace(const MtpAttentionWeights& weights,
                                                  const AttentionGeometry& geometry, std::int32_t lo,
                                                  std::int32_t hi) {
  return planned(lo, hi, [&](LayoutScratch& s, const Tensor& x) {
    query_gate(s, x, weights, geometry, Tensor{}, Tensor{}, nullptr);
  });
}

}  // namespace drelix::models::qwen3_5::execution
