// CUDA backend of the draft attentions: the tensor-core split-partial launch
// over the run's grid (single pass or splits), then the merge when there are
// splits: the sliding window's warp-per-item merge or the draft context's
// strided tree merge. Each is the compiled instance of the run's policy, row
// count, KV tile and form (context_query_instances.table).
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/common/context_query.h"
#include "ops/softmax_attention/common/context_query_instances.h"
#include "ops/softmax_attention/common/cuda/context_query_instances.cuh"

namespace ops::detail {
namespace {

void launch_context_query_kernel(std::uint8_t kernel, std::int32_t variant, const KernelLaunch& launch,
                                 const ContextQueryRun& run, cudaStream_t stream) {
  const int index = context_query_instance_index(kernel, run.rows, run.kv_tile, variant);
  if (index < 0) {
    throw std::logic_error(std::string(run.op) + ": no draft-attention kernel instance for T=" +
                           std::to_string(run.rows) + " with a KV tile of " + std::to_string(run.kv_tile));
  }
  const ContextQueryInstanceKey& key = kContextQueryInstances[index];
  ::ops::kernel::context_query::kContextQueryUnits[key.unit][key.slot](launch, run, stream);
  CUDA_CHECK(cudaGetLastError());
}

bool is_sliding_window_run(const ContextQueryRun& run) {
  return run.policy == ContextQueryPolicy::SlidingWindow;
}

}  // namespace

void run_context_query_attention(const ContextQueryRun& run, cudaStream_t stream) {
  launch_context_query_kernel(is_sliding_window_run(run) ? 0 : 2, run.direct ? 1 : 0, run.partial, run,
                              stream);
  if (!run.direct) run_context_query_merge(run, stream);
}

void run_context_query_merge(const ContextQueryRun& run, cudaStream_t stream) {
  if (is_sliding_window_run(run)) {
    launch_context_query_kernel(1, static_cast<std::int32_t>(run.reduce.block.x / 32), run.reduce, run,
                                stream);
  } else {
    launch_context_query_kernel(3, 0, run.reduce, run, stream);
  }
}

}  // namespace ops::detail
