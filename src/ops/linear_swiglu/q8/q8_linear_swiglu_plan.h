#pragma once
// The Q8 route of ops::linear_swiglu: the token-band planner over the two
// listed problems (12288 x 2048 and 34816 x 5120, gate rows then up rows),
// and the execution that plans again from the operands and calls the unit
// of the schedule. Pure host code on the caller's thread; the units enqueue
// on the caller's stream. No workspace.

#include <cstdint>
#include <span>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/common/token_route.h"

namespace ops::detail {

struct Q8LinearSwiGluProblem {
  std::int32_t n = 0;
  std::int32_t output_rows = 0;
  std::int32_t k = 0;
  std::int32_t padded_k = 0;
  std::int32_t tokens = 0;
};

enum class Q8LinearSwiGluSchedule : std::int32_t {
  Decode = 0,
  ExactSplitK = 1,
  Mma32x64 = 2,
  Mma32x80 = 3,
  Mma32x96 = 4,
  Mma32x128 = 5,
  Mma64x64 = 6,
  Mma64x96 = 7,
  Mma64x128 = 8,
  Mma128x64 = 9,
  Mma128x80 = 10,
  DFlash2SmallT = 11,
  Mma32x64K128 = 12,
  Mma64x64K128 = 13,
  Mma64x80K128 = 14,
  Mma64x96K128 = 15,
  Mma64x128Wide = 16,
};

using Q8LinearSwiGluRouteRow = TokenRouteRow<Q8LinearSwiGluSchedule>;

// The route table of a listed weight (n rows, k); empty for any other.
std::span<const Q8LinearSwiGluRouteRow> q8_linear_swiglu_routes(std::int32_t n, std::int32_t k);

// True for the two listed problems with output rows n / 2 and padded K = K.
bool q8_linear_swiglu_listed(const Q8LinearSwiGluProblem& problem);

// Throws std::invalid_argument "Q8 LinearSwiGLU: exact problem or column
// count is not admitted" for an unlisted problem or T < 1.
Q8LinearSwiGluSchedule q8_linear_swiglu_plan(const Q8LinearSwiGluProblem& problem);

// Plans again from the operands ("Q8 LinearSwiGLU: plan does not match exact
// problem"), then runs the schedule's unit.
void q8_linear_swiglu_execute(Q8LinearSwiGluSchedule plan, const drelix::Tensor& x,
                              const drelix::Weight& weight, const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops::detail
