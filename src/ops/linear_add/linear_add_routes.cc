// The BF16, Q4, Q5 and Q8 routes of ops::linear_add: the admitted problems as
// constant tables, and the routes that return each problem's launch. BF16
// and Q4 run their units (bf16/, q4/); the Q5 and Q8 routes are the planners
// of q5/q5_linear_add_plan.cc and q8/q8_linear_add_plan.cc.
#include "ops/linear_add/linear_add_routes.h"

#include <array>
#include <span>
#include <stdexcept>
#include <utility>

#include "core/shape_admission.h"
#include "ops/linear_add/bf16/bf16_linear_add_units.h"
#include "ops/linear_add/linear_add_unit_pending.h"
#include "ops/linear_add/q4/q4_linear_add_instances.h"
#include "ops/linear_add/q5/q5_linear_add_plan.h"

namespace ops::detail {
namespace {

struct AddShape {
  int n = 0;
  int k = 0;
};

// Each entry is {N, K}: the rows of the residual, then the rows of x.
constexpr AddShape kBf16Shapes[] = {{5120, 6144}};
constexpr AddShape kQ4Shapes[] = {{5120, 6144}};
constexpr AddShape kQ5Shapes[] = {{5120, 6144}, {5120, 17408}};
constexpr AddShape kQ8Shapes[] = {{2048, 4096}, {2048, 6144}, {5120, 6144}, {5120, 17408}};

// Both numbers must match in the same row: {2048, 17408} is not a Q8 shape, although each number
// occurs in that table.
bool listed(std::span<const AddShape> table, int n, int k) {
  for (const AddShape& row : table) {
    if (row.n == n && row.k == k) return true;
  }
  return false;
}

// A listed shape, or (structural admission) any positive one.
bool admitted(std::span<const AddShape> table, int n, int k) {
  // The positive tests matter for shapes let in without a table row; the listed ones are positive
  // already.
  return drelix::admits_kernel_shape(listed(table, n, k)) && n > 0 && k > 0;
}

// Turns a compile-time instance index into a plain function of the LinearAddLauncher type, so that
// an instance can be chosen at run time through a table of pointers.
template <int I>
void q4_linear_add_launcher(const drelix::Tensor& x, const drelix::Weight& weight,
                            const drelix::Tensor& residual_out, cudaStream_t stream) {
  launch_q4_linear_add_instance(I, x, weight, residual_out, stream);
}

// Expands the sequence 0, 1, 2 and so on into one pointer per index, in order, so entry i launches
// instance i.
template <int... I>
constexpr std::array<LinearAddLauncher, sizeof...(I)> q4_launchers(std::integer_sequence<int, I...>) {
  return {&q4_linear_add_launcher<I>...};
}

constexpr auto kQ4Launchers = q4_launchers(std::make_integer_sequence<int, kQ4LinearAddInstances>{});

}  // namespace

bool bf16_linear_add_supported(int n, int k, int t) { return t >= 1 && admitted(kBf16Shapes, n, k); }

bool q5_linear_add_supported(int n, int k) { return admitted(kQ5Shapes, n, k); }

bool q8_linear_add_supported(int n, int k, int padded_k, int t) {
  return t >= 1 && padded_k == k && admitted(kQ8Shapes, n, k);
}

int bf16_linear_add_band(int n, int k, int t) {
  if (!bf16_linear_add_supported(n, k, t))
    throw std::invalid_argument("bf16 linear_add: unsupported exact problem");
  // The upper ends are inclusive: T 4 gives band 1, T 5 and T 64 give band 2, and T 65 gives band
  // 3.
  return t == 1 ? 0 : t <= 4 ? 1 : t <= 64 ? 2 : 3;
}

LinearAddLauncher q4_linear_add_route(int n, int k, int t) {
  if (t < 1 || !admitted(kQ4Shapes, n, k)) {
    throw std::invalid_argument("q4 linear_add: unsupported shape or token extent");
  }
  // Structurally admitted shapes (host backend) have no kernel unit.
  if (!listed(kQ4Shapes, n, k)) return launch_linear_add_unit_pending;
  // std::array does not check this index, so q4_linear_add_instance must return a value from 0 to
  // kQ4LinearAddInstances - 1 for every T of at least 1.
  return kQ4Launchers[static_cast<std::size_t>(q4_linear_add_instance(t))];
}

void q8_linear_add_check(int n, int k, int padded_k, int t) {
  if (!q8_linear_add_supported(n, k, padded_k, t)) {
    throw std::invalid_argument("q8 linear_add: exact problem or column count is not admitted");
  }
}

// For a listed shape both ends are planned and the plans dropped, so a T the planner refuses is
// reported here. Other shapes need padded K equal to K and structural admission. An interval may
// hold a single T, with lo equal to hi.
void q5_linear_add_check_interval(int n, int k, int padded_k, int lo, int hi) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("q5 linear_add: invalid column interval");
  if (q5_linear_add_listed(n, k, padded_k)) {
    q5_linear_add_plan({n, k, padded_k, lo});
    q5_linear_add_plan({n, k, padded_k, hi});
    return;
  }
  if (padded_k != k || !q5_linear_add_supported(n, k)) {
    throw std::invalid_argument("q5 linear_add: exact problem or column count is not admitted");
  }
}

void bf16_linear_add(const drelix::Tensor& x, const drelix::Weight& weight,
                     const drelix::Tensor& residual_out, cudaStream_t stream) {
  // Called for its exception only. The unit launched below is chosen by bf16_linear_add_unit from
  // T, not from this band.
  bf16_linear_add_band(weight.rows, weight.k, x.ne[1]);
  if (!listed(kBf16Shapes, weight.rows, weight.k)) {
    // Structurally admitted shapes (host backend) have no kernel unit.
    return launch_linear_add_unit_pending(x, weight, residual_out, stream);
  }
  launch_bf16_linear_add_unit(bf16_linear_add_unit(x.ne[1]), x, weight, residual_out, stream);
}

void q5_linear_add(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& residual_out,
                   drelix::DeviceArena* workspace, cudaStream_t stream) {
  // Checks the one-token-count interval [T, T], the same path that workspace planning takes.
  q5_linear_add_check_interval(weight.rows, weight.k, weight.padded_shape[1], x.ne[1], x.ne[1]);
  // The entry has matched residual_out.ne[0] to weight.rows and x.ne[0] to weight.k, so this names
  // the same problem as the check above.
  if (!q5_linear_add_listed(residual_out.ne[0], x.ne[0], weight.padded_shape[1])) {
    // Structurally admitted shapes (host backend) have no kernel unit.
    return launch_linear_add_unit_pending(x, weight, residual_out, stream);
  }
  // The check above keeps no plan, so the one to execute is made here from the actual T.
  const Q5LinearAddPlan plan =
      q5_linear_add_plan({residual_out.ne[0], x.ne[0], weight.padded_shape[1], x.ne[1]});
  q5_linear_add_execute(plan, x, weight, residual_out, workspace, stream);
}

}  // namespace ops::detail
