// Cuda launcher of the key post-processing of the unfused profiles.
#include "core/cuda_check.h"
#include "ops/context_kv_materialize/context_kv_kernels.cuh"
#include "ops/context_kv_materialize/cuda_launchers.h"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::kernel::context_kv {

// Keys of the unfused profiles: grid (R, 5), one warp per head.
__global__ void context_kv_key_post_kernel(detail::ContextKVOperands o, detail::DeviceLayers layers,
                                           const float* workspace, int rows) {
  const int r = static_cast<int>(blockIdx.x);
  const int layer = static_cast<int>(blockIdx.y);
  if (!row_valid(o, r)) return;
  const int head = static_cast<int>(threadIdx.x) / 32;
  const int lane = static_cast<int>(threadIdx.x) % 32;
  const detail::ContextKVDeviceLayer& l = layers.layer[layer];
  const std::int64_t b = r / static_cast<int>(o.hi);
  const std::int32_t position = checked_position(
      reinterpret_cast<const std::int32_t*>(o.positions)[b * o.width + r % static_cast<int>(o.hi)]);
  const std::int64_t slot = state_slot(o, b);
  auto* out = reinterpret_cast<std::uint16_t*>(l.cache_k) +
              ((slot * 8 + head) * l.padded_capacity + position % ckv::kRing) * 128;
  post_key_warp(workspace + (static_cast<std::int64_t>(layer) * rows + r) * ckv::kOutputs + head * 128,
                reinterpret_cast<const std::uint16_t*>(l.key_norm_weight), position, out, lane);
}

}  // namespace ops::kernel::context_kv

namespace ops::detail {

void launch_context_kv_key_post(const ContextKVPlan& plan, const ContextKVOperands& operands,
                                const DeviceLayers& layers, const float* workspace, cudaStream_t stream) {
  ::ops::cuda::launch_kernel(kernel::context_kv::context_kv_key_post_kernel, cuda::to_dim3(plan.post.grid),
                             cuda::to_dim3(plan.post.block), 0, stream, operands, layers, workspace,
                             plan.rows);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
