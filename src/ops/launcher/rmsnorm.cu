// Cuda backend of the RMS norms: launches the planned instantiation from a
// table in the order of RmsNormInstance.
#include "core/cuda_check.h"
#include "ops/kernel/rmsnorm.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/rmsnorm_plan.h"

namespace ops::detail {

namespace {

using RmsNormKernel = void (*)(kernel::RmsNormArgs);
using namespace ops::kernel;

constexpr RmsNormKernel kKernels[] = {
    rmsnorm_generic_kernel<0>,
    rmsnorm_generic_kernel<1>,
    rmsnorm_generic_kernel<2>,
    rmsnorm_cta_bf16x2_kernel<1, 256, 10, true, 5120>,
    rmsnorm_cta_bf16x2_kernel<0, 256, 10, true, 5120>,
    rmsnorm_cta_bf16x2_kernel<0, 256, 6, true, 0>,
    rmsnorm_cta_bf16x2_kernel<1, 256, 6, true, 0>,
    rmsnorm_cta_bf16x2_kernel<2, 256, 6, true, 0>,
    rmsnorm_cta_bf16x2_kernel<0, 512, 8, true, 0>,
    rmsnorm_cta_bf16x2_kernel<1, 512, 8, true, 0>,
    rmsnorm_cta_bf16x2_kernel<2, 512, 8, true, 0>,
    rmsnorm_cta_bf16x2_kernel<2, 512, 8, false, 0>,
    rmsnorm_warp_bf16x2_kernel<0, 128, true, 256>,
    rmsnorm_warp_bf16x2_kernel<0, 512, true, 0>,
    rmsnorm_warp_bf16x2_kernel<1, 512, true, 0>,
    rmsnorm_warp_bf16x2_kernel<2, 512, true, 0>,
    rmsnorm_warp_bf16x2_kernel<2, 512, false, 0>,
    rmsnorm_d128_bf16x2_kernel<1, 128>,
    rmsnorm_d2048_bf16x2_kernel<1>,
};
static_assert(sizeof(kKernels) / sizeof(kKernels[0]) == kRmsNormInstanceCount);

}  // namespace

void run_rmsnorm(const RmsNormPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                 const drelix::Tensor& z, const drelix::Tensor& out, cudaStream_t stream) {
  const kernel::RmsNormArgs args{reinterpret_cast<const __nv_bfloat16*>(x.data),
                                 reinterpret_cast<const __nv_bfloat16*>(weight.data),
                                 reinterpret_cast<const __nv_bfloat16*>(z.data),
                                 reinterpret_cast<__nv_bfloat16*>(out.data),
                                 plan.d,
                                 plan.rows,
                                 plan.eps};
  ::ops::cuda::launch_kernel(kKernels[static_cast<int>(plan.instance)], cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream, args);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
