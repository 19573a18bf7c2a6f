// Cuda backend of packed attention: one launch of the flash kernel instance
// of the planned tile over every segment and head.
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/packed/cuda/packed_attention_kernel.cuh"
#include "ops/softmax_attention/dense/packed/packed_attention_plan.h"

namespace ops::detail {

namespace {

template <int kTile>
void launch_tile(const PackedAttentionPlan& plan, const PackedAttentionArgs& a, cudaStream_t stream) {
  const auto* q = reinterpret_cast<const __nv_bfloat16*>(a.q);
  const auto* k = reinterpret_cast<const __nv_bfloat16*>(a.k);
  const auto* v = reinterpret_cast<const __nv_bfloat16*>(a.v);
  auto* out = reinterpret_cast<__nv_bfloat16*>(a.out);
  ::ops::cuda::launch_kernel(kernel::packed_attention_flash_kernel<kTile, kTile>,
                             cuda::to_dim3(plan.launch.grid), cuda::to_dim3(plan.launch.block),
                             plan.launch.dynamic_shared_bytes, stream, q, k, v, nullptr, plan.tokens,
                             plan.segment, out, a.q_stride[0], a.q_stride[1], a.q_stride[2], a.k_stride[0],
                             a.k_stride[1], a.k_stride[2], a.v_stride[0], a.v_stride[1], a.v_stride[2]);
}

}  // namespace

void run_packed_attention(const PackedAttentionPlan& plan, const PackedAttentionArgs& args,
                          cudaStream_t stream) {
  // The cuda backend admits only the kernels' geometry.
  if (plan.head_dim != 72 || plan.q_heads != 16 || plan.kv_heads != 16) {
    throw std::logic_error("packed_softmax_attention: no CUDA kernel is built for this head geometry");
  }
  switch (plan.tile) {
    case 16:
      launch_tile<16>(plan, args, stream);
      break;
    case 32:
      launch_tile<32>(plan, args, stream);
      break;
    case 64:
      launch_tile<64>(plan, args, stream);
      break;
    default:
      throw std::invalid_argument("packed_softmax_attention: invalid uniform tile size");
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
