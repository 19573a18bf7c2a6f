#pragma once
// The Q5 route of ops::linear_add: the token-band planner over the two
// listed problems (N 5120, K = padded K = 6144 or 17408; one route table per
// K, the first row holding T wins), and the execution that plans again from
// the operands and runs the schedule's unit. Code 12 runs the 64 x 128 MMA
// schedule on the largest 512-multiple prefix and plans the tail of 1 to 192
// tokens again (any other remainder runs that schedule on every token). Pure
// host code on the caller's thread; the units enqueue on the caller's
// stream. The route takes no workspace.

#include <cstdint>
#include <span>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops::detail {

struct Q5LinearAddProblem {
  std::int32_t n = 0;
  std::int32_t k = 0;
  std::int32_t padded_k = 0;
  std::int32_t t = 0;
};

struct Q5LinearAddPlan {
  std::int32_t code = 0;
  std::uint64_t workspace_bytes = 0;
  bool operator==(const Q5LinearAddPlan&) const = default;
};

struct Q5LinearAddRouteRow {
  std::int32_t first_t = 0;
  std::int32_t last_t = 0;
  std::int32_t code = 0;
};

// True for the two listed problems (any T).
bool q5_linear_add_listed(std::int32_t n, std::int32_t k, std::int32_t padded_k);

// The route table of K 6144, or of K 17408 for any other K.
std::span<const Q5LinearAddRouteRow> q5_linear_add_routes(std::int32_t k);

// Throws std::invalid_argument "q5 linear_add: exact problem or column count
// is not admitted" for an unlisted problem or T < 1.
Q5LinearAddPlan q5_linear_add_plan(const Q5LinearAddProblem& problem);

// Code 12's cut of T tokens: the prefix that runs the 64 x 128 MMA schedule
// and the tail planned again (0 when the prefix is every token).
struct Q5LinearAddSplit {
  std::int32_t prefix = 0;
  std::int32_t tail = 0;
};
Q5LinearAddSplit q5_linear_add_split(std::int32_t t);

// Plans again from the operands ("q5 linear_add: plan does not match the
// exact problem" when the plan differs), then runs the schedule's unit; a
// tail of code 12 fails after its prefix was enqueued.
void q5_linear_add_execute(const Q5LinearAddPlan& plan, const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& residual_out, drelix::DeviceArena* workspace,
                           cudaStream_t stream);

// The direct SIMT dispatcher of code 0: the instance of T (1-4) and the
// weight's K (6144 or 17408), else std::invalid_argument.
struct Q5LinearAddCall {
  const drelix::Tensor& x;
  const drelix::Weight& weight;
  const drelix::Tensor& residual_out;
  cudaStream_t stream;
};
void q5_linear_add_split2(std::int32_t t, const Q5LinearAddCall& call);

}  // namespace ops::detail
