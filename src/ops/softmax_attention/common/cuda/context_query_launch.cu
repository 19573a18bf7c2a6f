// CUDA backend of the draft attentions: the tensor-core split-partial launch
// over the run's grid (single pass or splits), then the merge when there are
// splits: the sliding window's warp-per-item merge or the draft context's
// strided tree merge.
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/common/context_query.h"
#include "ops/softmax_attention/common/cuda/context_query_tc_kernel.cuh"

namespace ops::detail {

void run_context_query_attention(const ContextQueryRun& run, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(::ops::kernel::context_query::context_query_tc_partial_kernel, run.partial,
                             stream, run);
  CUDA_CHECK(cudaGetLastError());
  if (!run.direct) run_context_query_merge(run, stream);
}

void run_context_query_merge(const ContextQueryRun& run, cudaStream_t stream) {
  namespace k = ::ops::kernel::context_query;
  if (run.policy == ContextQueryPolicy::SlidingWindow) {
    if (run.reduce.block.x == 128) {
      ::ops::cuda::launch_kernel(k::sliding_window_attention_reduce_kernel<4>, run.reduce, stream, run);
    } else {
      ::ops::cuda::launch_kernel(k::sliding_window_attention_reduce_kernel<1>, run.reduce, stream, run);
    }
  } else {
    ::ops::cuda::launch_kernel(k::context_query_reduce_kernel, run.reduce, stream, run);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
