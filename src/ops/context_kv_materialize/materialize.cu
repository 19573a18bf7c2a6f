// Cuda unit of the Q8 context KV materialisation, and the run of the
// operation (projection by format, then the key post stage when planned).
#include <stdexcept>

#include "ops/context_kv_materialize/context_kv_launch.cuh"
#include "ops/context_kv_materialize/cuda_launchers.h"

namespace ops::detail {

void launch_context_kv_q8(const ContextKVPlan& plan, const ContextKVOperands& operands,
                          const DeviceLayers& layers, float* workspace, cudaStream_t stream) {
  namespace k = kernel::context_kv;
  switch (plan.profile) {
    case 0:
      context_kv_launch::launch(k::context_kv_grouped_kernel<16, 8>, plan, operands, layers, workspace,
                                stream);
      return;
    case 1:
      context_kv_launch::launch(k::context_kv_grouped_kernel<24, 8>, plan, operands, layers, workspace,
                                stream);
      return;
    case 2:
      context_kv_launch::launch(k::context_kv_mma_kernel<64, 32, 128, 2>, plan, operands, layers, workspace,
                                stream);
      return;
    case 3:
      context_kv_launch::launch(k::context_kv_mma_kernel<64, 80, 128, 5>, plan, operands, layers, workspace,
                                stream);
      return;
    case 4:
      context_kv_launch::launch(k::context_kv_mma_kernel<64, 96, 128, 6>, plan, operands, layers, workspace,
                                stream);
      return;
    case 5:
      context_kv_launch::launch(k::context_kv_mma_kernel<128, 64, 128, 2>, plan, operands, layers, workspace,
                                stream);
      return;
    case 6:
      context_kv_launch::launch(k::context_kv_mma_kernel<64, 64, 64, 2>, plan, operands, layers, workspace,
                                stream);
      return;
    default:
      throw std::logic_error("context_kv_materialize: unhandled profile");
  }
}

void run_context_kv_materialize(const ContextKVPlan& plan, const ContextKVOperands& operands,
                                const DeviceLayers& layers, std::uint64_t workspace, cudaStream_t stream) {
  auto* keys = reinterpret_cast<float*>(workspace);
  if (plan.format == ContextKVFormat::Nvfp4) {
    launch_context_kv_nvfp4(plan, operands, layers, keys, stream);
  } else {
    launch_context_kv_q8(plan, operands, layers, keys, stream);
  }
  if (plan.key_post) launch_context_kv_key_post(plan, operands, layers, keys, stream);
}

}  // namespace ops::detail
