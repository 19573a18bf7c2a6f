#pragma once
// Routes of ops::linear_add, one per weight format, and their planning twins.
// The entry has admitted the operands (types, extents, overlap, format
// geometry and alignment) before a route runs. The admitted problems are the
// constant tables of linear_add_routes.cc; under structural admission (host
// backend) other structurally valid shapes run A16 through the pending unit.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/linear.h"

namespace ops::detail {

using LinearAddLauncher = void (*)(const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& residual_out, cudaStream_t stream);

// Shape admission the entry consults (listed shape, or structural admission).
bool bf16_linear_add_supported(int n, int k, int t);
bool q5_linear_add_supported(int n, int k);
bool q8_linear_add_supported(int n, int k, int padded_k, int t);
bool low_precision_linear_add_supported(int n, int k);  // FP8 and NVFP4

// Token band of the BF16 route: 0 (T 1), 1 (T 2-4), 2 (T 5-64), 3 (T > 64).
int bf16_linear_add_band(int n, int k, int t);
LinearAddLauncher q4_linear_add_route(int n, int k, int t);
void q8_linear_add_check(int n, int k, int padded_k, int t);
void q5_linear_add_check_interval(int n, int k, int padded_k, int lo, int hi);

void bf16_linear_add(const drelix::Tensor& x, const drelix::Weight& weight,
                     const drelix::Tensor& residual_out, cudaStream_t stream);
void q5_linear_add(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& residual_out,
                   drelix::DeviceArena* workspace, cudaStream_t stream);
void q8_linear_add(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& residual_out,
                   cudaStream_t stream);

// Low-precision decisions: shape and policy checks, then the token threshold.
bool fp8_linear_add_uses_a8(int n, int k, ActivationPolicy policy, int t);
bool nvfp4_linear_add_uses_a4(int n, int k, ActivationPolicy policy, int t);
void fp8_linear_add(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& residual_out,
                    ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);
void nvfp4_linear_add(const drelix::Tensor& x, const drelix::Weight& weight,
                      const drelix::Tensor& residual_out, ActivationPolicy policy,
                      drelix::DeviceArena* workspace, cudaStream_t stream);
std::uint64_t fp8_linear_add_workspace(int n, int k, ActivationPolicy policy, int lo, int hi);
std::uint64_t nvfp4_linear_add_workspace(int n, int k, ActivationPolicy policy, int lo, int hi);

}  // namespace ops::detail
