#pragma once
// The band launchers that the BF16 routes return: the launch-template
// instance each one runs (its launch shape), and the rounding its kernel
// family uses. Pure host code shared by both backends: the cuda band
// launchers launch the instance, the host ones run the same checks and plan
// through the reference linear in that rounding.

#include "ops/linear/bf16/bf16_schedules.h"
#include "ops/linear/reference/reference_linear.h"

namespace ops::detail {

struct Bf16Band {
  Bf16LaunchShape shape{};
};

// GEMV and SIMT kernels chain FP32 weights; the tensor-core kinds (sliced-K,
// MMA, TMA MMA) multiply BF16 weights with FP32 sums.
constexpr reference::LinearArithmetic bf16_band_arithmetic(Bf16Kind kind) noexcept {
  return kind == Bf16Kind::Gemv || kind == Bf16Kind::Simt ? reference::LinearArithmetic::Fp32WeightChain
                                                          : reference::LinearArithmetic::Bf16Weight;
}

}  // namespace ops::detail
