// Cuda launcher of the small-T launch: over a bf16 or int8 cache the
// tensor-core partial kernel of the element type (its own unit), then the
// merge; over the compressed caches the SIMT partial kernel and its merge.
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_kernels.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_reduce_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_units.h"

namespace ops::detail {

void run_causal_attention_small_t(const CausalSmallTPlan& plan, const CausalSmallTArgs& args,
                                  cudaStream_t stream) {
  namespace k = ::ops::kernel::small_t;
  if (plan.int8_kv) {
    k::small_t_i8_partial(plan, args, stream);
  } else {
    k::small_t_bf16_partial(plan, args, stream);
  }
  const k::SmallTMerge merge{
      {plan.rows, plan.splits, plan.batched, plan.row_limit}, plan.int8_kv, plan.row_offset};
  if (plan.hq == 24) {
    ::ops::cuda::launch_kernel(k::causal_attention_small_t_reduce_output_kernel<24>, plan.reduce, stream,
                               merge, args);
  } else {
    ::ops::cuda::launch_kernel(k::causal_attention_small_t_reduce_output_kernel<16>, plan.reduce, stream,
                               merge, args);
  }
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
