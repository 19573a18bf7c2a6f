#pragma once
// The Q8 route of ops::linear_add: the token-band planner over the listed
// problems (constant route tables, the first row holding T wins), the
// execution that plans again from the operands and dispatches to the unit of
// the schedule, and the token slicing of the tiled schedules. Pure host code
// on the caller's thread; the units enqueue on the caller's stream.

#include <cstdint>
#include <span>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/common/token_route.h"

namespace ops::detail {

struct Q8LinearAddProblem {
  std::int32_t n = 0;
  std::int32_t k = 0;
  std::int32_t padded_k = 0;
  std::int32_t t = 0;
};

enum class Q8LinearAddSchedule : std::int32_t {
  Gemv = 0,
  ExactSplitK = 1,
  Capacity = 2,
  Grouped = 3,
  MediumSplitK = 4,
  Simt = 5,
  Mma32x64 = 6,
  Mma32x80 = 7,
  Mma32x96 = 8,
  Mma32x128 = 9,
  Mma48x64 = 10,
  Mma48x96 = 11,
  Mma48x112 = 12,
  Mma48x128 = 13,
  Mma64x96 = 14,
  Mma64x112 = 15,
  Mma64x128 = 16,
  Mma128x64 = 17,
  Mma128x80 = 18,
};

using Q8LinearAddRouteRow = TokenRouteRow<Q8LinearAddSchedule>;

// The route table of a listed (n, k) (N 5120: one table for both K); empty
// for any other shape.
std::span<const Q8LinearAddRouteRow> q8_linear_add_routes(std::int32_t n, std::int32_t k);

// True for the four listed shapes with padded K equal to K (any T).
bool q8_linear_add_listed(const Q8LinearAddProblem& problem);

// Throws std::invalid_argument "q8 linear_add: exact problem or column count
// is not admitted" for an unlisted problem or T < 1.
Q8LinearAddSchedule q8_linear_add_plan(const Q8LinearAddProblem& problem);

// Tokens per launch block of a token-sliced schedule (SIMT and the tiled MMA
// schedules); 0 for the schedules whose units take any T of their range.
std::int64_t q8_linear_add_slice_tokens(Q8LinearAddSchedule schedule);

// Plans again from the operands ("q8 linear_add: plan does not match the
// exact problem" when the schedule differs), then runs the schedule's unit,
// once or per token slice.
void q8_linear_add_execute(Q8LinearAddSchedule plan, const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& residual_out, cudaStream_t stream);

struct Q8LinearAddSliceContext {
  const drelix::Tensor& x;
  const drelix::Tensor& residual_out;
  Q8LinearAddSchedule plan;
  const drelix::Weight& weight;
  cudaStream_t stream;
};

// One token slice of a sliced schedule: views of x and residual_out on
// tokens [first, first + count), run by the SIMT or the schedule's MMA unit.
void q8_linear_add_tiled_slice(const Q8LinearAddSliceContext& context, std::int64_t first,
                               std::int64_t count);

}  // namespace ops::detail
