#pragma once
// Shape tables and per-format dispatchers of the linear layer. Every format
// keeps one constant table of the (N, K) shapes it admits; a row's route maps
// the token count T to one launch function. The BF16 and integer formats use
// `LinearShapeRoute`; FP8 and NVFP4 rows (`LowPrecisionLinearShape`) carry an
// A16 route, an optional low-precision route and the predicate choosing it.
// Pure lookups; no state.

#include <cstdint>
#include <string>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/linear.h"

namespace ops::detail {

using LinearLauncher = void (*)(const drelix::Tensor& x, const drelix::Weight& weight,
                                const drelix::Tensor& out, cudaStream_t stream);
using LinearRoute = LinearLauncher (*)(int t);

struct LinearShapeRoute {
  std::uint32_t n = 0;
  std::uint32_t k = 0;
  LinearRoute route = nullptr;
};

// Dispatchers: policy, T, shape lookup, route, launch. The policy has no
// effect on these formats beyond its validation.
void bf16_linear(const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
                 ActivationPolicy policy, cudaStream_t stream);
void q4_linear(const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
               ActivationPolicy policy, cudaStream_t stream);
void q5_linear(const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
               ActivationPolicy policy, cudaStream_t stream);
void q6_linear(const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
               ActivationPolicy policy, cudaStream_t stream);
void q8_linear(const drelix::Tensor& x, const drelix::Weight& w, const drelix::Tensor& out,
               ActivationPolicy policy, cudaStream_t stream);

// The same checks and lookup without a launch (workspace planning).
LinearLauncher find_bf16_linear_launcher(int n, int k, int t, ActivationPolicy policy);
LinearLauncher find_q4_linear_launcher(int n, int k, int t, ActivationPolicy policy);
LinearLauncher find_q5_linear_launcher(int n, int k, int t, ActivationPolicy policy);
LinearLauncher find_q6_linear_launcher(int n, int k, int t, ActivationPolicy policy);
LinearLauncher find_q8_linear_launcher(int n, int k, int t, ActivationPolicy policy);

}  // namespace ops::detail
