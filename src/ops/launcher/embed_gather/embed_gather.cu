// Cuda backend of ops::embedding: launches the planned kernel.
#include "core/cuda_check.h"
#include "ops/kernel/embed_gather.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/embed_gather/embed_gather_plan.h"

namespace ops::detail {

void run_embedding(const EmbedGatherPlan& plan, const drelix::Tensor& ids, const drelix::Tensor& out,
                   cudaStream_t stream) {
  using namespace ops::kernel;
  const EmbedGatherArgs args{plan.table, reinterpret_cast<const std::int32_t*>(ids.data),
                             reinterpret_cast<std::uint16_t*>(out.data), plan.tokens, plan.total_blocks};
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  const bool wide = plan.blocks_per_token == 5;
  switch (plan.route) {
    case EmbedRoute::Dense:
      ::ops::cuda::launch_kernel(embed_gather_dense_kernel, grid, block, 0, stream, args);
      break;
    case EmbedRoute::Q6Grouped:
      ::ops::cuda::launch_kernel(embed_gather_q6_grouped_kernel, grid, block, 0, stream, args);
      break;
    case EmbedRoute::Q6:
      ::ops::cuda::launch_kernel(embed_gather_q6_kernel, grid, block, 0, stream, args);
      break;
    case EmbedRoute::Q8Row2048:
      ::ops::cuda::launch_kernel(embed_gather_q8_row_2048_kernel, grid, block, 0, stream, args);
      break;
    case EmbedRoute::Q8Grouped2048:
      ::ops::cuda::launch_kernel(embed_gather_q8_grouped_2048_kernel, grid, block, 0, stream, args);
      break;
    case EmbedRoute::Q8Packed5120:
      if (wide && plan.pair_stores) {
        ::ops::cuda::launch_kernel(embed_gather_q8_packed_5120_kernel<5, 128, true>, grid, block, 0, stream,
                                   args);
      } else if (wide) {
        ::ops::cuda::launch_kernel(embed_gather_q8_packed_5120_kernel<5, 128, false>, grid, block, 0, stream,
                                   args);
      } else if (plan.pair_stores) {
        ::ops::cuda::launch_kernel(embed_gather_q8_packed_5120_kernel<10, 128, true>, grid, block, 0, stream,
                                   args);
      } else {
        ::ops::cuda::launch_kernel(embed_gather_q8_packed_5120_kernel<10, 128, false>, grid, block, 0, stream,
                                   args);
      }
      break;
    case EmbedRoute::Q8:
      ::ops::cuda::launch_kernel(embed_gather_q8_kernel, grid, block, 0, stream, args);
      break;
    case EmbedRoute::Fp8:
      if (wide) {
        ::ops::cuda::launch_kernel(embed_gather_fp8_kernel<5, 128>, grid, block, 0, stream, args);
      } else {
        ::ops::cuda::launch_kernel(embed_gather_fp8_kernel<10, 128>, grid, block, 0, stream, args);
      }
      break;
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
