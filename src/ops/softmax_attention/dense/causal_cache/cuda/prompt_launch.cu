// Cuda launcher of the prompt launch over a paged cache: one pass over the
// plan's grid of (query tile, head) blocks, on the compiled instance of the
// cache's element type, head geometry and call form (the launch table of
// prompt_instances.table).
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/prompt_instances.cuh"
#include "ops/softmax_attention/dense/causal_cache/prompt_instances.h"

namespace ops::detail {
namespace {

void launch_prompt_instance(std::uint8_t family, std::uint8_t kind, std::int32_t hq, bool batch_form,
                            bool has_valid_columns, std::int32_t rows, const KernelLaunch& launch,
                            const CausalPromptArgs& args, cudaStream_t stream) {
  const std::uint8_t form = !batch_form ? 0 : (has_valid_columns ? 2 : 1);
  const int index = prompt_instance_index(family, hq == 24 ? 24 : 16, form);
  if (index < 0) {
    throw std::logic_error(std::string(args.op) + ": no prompt kernel instance for " + std::to_string(hq) +
                           " query heads");
  }
  namespace p = ::ops::kernel::prompt;
  p::kPromptUnits[index / kPromptPerUnit][index % kPromptPerUnit](launch, kind, rows, args, stream);
}

}  // namespace

void run_causal_attention_prompt(const CausalPromptPlan& plan, const CausalPromptArgs& args,
                                 cudaStream_t stream) {
  launch_prompt_instance(0, plan.int8_kv ? 1 : 0, plan.hq, plan.batch_form, plan.has_valid_columns, plan.rows,
                         plan.launch, args, stream);
}

void run_causal_attention_prompt_compressed(const CompressedPromptPlan& plan, const CausalPromptArgs& args,
                                            cudaStream_t stream) {
  launch_prompt_instance(static_cast<std::uint8_t>(plan.kind), static_cast<std::uint8_t>(plan.kind), plan.hq,
                         plan.batch_form, plan.has_valid_columns, plan.rows, plan.launch, args, stream);
}

}  // namespace ops::detail
