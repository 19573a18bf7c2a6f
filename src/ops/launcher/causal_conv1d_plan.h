#pragma once
// The launch plan of ops::causal_conv1d and its backend run (defined by the
// device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

// Channel profiles: 0 is C 8192 (third destination 4096 rows), 1 is C 10240
// (6144 rows).
struct CausalConvProfile {
  std::int32_t channels;
  std::int32_t third_width;
};
inline constexpr CausalConvProfile kCausalConvProfiles[2] = {{8192, 4096}, {10240, 6144}};

enum class CausalConvRoute : std::uint8_t {
  SmallT = 0,   // causal_conv1d_smallt_kernel, T <= 32; writes outputs and state
  Prefill = 1,  // causal_conv1d_prefill_pairs_kernel, then causal_conv1d_prefill_state_kernel
};

// A split geometry outside the two profiles, admitted only when the kernel
// shape admission is structural (host references); the cuda run refuses it.
inline constexpr std::int32_t kUnlistedCausalConvProfile = -1;

struct CausalConvPlan {
  CausalConvRoute route = CausalConvRoute::SmallT;
  std::int32_t profile = 0;
  std::int64_t widths[3] = {0, 0, 0};  // rows of out0, out1, out2
  std::int64_t channels = 0;
  std::int64_t tokens = 0;
  KernelLaunch launch;        // small-T kernel, or the prefill output kernel
  KernelLaunch state_launch;  // prefill: the state kernel
};

// Requires tokens >= 1. Throws std::logic_error for a profile other than 0
// and 1 or channels that are not the profile's, std::overflow_error when a
// grid exceeds the CUDA limit.
CausalConvPlan plan_causal_conv1d(std::int32_t profile, std::int64_t channels, std::int64_t tokens);
// The same routes for an unlisted split (widths summing to channels); the
// kernels are named without instance arguments.
CausalConvPlan plan_causal_conv1d_unlisted(std::int64_t channels, std::int64_t tokens,
                                           std::int64_t width0, std::int64_t width1,
                                           std::int64_t width2);

void run_causal_conv1d(const CausalConvPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                       const drelix::Tensor& conv_state_in, const drelix::Tensor& conv_state_out,
                       const drelix::Tensor& out0, const drelix::Tensor& out1, const drelix::Tensor& out2,
                       cudaStream_t stream);

}  // namespace ops::detail
