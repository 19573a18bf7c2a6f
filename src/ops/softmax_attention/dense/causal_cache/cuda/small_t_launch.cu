// Cuda launcher of the small-T launch over a bf16 or int8 paged cache: the
// split partial kernel over the plan's grid, then the merge.
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_kernels.cuh"

namespace ops::detail {

void run_causal_attention_small_t(const CausalSmallTPlan& plan, const CausalSmallTArgs& args,
                                  cudaStream_t stream) {
  namespace k = ::ops::kernel::causal_cache;
  const k::SmallTShape shape{
      plan.hq,      plan.hkv,       plan.rows,       plan.splits,          plan.kv_tile, plan.int8_kv,
      plan.batched, plan.row_limit, plan.row_offset, plan.int8_kv ? 1 : 0, false};
  ::ops::cuda::launch_kernel(k::causal_attention_small_t_partial_kernel, cuda::to_dim3(plan.partial.grid),
                             cuda::to_dim3(plan.partial.block), 0, stream, shape, args);
  CUDA_CHECK(cudaGetLastError());
  const int dims_per_block = static_cast<int>(256 / plan.reduce.grid.y);
  ::ops::cuda::launch_kernel(k::causal_attention_small_t_reduce_output_kernel,
                             cuda::to_dim3(plan.reduce.grid), cuda::to_dim3(plan.reduce.block), 0, stream,
                             shape, args, dims_per_block);
  CUDA_CHECK(cudaGetLastError());
}

void run_causal_attention_small_t_compressed(const CompressedSmallTPlan& plan, const CausalSmallTArgs& args,
                                             cudaStream_t stream) {
  namespace k = ::ops::kernel::causal_cache;
  // The compressed merge takes its rows from row_begin whatever the offset.
  const k::SmallTShape shape{plan.hq,      plan.hkv,       plan.rows, plan.splits, plan.kv_tile,    false,
                             plan.batched, plan.row_limit, true,      plan.kind,   plan.rotated_out};
  ::ops::cuda::launch_kernel(k::causal_attention_small_t_partial_kernel, cuda::to_dim3(plan.partial.grid),
                             cuda::to_dim3(plan.partial.block), 0, stream, shape, args);
  CUDA_CHECK(cudaGetLastError());
  const dim3 grid(static_cast<unsigned>(plan.hq), 1, static_cast<unsigned>(args.batch * plan.rows));
  ::ops::cuda::launch_kernel(k::causal_attention_small_t_reduce_output_kernel, grid, dim3(256), 0, stream,
                             shape, args, 256);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
