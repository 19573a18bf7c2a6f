/*
 * Runs a Q4 linear_swiglu plan by choosing kernels from the token count and launching them on the
 * caller's stream. Execution plans again from the operands, then dispatches on the plan code to
 * one unit, to a 128-token prefix plus a short tail, or to a projection through scratch. The tail
 * path reuses the GEMV and small-T entries on slices of x and out, so those entries also serve the
 * last tokens of long inputs.
 */
#include "ops/linear_swiglu/q4/q4_linear_swiglu_units.h"

#include <stdexcept>

#include "ops/launcher/silu_and_mul.h"
#include "ops/linear/linear.h"

namespace ops::detail {

int q4_linear_swiglu_small_t_instance(std::int32_t t) {
  // Both ends: a T below 2 would index below the table.
  if (t < 2 || t > 32) throw std::invalid_argument("Q4 LinearSwiGLU exact small-T requires T=2..32");
  // Each instance covers eight token counts: T = 8 gives 7 / 8 = 0, T = 9 gives 1 and T = 32 gives
  // 31 / 8 = 3, the last table entry.
  return (t - 1) / 8;
}

// Cuts off a tail only when it has 1 to 40 tokens and a full 128-token block precedes it. T = 296
// becomes {256, 40}, while T = 300 leaves 44 over and stays {300, 0}.
Q4LinearSwiGluSplit q4_linear_swiglu_split(std::int32_t t) {
  const std::int32_t tail = t % 128;
  if (t < 128 || tail < 1 || tail > 40) return {t, 0};
  return {t - tail, tail};
}

void q4_linear_swiglu_gemv(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                           cudaStream_t stream) {
  // Padded K must equal K as well, so a weight with padding columns is refused even when its
  // logical shape matches.
  if (weight.rows != kQ4SwiGluRows || weight.k != kQ4SwiGluK || weight.padded_shape[1] != kQ4SwiGluK) {
    throw std::invalid_argument("q4 linear_swiglu GEMV requires weight [34816,5120]");
  }
  launch_q4_linear_swiglu_gemv_pair(x, weight, out, stream);
}

void q4_linear_swiglu_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& out, cudaStream_t stream) {
  launch_q4_linear_swiglu_small_t(q4_linear_swiglu_small_t_instance(x.ne[1]), x, weight, out, stream);
}

void q4_linear_swiglu_mma(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                          cudaStream_t stream) {
  launch_q4_linear_swiglu_half_pair(128, x, weight, out, stream);
}

void q4_linear_swiglu_mma_tail(const drelix::Tensor& x, const drelix::Weight& weight,
                               const drelix::Tensor& out, cudaStream_t stream) {
  const auto [prefix, tail] = q4_linear_swiglu_split(x.ne[1]);
  if (tail == 0) return launch_q4_linear_swiglu_half_pair(128, x, weight, out, stream);
  // The third slice argument is a length, not an end. Prefix and tail write disjoint token ranges
  // of out.
  launch_q4_linear_swiglu_half_pair(128, x.slice(1, 0, prefix), weight, out.slice(1, 0, prefix), stream);
  const drelix::Tensor x_tail = x.slice(1, prefix, tail);
  const drelix::Tensor out_tail = out.slice(1, prefix, tail);
  if (tail == 1) return q4_linear_swiglu_gemv(x_tail, weight, out_tail, stream);
  // The cut is 24 although small T accepts up to 32, so tails of 25 to 40 tokens go to the
  // 40-token launch: T = 280 leaves 24 for small T, T = 281 leaves 25 for the pair.
  if (tail <= 24) return q4_linear_swiglu_small_t(x_tail, weight, out_tail, stream);
  launch_q4_linear_swiglu_half_pair(40, x_tail, weight, out_tail, stream);
}

void q4_linear_swiglu_execute(const Q4LinearSwiGluPlan& plan, const drelix::Tensor& x,
                              const drelix::Weight& weight, const drelix::Tensor& out,
                              drelix::DeviceArena* workspace, cudaStream_t stream) {
  const Q4LinearSwiGluPlan again =
      q4_linear_swiglu_plan(weight.rows, out.ne[0], x.ne[0], weight.padded_shape[1], x.ne[1]);
  // Both the code and the scratch size must agree, so a plan made for another shape or T is
  // refused before any launch.
  if (again.code != plan.code || again.workspace_bytes != plan.workspace_bytes) {
    throw std::invalid_argument("q4 linear_swiglu: plan does not match the exact problem");
  }
  switch (plan.code) {
    case 0:
      return q4_linear_swiglu_gemv(x, weight, out, stream);
    case 1:
      return q4_linear_swiglu_small_t(x, weight, out, stream);
    case 3:
      return q4_linear_swiglu_mma(x, weight, out, stream);
    case 4:
      return q4_linear_swiglu_mma_tail(x, weight, out, stream);
    // The only code that leaves the switch without returning; the other units take no workspace,
    // so a null one is accepted for them.
    case 2:
      break;
    default:
      throw std::logic_error("q4 linear_swiglu: unknown schedule");
  }
  if (workspace == nullptr) {
    throw std::invalid_argument("q4 linear_swiglu: scratch schedule requires caller workspace");
  }
  // Keeps the scratch reserved until silu_mul has been enqueued, then gives it back to the arena.
  const drelix::ArenaMark mark(workspace);
  const drelix::Tensor scratch = workspace->allocate_tensor(drelix::DType::BF16, {weight.rows, x.ne[1]}, 256);
  linear_a16(x, weight, scratch, stream);
  // The projection holds gate rows first and up rows second: with 34816 rows, gate is 0..17407 and
  // up starts at 17408.
  const std::int32_t half = weight.rows / 2;
  silu_mul(scratch.slice(0, 0, half), scratch.slice(0, half, half), out, stream);
}

}  // namespace ops::detail
