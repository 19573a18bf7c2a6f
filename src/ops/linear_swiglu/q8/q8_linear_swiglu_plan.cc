// Planning and execution of the Q8 linear_swiglu route: the route tables of
// the two listed problems, the planner and the re-planning execute step.
#include "ops/linear_swiglu/q8/q8_linear_swiglu_plan.h"

#include <stdexcept>

#include "ops/linear_swiglu/linear_swiglu_routes.h"
#include "ops/linear_swiglu/linear_swiglu_unit_pending.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_units.h"

namespace ops::detail {
namespace {

using S = Q8LinearSwiGluSchedule;
// The largest int32, used as the last T of the final row so that a table has no upper limit.
constexpr std::int32_t kOpen = 2147483647;

// Each row is first T, last T and schedule, both ends inclusive. Rows must follow on without gaps
// from T = 1. The choice is not monotonic in T: 256 fills two 128-token tiles and has a row of its
// own, while 257 goes back to 64-token tiles.
constexpr Q8LinearSwiGluRouteRow kN12288K2048[] = {
    {1, 1, S::Decode},        {2, 48, S::ExactSplitK},    {49, 64, S::Mma32x64},    {65, 80, S::Mma32x80},
    {81, 96, S::Mma32x96},    {97, 128, S::Mma64x64},     {129, 192, S::Mma32x64},  {193, 240, S::Mma128x80},
    {241, 255, S::Mma32x128}, {256, 256, S::Mma64x128},   {257, 264, S::Mma64x64},  {265, 288, S::Mma64x96},
    {289, 320, S::Mma64x64},  {321, 384, S::Mma64x128},   {385, 448, S::Mma128x64}, {449, 512, S::Mma64x128},
    {513, 560, S::Mma128x80}, {561, kOpen, S::Mma64x128},
};

// This weight has no Decode row; T = 1 runs the small-T unit. T = 64 is split from 41..63 because
// it uses 64-row tiles instead of 32-row ones.
constexpr Q8LinearSwiGluRouteRow kN34816K5120[] = {
    {1, 40, S::DFlash2SmallT}, {41, 63, S::Mma32x64K128}, {64, 64, S::Mma64x64K128},
    {65, 80, S::Mma64x80K128}, {81, 96, S::Mma64x96K128}, {97, kOpen, S::Mma64x128Wide},
};

// K comes from x but padded K from the weight, so the equality test in q8_linear_swiglu_listed
// also rejects an activation whose length differs from the weight's padded width.
Q8LinearSwiGluProblem problem_of(const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& out) {
  return {weight.rows, out.ne[0], x.ne[0], weight.padded_shape[1], x.ne[1]};
}

}  // namespace

std::span<const Q8LinearSwiGluRouteRow> q8_linear_swiglu_routes(std::int32_t n, std::int32_t k) {
  if (n == 12288 && k == 2048) return kN12288K2048;
  if (n == 34816 && k == 5120) return kN34816K5120;
  return {};
}

bool q8_linear_swiglu_listed(const Q8LinearSwiGluProblem& p) {
  // Doubles in 64 bits so that a large output row count cannot overflow int32. The token count is
  // not looked at here.
  return p.padded_k == p.k && 2 * static_cast<std::int64_t>(p.output_rows) == p.n &&
         !q8_linear_swiglu_routes(p.n, p.k).empty();
}

Q8LinearSwiGluSchedule q8_linear_swiglu_plan(const Q8LinearSwiGluProblem& p) {
  if (p.tokens < 1 || !q8_linear_swiglu_listed(p))
    throw std::invalid_argument("Q8 LinearSwiGLU: exact problem or column count is not admitted");
  if (const auto schedule = find_token_route(q8_linear_swiglu_routes(p.n, p.k), p.tokens)) return *schedule;
  // An admitted problem has a table and T >= 1, so an empty lookup means the table has a gap at
  // this T.
  throw std::logic_error("Q8 LinearSwiGLU: admitted problem has no route");
}

void q8_linear_swiglu_execute(Q8LinearSwiGluSchedule plan, const drelix::Tensor& x,
                              const drelix::Weight& weight, const drelix::Tensor& out, cudaStream_t stream) {
  // Replanning also validates the operands: an unlisted shape or T < 1 throws inside the planner
  // before the comparison.
  if (q8_linear_swiglu_plan(problem_of(x, weight, out)) != plan)
    throw std::invalid_argument("Q8 LinearSwiGLU: plan does not match exact problem");
  switch (plan) {
    case S::Decode:
      return q8_linear_swiglu_decode(x, weight, out, stream);
    case S::ExactSplitK:
      return q8_linear_swiglu_splitk_exact(x, weight, out, stream);
    case S::DFlash2SmallT:
      return q8_dflash2_linear_swiglu_small_t(x, weight, out, stream);
    // Takes the tiled MMA schedules, codes 2..10 and 12..16; the unit maps the schedule to its
    // instance.
    default:
      return q8_linear_swiglu_mma(plan, x, weight, out, stream);
  }
}

// Entry for operands without a plan. Listed problems are planned here and once more inside
// execute, which compares the two results.
void q8_linear_swiglu(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                      cudaStream_t stream) {
  const Q8LinearSwiGluProblem problem = problem_of(x, weight, out);
  // The token count plays no part in this test, so a listed weight with T < 1 goes on to the
  // planner and throws there.
  if (!q8_linear_swiglu_listed(problem)) {
    // Structurally admitted problems (host backend) have no kernel unit.
    q8_linear_swiglu_check(problem.n, problem.output_rows, problem.k, problem.padded_k, problem.tokens);
    return launch_linear_swiglu_unit_pending(x, weight, out, stream);
  }
  q8_linear_swiglu_execute(q8_linear_swiglu_plan(problem), x, weight, out, stream);
}

}  // namespace ops::detail
