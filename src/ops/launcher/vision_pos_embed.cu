// Cuda backend of ops::vision_pos_embed_add: launches the planned kernel.
#include "core/cuda_check.h"
#include "ops/kernel/vision_pos_embed.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/vision_pos_embed_plan.h"

namespace ops::detail {

void run_vision_pos_embed_add(const VisionPosEmbedPlan& plan, const drelix::Tensor& table,
                              const drelix::Tensor& indices, const drelix::Tensor& weights,
                              const drelix::Tensor& x, cudaStream_t stream) {
  const kernel::VisionPosEmbedArgs args{reinterpret_cast<const __nv_bfloat16*>(table.data),
                                        reinterpret_cast<const std::int32_t*>(indices.data),
                                        reinterpret_cast<const float*>(weights.data),
                                        reinterpret_cast<__nv_bfloat16*>(x.data),
                                        plan.d,
                                        plan.rows,
                                        plan.patches,
                                        plan.warps_per_patch};
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  switch (plan.route) {
    case VisionPosEmbedRoute::D1152Block:
      ::ops::cuda::launch_kernel(kernel::vision_pos_embed_add_d1152_kernel<128>, grid, block, 0, stream,
                                 args);
      break;
    case VisionPosEmbedRoute::D1152Warp:
      ::ops::cuda::launch_kernel(kernel::vision_pos_embed_add_d1152_warp_kernel, grid, block, 0, stream,
                                 args);
      break;
    case VisionPosEmbedRoute::Generic:
      ::ops::cuda::launch_kernel(kernel::vision_pos_embed_add_kernel, grid, block, 0, stream, args);
      break;
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
