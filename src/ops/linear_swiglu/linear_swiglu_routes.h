#pragma once
// Routes of ops::linear_swiglu, one per weight format, with their planning
// twins. The entry has admitted the operands before a route runs. The
// admitted problems and the token bands are constant tables; under structural
// admission (host backend) other structurally valid problems follow the same
// token bands, their scratch sized by their own (n, k).

#include <cstdint>
#include <span>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/linear.h"

namespace ops::detail {

// The two listed problems: weight n x k with F = n / 2 outputs.
bool linear_swiglu_profile_a(int n, int k);
bool linear_swiglu_profile_b(int n, int k);

// Q8: {n, output rows, k, padded k, T} must be a listed problem (or, under
// structural admission, a structurally valid one). The planner of the listed
// problems is q8/q8_linear_swiglu_plan.h.
void q8_linear_swiglu_check(int n, int output_rows, int k, int padded_k, int t);
void q8_linear_swiglu(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                      cudaStream_t stream);

// Q4: token bands {first T, last T, schedule code}; code 2 computes through a
// BF16 scratch projection [n, T].
struct Q4LinearSwiGluRouteRow {
  int first_t = 0;
  int last_t = 0;
  int code = 0;
};
std::span<const Q4LinearSwiGluRouteRow> q4_linear_swiglu_routes();
struct Q4LinearSwiGluPlan {
  int code = 0;
  std::uint64_t workspace_bytes = 0;
};
Q4LinearSwiGluPlan q4_linear_swiglu_plan(int n, int output_rows, int k, int padded_k, int t);
std::uint64_t q4_linear_swiglu_workspace(int n, int output_rows, int k, int padded_k, int lo, int hi);
void q4_linear_swiglu(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                      drelix::DeviceArena* workspace, cudaStream_t stream);

// FP8: A8 for T = 1 and T >= 3 under AllowA8/AllowA4.
bool fp8_linear_swiglu_uses_a8(ActivationPolicy policy, int t);
std::uint64_t fp8_linear_swiglu_workspace(ActivationPolicy policy, int lo, int hi, int n = 34816,
                                          int k = 5120);
void fp8_linear_swiglu(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                       ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);

// NVFP4: route code 0 decode, 1 small T, 2 through a BF16 scratch projection,
// 3 A4 MMA, 4 A4 TMA (256-token scale tiles).
int nvfp4_linear_swiglu_route(ActivationPolicy policy, int t);
std::uint64_t nvfp4_linear_swiglu_workspace(ActivationPolicy policy, int lo, int hi, int n = 34816,
                                            int k = 5120);
void nvfp4_linear_swiglu(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                         ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);

}  // namespace ops::detail
