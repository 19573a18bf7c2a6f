// Dispatchers of the BF16 and integer formats and their lookup twins: policy,
// T, the first table row matching (N, K), then the row's route for T.
#include <span>
#include <stdexcept>

#include "core/shape_admission.h"
#include "ops/linear/linear_route_table.h"
#include "ops/linear/linear_unit_pending.h"

namespace ops::detail {
namespace {

struct FormatMessages {
  const char* policy;
  const char* t_positive;
  const char* shape;
};

constexpr FormatMessages kBf16{"bf16 linear: unsupported policy", "bf16 linear: T must be positive",
                               "bf16 linear: unsupported shape"};
constexpr FormatMessages kQ4{"q4 linear: unsupported policy", "q4 linear: T must be positive",
                             "q4 linear: unsupported shape"};
constexpr FormatMessages kQ5{"q5 linear: unsupported policy", "q5 linear: T must be positive",
                             "q5 linear: unsupported shape"};
constexpr FormatMessages kQ6{"q6 linear: unsupported policy", "q6 linear: T must be positive",
                             "q6 linear: unsupported shape"};
constexpr FormatMessages kQ8{"q8 linear: unsupported policy", "q8 linear: T must be positive",
                             "q8 linear: unsupported shape"};

LinearLauncher find_launcher(std::span<const LinearShapeRoute> table, const FormatMessages& messages, int n,
                             int k, int t, ActivationPolicy policy) {
  if (static_cast<unsigned>(policy) > 2) throw std::invalid_argument(messages.policy);
  if (t < 1) throw std::invalid_argument(messages.t_positive);
  for (const LinearShapeRoute& row : table) {
    if (static_cast<std::int64_t>(row.n) == n && static_cast<std::int64_t>(row.k) == k) return row.route(t);
  }
  // A shape without a row runs only where the backend admits unlisted shapes.
  if (drelix::admits_kernel_shape(false)) return launch_linear_unit_pending;
  throw std::invalid_argument(messages.shape);
}

void dispatch(std::span<const LinearShapeRoute> table, const FormatMessages& messages,
              const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
              ActivationPolicy policy, cudaStream_t stream) {
  find_launcher(table, messages, w.rows, w.k, x.ne[1], policy)(x, w, out, stream);
}

}  // namespace

void bf16_linear(const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
                 ActivationPolicy policy, cudaStream_t stream) {
  dispatch(bf16_linear_shapes(), kBf16, x, w, out, policy, stream);
}
void q4_linear(const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
               ActivationPolicy policy, cudaStream_t stream) {
  dispatch(q4_linear_shapes(), kQ4, x, w, out, policy, stream);
}
void q5_linear(const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
               ActivationPolicy policy, cudaStream_t stream) {
  dispatch(q5_linear_shapes(), kQ5, x, w, out, policy, stream);
}
void q6_linear(const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
               ActivationPolicy policy, cudaStream_t stream) {
  dispatch(q6_linear_shapes(), kQ6, x, w, out, policy, stream);
}
void q8_linear(const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
               ActivationPolicy policy, cudaStream_t stream) {
  dispatch(q8_linear_shapes(), kQ8, x, w, out, policy, stream);
}

LinearLauncher find_bf16_linear_launcher(int n, int k, int t, ActivationPolicy policy) {
  return find_launcher(bf16_linear_shapes(), kBf16, n, k, t, policy);
}
LinearLauncher find_q4_linear_launcher(int n, int k, int t, ActivationPolicy policy) {
  return find_launcher(q4_linear_shapes(), kQ4, n, k, t, policy);
}
LinearLauncher find_q5_linear_launcher(int n, int k, int t, ActivationPolicy policy) {
  return find_launcher(q5_linear_shapes(), kQ5, n, k, t, policy);
}
LinearLauncher find_q6_linear_launcher(int n, int k, int t, ActivationPolicy policy) {
  return find_launcher(q6_linear_shapes(), kQ6, n, k, t, policy);
}
LinearLauncher find_q8_linear_launcher(int n, int k, int t, ActivationPolicy policy) {
  return find_launcher(q8_linear_shapes(), kQ8, n, k, t, policy);
}

}  // namespace ops::detail
