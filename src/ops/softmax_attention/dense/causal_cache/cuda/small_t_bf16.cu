// The bf16 tensor-core small-T partial pass: the compiled instance of the
// plan's (geometry, rows) tile, batch flag, row-limit flag and input form,
// from the generated units (small_t_bf16_instances_<n>.cu).
#include "core/cuda_check.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_bf16_instances.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_units.h"
#include "ops/softmax_attention/dense/causal_cache/small_t_bf16_tiles.h"

namespace ops::kernel::small_t {

void small_t_bf16_partial(const detail::CausalSmallTPlan& plan, const detail::CausalSmallTArgs& args,
                          cudaStream_t stream) {
  const SmallTLaunch shape{plan.rows, plan.splits, plan.batched, plan.row_limit};
  const int index = detail::bf16_small_t_instance(plan.hq, plan.rows, plan.batched, plan.row_limit,
                                                  args.k_new != 0);
  kBf16Units[index / detail::kBf16SmallTPerUnit][index % detail::kBf16SmallTPerUnit](plan.partial, shape, args,
                                                                                     stream);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::kernel::small_t
