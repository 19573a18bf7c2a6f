// Routes of ops::attn_input_proj: the listed problems, the FP8 A8 and NVFP4
// A4 token thresholds with their scratch carving and sizing. The BF16, Q8,
// Q4/Q5, FP8 and NVFP4 routes of the listed parents run their units; every
// other route launches a pending unit.
#include "ops/attn_input_proj/attn_input_routes.h"

#include <stdexcept>

#include "core/shape_admission.h"
#include "core/workspace_layout.h"
#include "ops/attn_input_proj/attn_input_unit_pending.h"
#include "ops/attn_input_proj/bf16_attn_input_plan.h"
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"
#include "ops/attn_input_proj/nvfp4/nvfp4_projection_units.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_attn_input_plan.h"
#include "ops/linear/low_precision_weights.h"

namespace ops::detail {

void bf16_attn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight,
                          const AttnInputPlanes& planes, cudaStream_t stream) {
  // The planner names a unit for the parent and token count; when that unit is not built, the
  // pending launch takes the same operands.
  const Bf16AttnInputUnit unit = plan_bf16_attn_input(weight.rows, weight.k, x.ne[1]);
  if (!bf16_attn_input_unit_built(unit)) return launch_attn_input_unit_pending(x, weight, planes, stream);
  run_bf16_attn_input(unit, x, weight, planes, stream);
}

// Decides between A16 and A8 for both the launch and the workspace sizing, so the two agree on
// when scratch is needed. AllowA4 permits A8 as well, since FP8 has no A4 path here. T = 4 stays
// on A16 and T = 5 takes A8. T is checked first, so T = 0 throws even under A16Only.
bool fp8_attn_input_uses_a8(ActivationPolicy policy, int t) {
  if (t < 1) throw std::invalid_argument("fp8 attn_input_proj: T must be positive");
  if (policy == ActivationPolicy::A16Only) return false;
  if (policy != ActivationPolicy::AllowA8 && policy != ActivationPolicy::AllowA4) {
    throw std::invalid_argument("fp8 attn_input_proj: unsupported policy");
  }
  return t >= 5;
}

// Unlike the FP8 rule, AllowA8 does not leave A16 here: NVFP4 has only the A4 alternative, taken
// from T = 4 under AllowA4.
bool nvfp4_attn_input_uses_a4(ActivationPolicy policy, int t) {
  if (t < 1) throw std::invalid_argument("nvfp4 attn_input_proj: T must be positive");
  if (policy == ActivationPolicy::A16Only || policy == ActivationPolicy::AllowA8) return false;
  if (policy != ActivationPolicy::AllowA4)
    throw std::invalid_argument("nvfp4 attn_input_proj: unsupported policy");
  return t >= 4;
}

void fp8_attn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const AttnInputPlanes& planes,
                         ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream) {
  const int t = x.ne[1];
  const bool listed = weight.rows == 14336 && weight.k == 5120;
  // The A16 path never touches the arena, so a null workspace is accepted for short inputs or
  // under A16Only.
  if (!fp8_attn_input_uses_a8(policy, t)) {
    if (listed)
      return run_fp8_projection(fp8_attn_input_a16_kernel(t), x, weight, planes, nullptr, false, stream);
    launch_attn_input_unit_pending(x, weight, planes, stream);
    return;
  }
  if (workspace == nullptr) throw std::invalid_argument("fp8 A8 attn_input_proj requires caller workspace");
  // The mark gives the scratch back when the function returns, while the launched work may still
  // be running on the stream. Later users of the same arena must therefore be ordered after it.
  const drelix::ArenaMark mark(workspace);
  // K is checked before anything is allocated; 5120 passes as 160 * 32.
  if (weight.k < 1 || weight.k % 32 != 0) throw std::invalid_argument("fp8 A8 workspace: invalid K");
  Fp8A8Workspace activations;
  // The codes plane is sized with K bytes per token and the scales plane with 4, one float per
  // token.
  activations.codes = reinterpret_cast<std::uint8_t*>(
      workspace->allocate(fp8_a8_plane_bytes(t, static_cast<std::uint64_t>(weight.k)), 256).address);
  activations.scales = reinterpret_cast<float*>(workspace->allocate(fp8_a8_plane_bytes(t, 4), 256).address);
  if (listed)
    return run_fp8_projection(fp8_attn_input_a8_kernel(t), x, weight, planes, &activations, false, stream);
  launch_fp8_attn_input_a8_unit_pending(x, weight, planes, activations, stream);
}

