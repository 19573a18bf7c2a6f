// Cuda unit of the NVFP4 context KV materialisation.
#include <stdexcept>

#include "ops/context_kv_materialize/context_kv_launch.cuh"
#include "ops/context_kv_materialize/cuda_launchers.h"

namespace ops::detail {

void launch_context_kv_nvfp4(const ContextKVPlan& plan, const ContextKVOperands& operands,
                             const DeviceLayers& layers, float* workspace, cudaStream_t stream) {
  namespace k = kernel::context_kv;
  switch (plan.profile) {
    case 0:
    case 1:
    case 2:
      context_kv_launch::launch(k::context_kv_mma_nvfp4_kernel<64, 32, 128, 2>, plan, operands, layers,
                                workspace, stream);
      return;
    case 3:
      context_kv_launch::launch(k::context_kv_mma_nvfp4_kernel<64, 80, 128, 5>, plan, operands, layers,
                                workspace, stream);
      return;
    case 4:
      context_kv_launch::launch(k::context_kv_mma_nvfp4_kernel<64, 96, 128, 6>, plan, operands, layers,
                                workspace, stream);
      return;
    case 5:
      context_kv_launch::launch(k::context_kv_mma_nvfp4_kernel<128, 64, 128, 2>, plan, operands, layers,
                                workspace, stream);
      return;
    case 6:
      context_kv_launch::launch(k::context_kv_mma_nvfp4_kernel<64, 64, 64, 2>, plan, operands, layers,
                                workspace, stream);
      return;
    default:
      throw std::logic_error("context_kv_materialize: unhandled profile");
  }
}

}  // namespace ops::detail
