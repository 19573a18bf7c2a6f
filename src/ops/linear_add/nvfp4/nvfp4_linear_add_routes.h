#pragma once
// NVFP4 routes of ops::linear_add: residual_out[N, T] += W x for the NVFP4
// weights of N 5120 and K 6144 or 17408. Per K and path the bands in
// increasing T, each naming an instance of `kNvfp4Instances` with the
// residual epilogue (added before the one rounding, fused into the scale
// multiply) or, on the A4 path from 1024 tokens, the TMA linear on
// 256-token scale tiles, which adds the residual after its alpha multiply.
// Pure tables and the route functions; the instances run on the device
// backend (the host backend computes each in its band's rounding).

#include <cstdint>
#include <span>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/nvfp4/nvfp4_routes.h"

namespace ops::detail {

// The bands of K (6144 or 17408) on the A16 or the A4 path. Throws
// std::invalid_argument "unsupported NVFP4 problem" for another K.
std::span<const Nvfp4RouteBand> nvfp4_linear_add_bands(std::int32_t k, bool a4);
// The band holding T (T >= 1).
const Nvfp4RouteBand& nvfp4_linear_add_band(std::int32_t k, bool a4, std::int64_t t);

// The problem check of every unit: (5120, 6144) and (5120, 17408) pass; the
// other NVFP4 shapes of the model (14336, 16384 and 34816 x 5120) throw
// std::invalid_argument "nvfp4 linear_add: unsupported problem", anything
// else "unsupported NVFP4 problem".
void check_nvfp4_linear_add_problem(std::int32_t n, std::int32_t k);

// The A16 path: the band's instance on BF16 activations. The caller has
// checked the tensors (x BF16 [K, T], residual_out BF16 [N, T], contiguous,
// 16-byte aligned) and the weight.
void nvfp4_linear_add_a16(const drelix::Tensor& x, const drelix::Weight& weight,
                          const drelix::Tensor& residual_out, cudaStream_t stream);

// The A4 path: quantises x into `planes` (scales in 256-token tiles from
// 1024 tokens, row-major below), then runs the band's instance or the TMA
// linear. The planes hold T x K/2 code bytes and roundup(T, 256) x K/16
// scale bytes.
void nvfp4_linear_add_a4(const drelix::Tensor& x, const drelix::Weight& weight,
                         const drelix::Tensor& residual_out, const Nvfp4A4Workspace& planes,
                         cudaStream_t stream);

}  // namespace ops::detail
