#pragma once
// The NVFP4 branch of ops::linear: weight check, shape table (including the
// DFlash2 shapes), the choice between the A16 path and the A4 path (only with
// policy AllowA4: activations quantised to NVFP4 into planes carved from the
// caller's arena, rewound after the launches), and the workspace sizing.

#include <cstdint>
#include <span>

#include "core/arena.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/linear.h"
#include "ops/linear/low_precision_routes.h"

namespace ops::detail {

using Nvfp4LinearShape = LowPrecisionLinearShape<Nvfp4A4Workspace>;

std::span<const Nvfp4LinearShape* const> nvfp4_linear_shapes();

const Nvfp4LinearShape& find_nvfp4_linear_shape(int n, int k, ActivationPolicy policy);

void nvfp4_linear(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                  ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);

std::uint64_t nvfp4_linear_workspace(int n, int k, ActivationPolicy policy, int t_lo, int t_hi);

// Route functions of the table rows (declared through their function types).
using Nvfp4A16Route = void(const drelix::Tensor&, const drelix::Weight&, const drelix::Tensor&, cudaStream_t);
using Nvfp4A4Route = void(const drelix::Tensor&, const drelix::Weight&, const drelix::Tensor&,
                          const Nvfp4A4Workspace*, cudaStream_t);
Nvfp4A16Route nvfp4_route_n14336_k5120_a16;
Nvfp4A16Route nvfp4_route_n16384_k5120_a16;
Nvfp4A16Route nvfp4_route_n34816_k5120_a16;
Nvfp4A16Route nvfp4_route_n5120_k6144_a16;
Nvfp4A16Route nvfp4_route_n5120_k17408_a16;
Nvfp4A16Route nvfp4_route_n5120_k25600_a16;
Nvfp4A16Route nvfp4_route_n6144_k5120_a16;
Nvfp4A16Route nvfp4_route_n5120_k4096_a16;
Nvfp4A16Route nvfp4_route_n1280_k5120_a16;
Nvfp4A16Route nvfp4_route_n256_k5120_a16;

Nvfp4A4Route nvfp4_route_n14336_k5120_a4;
Nvfp4A4Route nvfp4_route_n16384_k5120_a4;
Nvfp4A4Route nvfp4_route_n34816_k5120_a4;
Nvfp4A4Route nvfp4_route_n5120_k6144_a4;
Nvfp4A4Route nvfp4_route_n5120_k17408_a4;

bool nvfp4_a4_wanted_n14336_k5120(int t_lo, int t_hi);
bool nvfp4_a4_wanted_n5120_k6144(int t_lo, int t_hi);
bool nvfp4_a4_wanted_n5120_k17408(int t_lo, int t_hi);

}  // namespace ops::detail
