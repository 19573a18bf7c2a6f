/*
 * Chooses a kernel schedule code for a Q5 linear_add from K and the token count T, then launches
 * it. Execution derives the problem from the tensors, plans it afresh and refuses a caller's plan
 * that differs, so a plan is usable just for the shape it was made for. Codes up to 11 lead to one
 * launch. Code 12 launches a prefix and then sends the remaining tokens back through planning and
 * execution.
 */
#include "ops/linear_add/q5/q5_linear_add_plan.h"

#include <stdexcept>

#include "ops/linear_add/q5/q5_linear_add_instances.h"

namespace ops::detail {
namespace {

constexpr std::int32_t kOpen = 2147483647;

// Rows must stay contiguous from 1 to kOpen, or an admitted T would reach the planner's
// logic_error. The two tables differ just for T 49 to 96.
constexpr Q5LinearAddRouteRow kK6144[] = {
    {1, 4, 0},   {5, 8, 1},    {9, 16, 2},    {17, 24, 3},    {25, 32, 4},    {33, 48, 5},      {49, 64, 4},
    {65, 96, 9}, {97, 128, 7}, {129, 160, 8}, {161, 256, 10}, {257, 512, 11}, {513, kOpen, 12},
};
constexpr Q5LinearAddRouteRow kK17408[] = {
    {1, 4, 0},   {5, 8, 1},    {9, 16, 2},    {17, 24, 3},    {25, 32, 4},    {33, 48, 5},      {49, 64, 6},
    {65, 96, 6}, {97, 128, 7}, {129, 160, 8}, {161, 256, 10}, {257, 512, 11}, {513, kOpen, 12},
};

constexpr int kSplitCode = 12;
constexpr std::int32_t kPrefixTokens = 512;
// This bound keeps the recursion one level deep: both tables give a tail of 1 to 192 tokens a code
// of at most 10, never 12.
constexpr std::int32_t kLongestTail = 192;

}  // namespace

bool q5_linear_add_listed(std::int32_t n, std::int32_t k, std::int32_t padded_k) {
  return n == 5120 && padded_k == k && (k == 6144 || k == 17408);
}

std::span<const Q5LinearAddRouteRow> q5_linear_add_routes(std::int32_t k) {
  if (k == 6144) return kK6144;
  return kK17408;
}

Q5LinearAddPlan q5_linear_add_plan(const Q5LinearAddProblem& p) {
  if (!q5_linear_add_listed(p.n, p.k, p.padded_k) || p.t < 1) {
    throw std::invalid_argument("q5 linear_add: exact problem or column count is not admitted");
  }
  for (const Q5LinearAddRouteRow& row : q5_linear_add_routes(p.k)) {
    if (row.first_t <= p.t && p.t <= row.last_t) return {row.code, 0};
  }
  throw std::logic_error("q5 linear_add: admitted problem has no covering route");
}

Q5LinearAddSplit q5_linear_add_split(std::int32_t t) {
  // Integer division rounds down to a multiple of 512: T 1100 gives prefix 1024 and tail 76, while
  // T 800 leaves 288, over the limit, so the result is {800, 0}.
  const std::int32_t prefix = t / kPrefixTokens * kPrefixTokens, tail = t - prefix;
  if (tail < 1 || tail > kLongestTail) return {t, 0};
  return {prefix, tail};
}

void q5_linear_add_split2(std::int32_t t, const Q5LinearAddCall& call) {
  if (t < 1 || t > 4) throw std::invalid_argument("q5 linear_add split2: T must be in [1,4]");
  const std::int32_t k = call.weight.k;
  if (k != 6144 && k != 17408) throw std::invalid_argument("q5 linear_add split2: unsupported exact K");
  launch_q5_linear_add_simt(t, k, call.x, call.weight, call.residual_out, call.stream);
}

void q5_linear_add_execute(const Q5LinearAddPlan& plan, const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& residual_out, drelix::DeviceArena* workspace,
                           cudaStream_t stream) {
  const std::int32_t t = x.ne[1];
  // N comes from the output rows, K from the rows of x and padded K from the weight. The
  // comparison covers workspace_bytes as well as the code.
  if (!(q5_linear_add_plan({residual_out.ne[0], x.ne[0], weight.padded_shape[1], t}) == plan)) {
    throw std::invalid_argument("q5 linear_add: plan does not match the exact problem");
  }
  if (plan.code < 0 || plan.code > kSplitCode) throw std::logic_error("q5 linear_add: unknown schedule");
  if (plan.code == 0) return q5_linear_add_split2(t, {x, weight, residual_out, stream});
  if (plan.code <= 8) return launch_q5_linear_add_sliced_k(plan.code, x, weight, residual_out, stream);
  if (plan.code <= 11) return launch_q5_linear_add_mma(plan.code, x, weight, residual_out, stream);
  const auto [prefix, tail] = q5_linear_add_split(t);
  if (tail == 0) return launch_q5_linear_add_mma(11, x, weight, residual_out, stream);
  launch_q5_linear_add_mma(11, x.slice(1, 0, prefix), weight, residual_out.slice(1, 0, prefix), stream);
  const drelix::Tensor x_tail = x.slice(1, prefix, tail);
  const drelix::Tensor r_tail = residual_out.slice(1, prefix, tail);
  // For T 600 the tail is 88 tokens, which K 6144 runs with code 9 and K 17408 with code 6.
  q5_linear_add_execute(q5_linear_add_plan({residual_out.ne[0], x.ne[0], weight.padded_shape[1], tail}),
                        x_tail, weight, r_tail, workspace, stream);
}

}  // namespace ops::detail
