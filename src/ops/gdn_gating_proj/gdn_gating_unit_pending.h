#pragma once
// The launches of ops::gdn_norm_gating_proj while its kernel units are not
// built. Provided by the device backend: the host backend computes the norm
// and the gating with the rounding points of the plan (enqueued on the
// stream); the cuda backend refuses with std::logic_error. `require_gdn_gating
// _units` is called before anything of a call is enqueued, so the cuda backend
// refuses before the norm of a norm-then-project plan is launched.

#include "core/tensor.h"
#include "core/weight_view.h"
#include "device/runtime.h"

namespace ops::detail {

struct GdnGatingOperands {
  drelix::Tensor x, norm_weight, h, A_log, dt_bias, g, beta;
  drelix::Weight a_weight, b_weight;
  float eps = 0.0f;
};

// What the gating rows multiply.
enum class GdnGatingInput : std::uint8_t {
  Fp32Scaled = 0,  // (1 + w) x in FP32, sums times 1/rms, v = fma(sum, 1/rms, dt_bias); writes h
  Bf16Scaled = 1,  // bf16((1 + w) x), sums times 1/rms; writes h
  NormedH = 2,     // the BF16 h already written by the norm
};

void require_gdn_gating_units();

void launch_gdn_gating_unit_pending(const GdnGatingOperands& operands, GdnGatingInput input,
                                    cudaStream_t stream);

}  // namespace ops::detail
