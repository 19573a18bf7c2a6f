// Planning and execution of the Q8 linear_add route: the three route tables
// of the listed shapes, the planner, the re-planning execute step and the
// token slices of the tiled schedules.
#include "ops/linear_add/q8/q8_linear_add_plan.h"

#include <stdexcept>

#include "ops/linear/common/template_operands.h"
#include "ops/linear_add/linear_add_routes.h"
#include "ops/linear_add/linear_add_unit_pending.h"
#include "ops/linear_add/q8/q8_linear_add_units.h"

namespace ops::detail {
namespace {

using S = Q8LinearAddSchedule;
// The largest int32, so the last row of a table has no upper limit on T.
constexpr std::int32_t kOpen = 2147483647;

// Capacity instances end at 64 tokens, which is why Grouped takes over at 65.
constexpr Q8LinearAddRouteRow kN5120[] = {{1, 64, S::Capacity}, {65, kOpen, S::Grouped}};

constexpr Q8LinearAddRouteRow kN2048K4096[] = {{1, 1, S::Simt},
                                               {2, 48, S::ExactSplitK},
                                               {49, 128, S::MediumSplitK},
                                               {129, 640, S::Mma32x128},
                                               {641, kOpen, S::Mma64x128}};

// Rows must cover every T from 1 without a gap, since the planner treats a miss as a logic error.
// The rows holding a single T from 192 upwards each name a token tile that divides T exactly: 192
// is 2 x 96, 400 is 5 x 80, 448 is 7 x 64 and 1920 is 15 x 128. Widening such a row to its
// neighbours would lose that exact fit.
constexpr Q8LinearAddRouteRow kN2048K6144[] = {
    {1, 1, S::Gemv},
    {2, 48, S::ExactSplitK},
    {49, 128, S::MediumSplitK},
    {129, 191, S::Mma32x128},
    {192, 192, S::Mma32x96},
    {193, 256, S::Mma32x128},
    {257, 384, S::Mma32x64},
    {385, 399, S::Mma32x96},
    {400, 400, S::Mma32x80},
    {401, 447, S::Mma32x96},
    {448, 448, S::Mma32x64},
    {449, 480, S::Mma32x96},
    {481, 640, S::Mma32x128},
    {641, 672, S::Mma48x96},
    {673, 704, S::Mma48x64},
    {705, 784, S::Mma48x112},
    {785, 896, S::Mma48x128},
    {897, 960, S::Mma64x96},
    {961, 1023, S::Mma64x112},
    {1024, 1024, S::Mma64x128},
    {1025, 1120, S::Mma64x112},
    {1121, 1280, S::Mma64x128},
    {1281, 1344, S::Mma128x64},
    {1345, 1408, S::Mma48x128},
    {1409, 1680, S::Mma128x80},
    {1681, 1791, S::Mma48x128},
    {1792, 1792, S::Mma64x128},
    {1793, 1919, S::Mma48x128},
    {1920, 1920, S::Mma64x128},
    {1921, 2016, S::Mma64x96},
    {2017, 2047, S::Mma64x112},
    {2048, 2048, S::Mma64x128},
    {2049, kOpen, S::Mma64x128},
};

// Token tiles of the MMA schedules, codes 6..18.
constexpr std::int64_t kMmaTokenTiles[] = {64, 80, 96, 128, 64, 96, 112, 128, 96, 112, 128, 64, 80};

// K is read from the row length of x and padded K from the weight, so the listed check, which
// wants them equal, also ties the two operands together.
Q8LinearAddProblem problem_of(const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& residual_out) {
  return {residual_out.ne[0], x.ne[0], weight.padded_shape[1], x.ne[1]};
}

}  // namespace

// An empty span is the signal for an unlisted shape, and q8_linear_add_listed depends on it. A new
// shape therefore needs a table here before the planner can admit it.
std::span<const Q8LinearAddRouteRow> q8_linear_add_routes(std::int32_t n, std::int32_t k) {
  if (n == 5120 && (k == 6144 || k == 17408)) return kN5120;
  if (n == 2048 && k == 4096) return kN2048K4096;
  if (n == 2048 && k == 6144) return kN2048K6144;
  return {};
}

// T plays no part here, so a listed shape with T 0 passes this test and is refused later by the
// planner.
bool q8_linear_add_listed(const Q8LinearAddProblem& p) {
  return p.padded_k == p.k && !q8_linear_add_routes(p.n, p.k).empty();
}

Q8LinearAddSchedule q8_linear_add_plan(const Q8LinearAddProblem& p) {
  if (p.t < 1 || !q8_linear_add_listed(p))
    throw std::invalid_argument("q8 linear_add: exact problem or column count is not admitted");
  // The lookup result is tested before it is dereferenced; a miss here means a gap in a route
  // table, not bad input, hence the different exception type.
  if (const auto schedule = find_token_route(q8_linear_add_routes(p.n, p.k), p.t)) return *schedule;
  throw std::logic_error("q8 linear_add: admitted problem has no covering route");
}

// The tile array is indexed by distance from Mma32x64, so its order must follow the enum:
// Mma48x112 is code 12, index 6, and yields 112. Adding or moving an MMA code means changing the
// array and both range ends together.
std::int64_t q8_linear_add_slice_tokens(Q8LinearAddSchedule schedule) {
  const auto code = static_cast<std::int32_t>(schedule);
  if (schedule == S::Simt) return 4;
  if (code >= static_cast<std::int32_t>(S::Mma32x64) && code <= static_cast<std::int32_t>(S::Mma128x80))
    return kMmaTokenTiles[code - static_cast<std::int32_t>(S::Mma32x64)];
  return 0;
}

void q8_linear_add_execute(Q8LinearAddSchedule plan, const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& residual_out, cudaStream_t stream) {
  // Planning again also repeats the admission checks, so an unlisted shape or T below 1 throws the
  // planner's own message before the plans are compared.
  if (q8_linear_add_plan(problem_of(x, weight, residual_out)) != plan)
    throw std::invalid_argument("q8 linear_add: plan does not match the exact problem");
  switch (plan) {
    case S::Gemv:
      return q8_linear_add_gemv(x, weight, residual_out, stream);
    case S::ExactSplitK:
      return q8_linear_add_splitk_exact(x, weight, residual_out, stream);
    case S::Capacity:
      return q8_linear_add_capacity(x, weight, residual_out, stream);
    case S::Grouped:
      return q8_linear_add_grouped(x, weight, residual_out, stream);
    case S::MediumSplitK:
      return q8_linear_add_splitk_medium(x, weight, residual_out, stream);
    default:
      break;
  }
  // Just SIMT and the tiled MMA schedules get this far, as the five cases above return after one
  // launch over all tokens. With N 2048, K 6144 and T 300 the plan is Mma32x64 and the unit is 64
  // tokens.
  const std::int64_t unit = q8_linear_add_slice_tokens(plan);
  if (unit == 0) throw std::logic_error("q8 linear_add: exact-T schedule is not token-sliced");
  // The context holds references, not copies, so it must not outlive the operands of this call.
  const Q8LinearAddSliceContext context{x, residual_out, plan, weight, stream};
  for_each_token_slice(x.ne[1], unit, [&](std::int64_t first, std::int64_t count) {
    q8_linear_add_tiled_slice(context, first, count);
  });
}

// Slicing along dimension 1 selects tokens and leaves the rows whole. x and the output take the
// same range, so each slice adds into the residual columns that match its input.
void q8_linear_add_tiled_slice(const Q8LinearAddSliceContext& c, std::int64_t first, std::int64_t count) {
  const drelix::Tensor x = c.x.slice(1, static_cast<std::int32_t>(first), static_cast<std::int32_t>(count));
  const drelix::Tensor out =
      c.residual_out.slice(1, static_cast<std::int32_t>(first), static_cast<std::int32_t>(count));
  if (c.plan == S::Simt) return q8_linear_add_simt(x, c.weight, out, c.stream);
  // A zero slice size marks a schedule that is not sliced. The test is repeated because this
  // function can be called without going through q8_linear_add_execute.
  if (q8_linear_add_slice_tokens(c.plan) == 0)
    throw std::logic_error("q8 linear_add: unknown tiled schedule");
  q8_linear_add_mma(c.plan, x, c.weight, out, c.stream);
}

void q8_linear_add(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& residual_out,
                   cudaStream_t stream) {
  // A listed shape goes through planning twice, once here to obtain the plan and once inside
  // execute to confirm it. Unlisted shapes must branch off first, because the planner would throw
  // for them.
  const Q8LinearAddProblem problem = problem_of(x, weight, residual_out);
  if (!q8_linear_add_listed(problem)) {
    // Structurally admitted shapes (host backend) have no kernel unit.
    q8_linear_add_check(problem.n, problem.k, problem.padded_k, problem.t);
    return launch_linear_add_unit_pending(x, weight, residual_out, stream);
  }
  q8_linear_add_execute(q8_linear_add_plan(problem), x, weight, residual_out, stream);
}

}  // namespace ops::detail