void nvfp4_attn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight,
                           const AttnInputPlanes& planes, ActivationPolicy policy,
                           drelix::DeviceArena* workspace, cudaStream_t stream) {
  const int t = x.ne[1];
  const bool listed = weight.rows == 14336 && weight.k == 5120;
  // As for FP8, only the A4 path needs the arena. The flag passed to the planner has to agree with
  // the workspace argument: false with null here, true with the carved planes below.
  if (!nvfp4_attn_input_uses_a4(policy, t)) {
    if (listed) {
      return run_nvfp4_projection(plan_nvfp4_projection(Nvfp4Projection::AttentionInput, false, t), x, weight,
                                  planes, nullptr, false, stream);
    }
    launch_attn_input_unit_pending(x, weight, planes, stream);
    return;
  }
  if (workspace == nullptr) throw std::invalid_argument("nvfp4 A4 attn_input_proj requires caller workspace");
  // Must precede the allocation, so that the arena position it restores is the one at entry.
  const drelix::ArenaMark mark(workspace);
  const Nvfp4A4Workspace activations = allocate_nvfp4_a4_workspace(*workspace, t, weight.k);
  if (listed) {
    return run_nvfp4_projection(plan_nvfp4_projection(Nvfp4Projection::AttentionInput, true, t), x, weight,
                                planes, &activations, false, stream);
  }
  launch_nvfp4_attn_input_a4_unit_pending(x, weight, planes, activations, stream);
}

std::uint64_t fp8_attn_input_proj_workspace(ActivationPolicy policy, int lo, int hi, int k) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("fp8 attn_input_proj workspace: invalid token interval");
  fp8_attn_input_uses_a8(policy, lo);
  // The threshold only rises with T, so if hi stays on A16 the whole interval does: [1, 4] needs 0
  // bytes, while [1, 8] is sized for T = 8. K is checked after this return and does not matter
  // when no scratch is needed.
  if (!fp8_attn_input_uses_a8(policy, hi)) return 0;
  if (k < 1 || k % 32 != 0) throw std::invalid_argument("fp8 A8 workspace: invalid K");
  return fp8_a8_workspace_bytes(hi, k);
}

std::uint64_t nvfp4_attn_input_proj_workspace(ActivationPolicy policy, int lo, int hi, int k) {
  if (lo < 1 || hi < lo)
    throw std::invalid_argument("nvfp4 attn_input_proj workspace: invalid token interval");
  nvfp4_attn_input_uses_a4(policy, lo);
  // The same reasoning with the A4 threshold: [1, 3] needs nothing and [1, 4] is sized for T = 4.
  // K must then be a multiple of 64, which 5120 meets as 80 * 64.
  if (!nvfp4_attn_input_uses_a4(policy, hi)) return 0;
  if (k < 1 || k % 64 != 0) throw std::invalid_argument("nvfp4 A4 workspace: invalid K");
  return nvfp4_a4_workspace_bytes(hi, k);
}

void q4q5_attn_input_proj(const drelix::Tensor& x, const drelix::Weight& query_key_weight,
                          const drelix::Weight& gate_value_weight, const AttnInputPlanes& query_key,
                          const AttnInputPlanes& gate_value, cudaStream_t stream) {
  // Only the query/key parent and its planes describe the problem; the entry has already held the
  // gate/value side to the same extents.
  const Q4Q5AttnInputProblem problem{x.ne[0], query_key.planes[0].ne[0], query_key.planes[1].ne[0],
                                     query_key_weight.padded_shape[1], x.ne[1]};
  // The gate/value rows are not tested again, as the entry requires both parents to have the same
  // shape.
  const bool listed = query_key_weight.rows == 7168 && query_key_weight.k == 5120 && x.ne[0] == 5120;
  if (!listed) {
    // Structurally admitted parents outside the table: the reference.
    if (x.ne[1] < 1 || !drelix::admits_kernel_shape(false)) {
      throw std::invalid_argument("Q4/Q5 attention input: exact problem or column count is not admitted");
    }
    // Each parent gets its own launch with its own two planes, so the pair is handled as two
    // separate products of the same x.
    launch_attn_input_unit_pending(x, query_key_weight, query_key, stream);
    launch_attn_input_unit_pending(x, gate_value_weight, gate_value, stream);
    return;
  }
  const std::int32_t schedule = plan_q4q5_attn_input(problem);
  const Q4Q5AttnInputProblem rebuilt{x.ne[0], query_key.planes[0].ne[0], query_key.planes[1].ne[0],
                                     query_key_weight.padded_shape[1], x.ne[1]};
  if (plan_q4q5_attn_input(rebuilt) != schedule) {
    throw std::invalid_argument("Q4/Q5 attention input: plan does not match exact problem");
  }
  // The planes go in as query, gate, key, value: index 0 of both lists first, then index 1.
  // Swapping the lists would write one parent's rows into the other's outputs.
  run_q4q5_attn_input(schedule, x, query_key_weight, gate_value_weight, query_key.planes[0],
                      gate_value.planes[0], query_key.planes[1], gate_value.planes[1], stream);
}

void nvfp4_dflash2_attn_input(const drelix::Tensor& x, const drelix::Weight& weight,
                              const AttnInputPlanes& planes, cudaStream_t stream) {
  // An empty input enqueues nothing; the public entry refuses it earlier by throwing.
  if (x.ne[1] < 1) return;
  // The listed shape has its own unit, and other parents admitted by the entry go to the pending
  // launch. Neither takes a workspace or a policy.
  if (weight.rows == 6144 && weight.k == 5120) return run_nvfp4_dflash2_attn_input(x, weight, planes, stream);
  launch_attn_input_unit_pending(x, weight, planes, stream);
}

}  // namespace ops::detail
