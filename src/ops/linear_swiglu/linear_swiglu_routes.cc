// The Q8 and Q4 routes of ops::linear_swiglu: the listed problems and the Q4
// token bands as constant tables. The listed Q4 problem runs its units
// (q4/q4_linear_swiglu_units.h); structurally admitted ones (host backend)
// launch the pending unit, the scratch schedule carving its BF16 projection
// from the caller's arena as the listed problem does.
#include "ops/linear_swiglu/linear_swiglu_routes.h"

#include <algorithm>
#include <stdexcept>

#include "core/shape_admission.h"
#include "core/workspace_layout.h"
#include "ops/linear_swiglu/linear_swiglu_unit_pending.h"
#include "ops/linear_swiglu/q4/q4_linear_swiglu_units.h"

namespace ops::detail {
namespace {

// Here n counts weight rows, gate and up together, so it is twice the number of outputs: 34816
// rows give 17408 outputs and 12288 give 6144.
struct SwiGluProblem {
  int n = 0;
  int k = 0;
};

constexpr SwiGluProblem kProfileA{34816, 5120};
constexpr SwiGluProblem kProfileB{12288, 2048};

// The bands are ascending and leave no gap from 1 to the largest int, which the planner relies on.
// Codes do not grow with T: scratch code 2 returns in four separate bands, so an interval's need
// cannot be read off its upper end.
constexpr Q4LinearSwiGluRouteRow kQ4Routes[] = {
    {1, 1, 0},     {2, 32, 1},    {33, 128, 2},  {129, 168, 4}, {169, 224, 2},
    {225, 256, 3}, {257, 384, 2}, {385, 512, 3}, {513, 640, 2}, {641, 2147483647, 3},
};

// A problem of n weight rows (gate then up), n / 2 outputs, k = padded k.
bool structural(int n, int output_rows, int k, int padded_k) {
  // Padded and logical k must match, so padding columns are refused here too.
  return drelix::admits_kernel_shape(false) && n > 0 && k > 0 && padded_k == k &&
         2 * static_cast<std::int64_t>(output_rows) == n;
}

bool is(const SwiGluProblem& p, int n, int output_rows, int k, int padded_k) {
  return n == p.n && 2 * output_rows == p.n && k == p.k && padded_k == p.k;
}

}  // namespace

bool linear_swiglu_profile_a(int n, int k) { return n == kProfileA.n && k == kProfileA.k; }
bool linear_swiglu_profile_b(int n, int k) { return n == kProfileB.n && k == kProfileB.k; }

void q8_linear_swiglu_check(int n, int output_rows, int k, int padded_k, int t) {
  const bool listed =
      is(kProfileA, n, output_rows, k, padded_k) || is(kProfileB, n, output_rows, k, padded_k);
  if (t < 1 || !(listed || structural(n, output_rows, k, padded_k))) {
    throw std::invalid_argument("Q8 LinearSwiGLU: exact problem or column count is not admitted");
  }
}

std::span<const Q4LinearSwiGluRouteRow> q4_linear_swiglu_routes() { return kQ4Routes; }

Q4LinearSwiGluPlan q4_linear_swiglu_plan(int n, int output_rows, int k, int padded_k, int t) {
  // Profile B is not accepted by name; such a problem passes only through structural admission.
  if (t < 1 || !(is(kProfileA, n, output_rows, k, padded_k) || structural(n, output_rows, k, padded_k))) {
    throw std::invalid_argument("q4 linear_swiglu: exact problem or column count is not admitted");
  }
  for (const Q4LinearSwiGluRouteRow& row : kQ4Routes) {
    if (t < row.first_t || t > row.last_t) continue;
    Q4LinearSwiGluPlan plan;
    plan.code = row.code;
    if (row.code == 2) {
      drelix::WorkspaceLayout layout;
      // Type, extents and alignment must stay equal to the scratch allocation in the route below,
      // or the planned size no longer fits the call. For 34816 rows and T = 128 the tensor alone
      // is 8912896 bytes.
      layout.add_tensor(drelix::DType::BF16, {n, t}, 256);
      plan.workspace_bytes = layout.total_bytes(1);
    }
    return plan;
  }
  // Reached only if an edit to the table opens a gap, since T is at least 1 here.
  throw std::logic_error("q4 linear_swiglu: admitted problem has no covering route");
}

std::uint64_t q4_linear_swiglu_workspace(int n, int output_rows, int k, int padded_k, int lo, int hi) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("q4 linear_swiglu: invalid column interval");
  // Called for their exceptions; the plans are discarded.
  q4_linear_swiglu_plan(n, output_rows, k, padded_k, lo);
  q4_linear_swiglu_plan(n, output_rows, k, padded_k, hi);
  std::uint64_t bytes = 0;
  for (const Q4LinearSwiGluRouteRow& row : kQ4Routes) {
    // Takes the largest T of each band that meets the interval. For [130, 250] the bands are sized
    // at 168, 224 and 250; only 224 has code 2, so planning hi alone would return 0.
    if (row.last_t < lo || row.first_t > hi) continue;
    bytes = std::max(
        bytes, q4_linear_swiglu_plan(n, output_rows, k, padded_k, std::min(hi, row.last_t)).workspace_bytes);
  }
  return bytes;
}

void q4_linear_swiglu(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                      drelix::DeviceArena* workspace, cudaStream_t stream) {
  const int t = x.ne[1];
  const Q4LinearSwiGluPlan plan =
      q4_linear_swiglu_plan(weight.rows, out.ne[0], x.ne[0], weight.padded_shape[1], t);
  // The listed problem passes the arena on uncarved; the steps below serve structurally admitted
  // problems.
  if (is(kProfileA, weight.rows, out.ne[0], x.ne[0], weight.padded_shape[1])) {
    return q4_linear_swiglu_execute(plan, x, weight, out, workspace, stream);
  }
  if (plan.code != 2) {
    launch_linear_swiglu_unit_pending(x, weight, out, stream);
    return;
  }
  if (workspace == nullptr)
    throw std::invalid_argument("q4 linear_swiglu: scratch schedule requires caller workspace");
  // Taken before the carve and held across the launch, so the arena offset is restored on return
  // and on a throw.
  const drelix::ArenaMark mark(workspace);
  const drelix::Tensor scratch = workspace->allocate_tensor(drelix::DType::BF16, {weight.rows, t}, 256);
  launch_linear_swiglu_scratch_unit_pending(x, weight, scratch, out, stream);
}

}  // namespace ops::detail
