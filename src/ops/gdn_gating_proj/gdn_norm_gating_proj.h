#pragma once
// ops::gdn_norm_gating_proj: the first operation of a gated-delta-net layer.
// It RMS-normalises the hidden columns x [K, T] with the zero-centred norm
// weight (scale 1 + w) into h (BF16) and projects them with the BF16 gating
// rows into the per-head decay g = -exp(A_log) softplus(a + dt_bias) and the
// write strength beta = sigmoid(b) (FP32 [Hv, T]). The gating weight is one
// fused [2 Hv, K] matrix (a rows, then b rows) or two [Hv, K] matrices. A
// planner maps (Hv, K, T) to a fused kernel or a norm-then-project schedule;
// split schedules take FP32 partials from the caller's arena, which is back at
// its entry offset when the call returns or throws.
//
// Called on the model execution thread; the sizer by sequence planning.
// Enqueues on the device's stream; no locks, no state.

#include <cstdint>

#include "core/arena.h"
#include "core/device.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops {

// Fused gating weight [2 Hv, K]: (96, 5120) or (64, 2048).
void gdn_norm_gating_proj(const drelix::Tensor& x, const drelix::Tensor& norm_weight, float eps,
                          const drelix::Weight& ab_weight, const drelix::Tensor& A_log,
                          const drelix::Tensor& dt_bias, drelix::DeviceArena& workspace,
                          const drelix::Tensor& h, const drelix::Tensor& g, const drelix::Tensor& beta,
                          const drelix::ExecutionDevice& device);

// Separate a and b weights [48, 5120].
void gdn_norm_gating_proj(const drelix::Tensor& x, const drelix::Tensor& norm_weight, float eps,
                          const drelix::Weight& a_weight, const drelix::Weight& b_weight,
                          const drelix::Tensor& A_log, const drelix::Tensor& dt_bias,
                          drelix::DeviceArena& workspace, const drelix::Tensor& h, const drelix::Tensor& g,
                          const drelix::Tensor& beta, const drelix::ExecutionDevice& device);

// Workspace bytes any call with T in [lo, hi] needs.
std::uint64_t gdn_gating_workspace(int value_heads, int k, int lo, int hi);

namespace detail {

enum class GdnGatingPlanKind : std::uint8_t {
  FusedNormGating = 0,  // one kernel, FP32 normalised input
  FusedNormSplitK = 1,  // one cooperative kernel, S = 32
  NormThenProject = 2,  // ops::rmsnorm, then the gating MMA with split S
};

struct GdnGatingPlan {
  GdnGatingPlanKind kind = GdnGatingPlanKind::NormThenProject;
  int splits = 1;
  bool full_tiles = false;  // T a multiple of the geometry's token tile
  std::uint64_t schedule_bytes = 0;
  std::uint64_t total_bytes = 0;
};

GdnGatingPlan plan_gdn_gating(int value_heads, int k, int t);

}  // namespace detail
}  // namespace ops
