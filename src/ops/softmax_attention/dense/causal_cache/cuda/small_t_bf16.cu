// Instances of the bf16 tensor-core small-T partial kernel: both head
// geometries with 2 warps (one row) or 4 warps (up to 6 or 8 rows).
#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_bf16_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_units.h"

namespace ops::kernel::small_t {

namespace {

template <int Hq, int kWarps>
void launch_bf16(const detail::CausalSmallTPlan& plan, const SmallTLaunch& c,
                 const detail::CausalSmallTArgs& args, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(causal_attention_small_t_tc_partial_bf16_kernel<Hq, kWarps>, plan.partial,
                             stream, c, args);
}

}  // namespace

void small_t_bf16_partial(const detail::CausalSmallTPlan& plan, const detail::CausalSmallTArgs& args,
                          cudaStream_t stream) {
  const SmallTLaunch c{plan.rows, plan.splits, plan.batched, plan.row_limit};
  const bool one_row = plan.partial.block.x == 64;
  if (plan.hq == 24) {
    one_row ? launch_bf16<24, 2>(plan, c, args, stream) : launch_bf16<24, 4>(plan, c, args, stream);
  } else {
    one_row ? launch_bf16<16, 2>(plan, c, args, stream) : launch_bf16<16, 4>(plan, c, args, stream);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::kernel::small_t
