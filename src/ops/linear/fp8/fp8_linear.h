#pragma once
// The FP8 branch of ops::linear: weight check, shape table, the choice between
// the A16 path and the A8 path (activations quantised per token into planes
// carved from the caller's arena, rewound after the launch), and the workspace
// sizing for a token interval.

#include <cstdint>
#include <span>

#include "core/arena.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/linear.h"
#include "ops/linear/low_precision_routes.h"

namespace ops::detail {

using Fp8LinearShape = LowPrecisionLinearShape<Fp8A8Workspace>;

std::span<const Fp8LinearShape* const> fp8_linear_shapes();

// Policy above 2: "fp8 linear: unsupported policy"; no row:
// "fp8 linear: unsupported shape" (unless the backend admits unlisted shapes,
// which then run A16 only).
const Fp8LinearShape& find_fp8_linear_shape(int n, int k, ActivationPolicy policy);

void fp8_linear(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);

std::uint64_t fp8_linear_workspace(int n, int k, ActivationPolicy policy, int t_lo, int t_hi);

// Route functions of the table rows (declared through their function types).
using Fp8A16Route = void(const drelix::Tensor&, const drelix::Weight&, const drelix::Tensor&, cudaStream_t);
using Fp8A8Route = void(const drelix::Tensor&, const drelix::Weight&, const drelix::Tensor&,
                        const Fp8A8Workspace*, cudaStream_t);
Fp8A16Route fp8_route_n14336_k5120_a16;
Fp8A16Route fp8_route_n16384_k5120_a16;
Fp8A16Route fp8_route_n34816_k5120_a16;
Fp8A16Route fp8_route_n5120_k6144_a16;
Fp8A16Route fp8_route_n5120_k17408_a16;
Fp8A16Route fp8_route_n248320_k5120_a16;
Fp8A8Route fp8_route_n14336_k5120_a8;
Fp8A8Route fp8_route_n16384_k5120_a8;
Fp8A8Route fp8_route_n34816_k5120_a8;
Fp8A8Route fp8_route_n5120_k6144_a8;
Fp8A8Route fp8_route_n5120_k17408_a8;

bool fp8_a8_wanted_n14336_k5120(int t_lo, int t_hi);
bool fp8_a8_wanted_n16384_k5120(int t_lo, int t_hi);
bool fp8_a8_wanted_n34816_k5120(int t_lo, int t_hi);
bool fp8_a8_wanted_n5120(int t_lo, int t_hi);

}  // namespace ops::detail
