// Cuda backend of ops::argmax: the single-tile kernel, or per token slice a
// memset of the outputs followed by the tiled atomic kernel.
#include "core/cuda_check.h"
#include "ops/kernel/argmax.cuh"
#include "ops/launcher/argmax_plan.h"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail {

void run_argmax(const ArgmaxPlan& plan, const drelix::Tensor& logits, const drelix::Tensor& out,
                cudaStream_t stream) {
  const auto* x = reinterpret_cast<const __nv_bfloat16*>(logits.data);
  auto* o = reinterpret_cast<std::int32_t*>(out.data);
  const auto valid = static_cast<std::int32_t>(plan.valid_rows);
  if (plan.route == ArgmaxRoute::SingleTile) {
    ::ops::cuda::launch_kernel(kernel::argmax_kernel, cuda::to_dim3(plan.launch.grid),
                               cuda::to_dim3(plan.launch.block), 0, stream, x, plan.physical_rows, valid, o);
    CUDA_CHECK(cudaGetLastError());
    return;
  }
  for (std::int32_t s = 0; s < plan.slices; ++s) {
    const TokenSlice slice = token_slice(plan.columns, s);
    CUDA_CHECK(cudaMemsetAsync(o + slice.begin, 0, 4 * static_cast<std::size_t>(slice.count), stream));
    const dim3 grid(plan.launch.grid.x, static_cast<unsigned>(slice.count), 1);
    ::ops::cuda::launch_kernel(kernel::argmax_tiled_atomic_kernel, grid, cuda::to_dim3(plan.launch.block), 0,
                               stream, x + static_cast<std::int64_t>(slice.begin) * plan.physical_rows,
                               plan.physical_rows, valid, o + slice.begin);
    CUDA_CHECK(cudaGetLastError());
  }
}

}  // namespace ops::detail
