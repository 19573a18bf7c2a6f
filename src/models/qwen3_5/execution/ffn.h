// The feed-forward block of a text (or MTP) layer: residual += FFN(normed),
// dense SwiGLU or sparse mixture of experts, with its scratch carved from the
// caller's arena and its sizing twin from the same recipe (scratch.h).
//
// Scheduler thread only (sizing: any thread); enqueues on the given stream.
#pragma once

#include <cstdint>
#include <variant>

#include "core/arena.h"
#include "models/qwen3_5/execution/projection_recipes.h"
#include "models/qwen3_5/execution/scratch.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "ops/launcher/residual_add.h"
#include "ops/launcher/silu_and_mul.h"
#include "ops/linear/linear.h"
#include "ops/linear_add/linear_add.h"
#include "ops/linear_swiglu/linear_swiglu.h"
#include "ops/sparse_moe/sparse_moe.h"

namespace drelix::models::qwen3_5::execution {

using FfnWeights = std::variant<DenseFfnWeights, ops::SparseMoeWeights>;

// residual [hidden, T] += FFN(normed [hidden, T]). The next-layer window is
// handed to the mixture-of-experts operation unchanged ({0, 0}: none).
// `unfused` (the MTP layer) runs the dense block as plain projections.
void run_ffn(const Tensor& normed, const FfnWeights& ffn, const Tensor& residual,
             const ops::PrefetchWindow& next_window, DeviceArena& arena, cudaStream_t stream,
             bool unfused = false);

// Bytes run_ffn needs for every T in [lo, hi]; std::invalid_argument "FFN:
// invalid column interval" for lo < 1 or hi < lo.
std::uint64_t ffn_workspace(const FfnWeights& ffn, std::int32_t lo, std::int32_t hi, bool unfused = false);

namespace detail {

template <typename S>
void run_ffn(S& s, const Tensor& normed, const FfnWeights& ffn, const Tensor& residual,
             const ops::PrefetchWindow& next_window, cudaStream_t stream, bool unfused) {
  const std::int32_t t = normed.ne[1];
  if (const auto* moe = std::get_if<ops::SparseMoeWeights>(&ffn)) {
    const DeviceSpan block =
        s.block(ops::sparse_moe_workspace(moe->routed_gate_up.qtype, moe->routed_down.qtype, s.lo(), s.hi()));
    if constexpr (S::kLaunches) {
      DeviceArena borrowed(block);
      ops::sparse_moe(normed, *moe, 0, residual, next_window, borrowed, stream);
    }
    return;
  }
  const auto* dense = std::get_if<DenseFfnWeights>(&ffn);
  if (dense == nullptr) throw std::logic_error("FFN weights hold no variant");
  const Weight& gate_up = dense->gate_up.weight;
  const std::int32_t half = gate_up.rows / 2;
  const Tensor hidden = s.tensor(DType::BF16, {half, t});
  if (!unfused && swiglu_fuses(gate_up.qtype)) {
    const ops::ActivationPolicy policy = ops_policy(dense->gate_up.policy);
    s.operation(
        [&](std::int32_t lo, std::int32_t hi) {
          return ops::linear_swiglu_workspace(gate_up.qtype, gate_up.rows, gate_up.k, policy, lo, hi);
        },
        [&](DeviceArena& arena) { ops::linear_swiglu(normed, gate_up, hidden, policy, &arena, stream); });
  } else {
    const auto scope = s.scope();
    const Tensor both = s.tensor(DType::BF16, {gate_up.rows, t});
    linear(s, normed, dense->gate_up, both, stream);
    s.run([&] { ops::silu_mul(both.slice(0, 0, half), both.slice(0, half, half), hidden, stream); });
  }
  if (!unfused) {
    linear_add(s, hidden, dense->down, residual, stream);
    return;
  }
  const Tensor out = s.tensor(DType::BF16, {dense->down.weight.rows, t});
  linear(s, hidden, dense->down, out, stream);
  s.run([&] { ops::residual_add(out, residual, stream); });
}

}  // namespace detail
}  // namespace drelix::models::qwen3_5::execution
