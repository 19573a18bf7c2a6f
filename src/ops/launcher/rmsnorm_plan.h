#pragma once
// The launch plan of the RMS norms and their backend run (defined by the
// device backend). Each compiled kernel instantiation is one
// `RmsNormInstance`; the plan picks one by epilogue, D and alignment.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

// Output rule of the RMS norm kernels.
enum class RmsEpilogue : std::uint8_t {
  UnitOffsetWeight = 0,  // (r x) * (1 + w)
  Weight = 1,            // (r x) * w
  WeightSiluGate = 2,    // ((r x) * w) * SiLU(z)
};

// The compiled instantiations, in the order of the cuda backend's table.
enum class RmsNormInstance : std::uint8_t {
  GenericE0,       // rmsnorm_generic_kernel<0>
  GenericE1,       // rmsnorm_generic_kernel<1>
  GenericE2,       // rmsnorm_generic_kernel<2>
  CtaE1D5120,      // rmsnorm_cta_bf16x2_kernel<1, 256, 10, true, 5120>
  CtaE0D5120,      // rmsnorm_cta_bf16x2_kernel<0, 256, 10, true, 5120>
  CtaE0T256,       // rmsnorm_cta_bf16x2_kernel<0, 256, 6, true, 0>
  CtaE1T256,       // rmsnorm_cta_bf16x2_kernel<1, 256, 6, true, 0>
  CtaE2T256,       // rmsnorm_cta_bf16x2_kernel<2, 256, 6, true, 0>
  CtaE0T512,       // rmsnorm_cta_bf16x2_kernel<0, 512, 8, true, 0>
  CtaE1T512,       // rmsnorm_cta_bf16x2_kernel<1, 512, 8, true, 0>
  CtaE2T512,       // rmsnorm_cta_bf16x2_kernel<2, 512, 8, true, 0>
  CtaE2T512Late,   // rmsnorm_cta_bf16x2_kernel<2, 512, 8, false, 0>
  WarpE0D256,      // rmsnorm_warp_bf16x2_kernel<0, 128, true, 256>
  WarpE0T512,      // rmsnorm_warp_bf16x2_kernel<0, 512, true, 0>
  WarpE1T512,      // rmsnorm_warp_bf16x2_kernel<1, 512, true, 0>
  WarpE2T512,      // rmsnorm_warp_bf16x2_kernel<2, 512, true, 0>
  WarpE2T512Late,  // rmsnorm_warp_bf16x2_kernel<2, 512, false, 0>
  D128E1,          // rmsnorm_d128_bf16x2_kernel<1, 128>
  D2048E1,         // rmsnorm_d2048_bf16x2_kernel<1>
};
inline constexpr int kRmsNormInstanceCount = 19;

// The kernel name of an instance (a string literal).
const char* rmsnorm_kernel_name(RmsNormInstance instance);

struct RmsNormPlan {
  RmsNormInstance instance = RmsNormInstance::GenericE1;
  RmsEpilogue epilogue = RmsEpilogue::Weight;
  std::int64_t d = 0;
  std::int64_t rows = 0;
  float eps = 0.0f;
  KernelLaunch launch;
};

// Requires d >= 1 and 1 <= rows <= 2147483647. `aligned4`: every operand
// address is a multiple of 4 bytes.
RmsNormPlan plan_rmsnorm(RmsEpilogue epilogue, std::int64_t d, std::int64_t rows, float eps, bool aligned4);

// `z` is read only by the gated epilogue.
void run_rmsnorm(const RmsNormPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                 const drelix::Tensor& z, const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops::detail
