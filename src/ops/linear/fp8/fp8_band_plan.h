#pragma once
// The band launchers that the FP8 routes return: the launch-template
// instance each one runs (its launch shape), the rounding of its kernel
// family and the operand records a band builds from the call. Pure host code
// shared by both backends: the cuda band launchers launch the instance, the
// host ones run the same checks and plan through the reference linear in
// that rounding.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/fp8/fp8_schedules.h"
#include "ops/linear/reference/reference_linear.h"

namespace ops::detail {

struct Fp8Band {
  Fp8LaunchShape shape{};
};

// A band launcher: x [K, T] BF16, out [N, T] BF16 (token stride N). A16
// bands ignore the workspace; A8 bands need it.
using Fp8BandLauncher = void (*)(const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& out, const Fp8A8Workspace* workspace,
                                 cudaStream_t stream);

// GEMV and SIMT kernels chain FP32 products of the exact codes; the A16
// tensor-core kinds multiply exact BF16 casts of the codes; A8 multiplies
// activation codes by weight codes.
constexpr reference::LinearArithmetic fp8_band_arithmetic(Fp8Kind kind) noexcept {
  switch (kind) {
    case Fp8Kind::Gemv:
    case Fp8Kind::Simt:
      return reference::LinearArithmetic::Fp32WeightChain;
    case Fp8Kind::A8Mma:
      return reference::LinearArithmetic::A8Activations;
    default:
      return reference::LinearArithmetic::ExactCast;
  }
}

// Tokens per block along the sliced token axis (the GEMV and SIMT kinds are
// one launch over their capacity).
constexpr std::int64_t fp8_band_slice_unit(const Fp8LaunchShape& shape) noexcept { return shape.token_tile; }

// {x, codes, scales, N, K, T} of a call.
Fp8A16Operands fp8_a16_band_operands(const drelix::Tensor& x, const drelix::Weight& weight);

// The first step of every A8 band: refuses a null workspace
// (std::invalid_argument "fp8 A8 linear requires caller workspace") before
// anything is enqueued, enqueues the quantiser of x into the workspace, and
// returns {workspace codes, workspace scales, codes, scales, N, K, T}.
Fp8A8Operands fp8_a8_band_operands(const drelix::Tensor& x, const drelix::Weight& weight,
                                   const Fp8A8Workspace* workspace, cudaStream_t stream);

}  // namespace ops::detail
