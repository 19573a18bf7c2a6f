// Cuda backend of the rotary embedding: launches the planned instantiation
// from a table in the order of RopeInstance.
#include "core/cuda_check.h"
#include "ops/kernel/rope.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/rope_plan.h"

namespace ops::detail {

namespace {

using RopeKernel = void (*)(kernel::RopeArgs);
using namespace ops::kernel;

constexpr RopeKernel kRopeKernels[] = {
    rope_generic_kernel,         rope_fixed_split_kernel<1, 32, 8, 5>, rope_fixed_split_kernel<1, 32, 8, 8>,
    rope_fixed_kernel<1, 32, 8>, rope_fixed_kernel<0, 24, 4>,          rope_fixed_kernel<2, 24, 4>,
    rope_fixed_kernel<0, 16, 2>, rope_fixed_kernel<2, 16, 2>,          rope_fixed_kernel<3, 16, 16>,
    rope_fixed_kernel<1, 32, 0>, rope_fixed_kernel<1, 8, 0>,           rope_fixed_kernel<0, 24, 0>,
    rope_fixed_kernel<2, 24, 0>, rope_fixed_kernel<0, 16, 0>,          rope_fixed_kernel<2, 16, 0>,
    rope_fixed_kernel<0, 4, 0>,  rope_fixed_kernel<2, 4, 0>,           rope_fixed_kernel<0, 2, 0>,
    rope_fixed_kernel<2, 2, 0>,  rope_fixed_kernel<3, 16, 0>,
};
static_assert(sizeof(kRopeKernels) / sizeof(kRopeKernels[0]) == kRopeInstanceCount);

}  // namespace

void run_rope(const RopePlan& plan, const drelix::Tensor& positions, const drelix::Tensor& q,
              const drelix::Tensor& k, cudaStream_t stream) {
  const RopeGeometry& g = plan.geometry;
  const kernel::RopeArgs args{reinterpret_cast<const std::int32_t*>(positions.data),
                              reinterpret_cast<__nv_bfloat16*>(q.data),
                              g.k_heads > 0 ? reinterpret_cast<__nv_bfloat16*>(k.data) : nullptr,
                              q.nb[2] / 2,
                              g.k_heads > 0 ? k.nb[2] / 2 : 0,
                              g.head_dim,
                              g.q_heads,
                              g.k_heads,
                              g.tokens,
                              g.angles};
  ::ops::cuda::launch_kernel(kRopeKernels[static_cast<int>(plan.instance)], cuda::to_dim3(plan.launch.grid),
                             cuda::to_dim3(plan.launch.block), 0, stream, args);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
