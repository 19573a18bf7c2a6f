// Cuda backend of ops::causal_conv1d: the small-T kernel, or the prefill
// output kernel followed by the state kernel on the same stream.
#include <stdexcept>
#include <type_traits>

#include "core/cuda_check.h"
#include "ops/kernel/causal_conv1d.cuh"
#include "ops/launcher/causal_conv1d_plan.h"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail {

namespace {

template <int W2>
void launch_profile(const CausalConvPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                    const drelix::Tensor& state_in, const drelix::Tensor& state_out,
                    const drelix::Tensor& out0, const drelix::Tensor& out1, const drelix::Tensor& out2,
                    cudaStream_t stream) {
  const auto* xs = reinterpret_cast<const __nv_bfloat16*>(x.data);
  const auto* w = reinterpret_cast<const __nv_bfloat16*>(weight.data);
  const auto* s_in = reinterpret_cast<const __nv_bfloat16*>(state_in.data);
  auto* s_out = reinterpret_cast<__nv_bfloat16*>(state_out.data);
  const auto channels = static_cast<std::int32_t>(plan.channels);
  if (plan.route == CausalConvRoute::SmallT) {
    const CausalConvSplitOutput3<__nv_bfloat16, 2048, 2048, W2> split{
        reinterpret_cast<__nv_bfloat16*>(out0.data), reinterpret_cast<__nv_bfloat16*>(out1.data),
        reinterpret_cast<__nv_bfloat16*>(out2.data)};
    ::ops::cuda::launch_kernel(kernel::causal_conv1d_smallt_kernel<std::decay_t<decltype(split)>>,
                               cuda::to_dim3(plan.launch.grid), cuda::to_dim3(plan.launch.block), 0, stream,
                               xs, w, s_in, s_out, split, channels, static_cast<std::int32_t>(plan.tokens));
    CUDA_CHECK(cudaGetLastError());
    return;
  }
  const CausalConvSplitOutput3<__nv_bfloat162, 1024, 1024, W2 / 2> split{
      reinterpret_cast<__nv_bfloat162*>(out0.data), reinterpret_cast<__nv_bfloat162*>(out1.data),
      reinterpret_cast<__nv_bfloat162*>(out2.data)};
  ::ops::cuda::launch_kernel(kernel::causal_conv1d_prefill_pairs_kernel<std::decay_t<decltype(split)>>,
                             cuda::to_dim3(plan.launch.grid), cuda::to_dim3(plan.launch.block), 0, stream,
                             reinterpret_cast<const __nv_bfloat162*>(x.data), w, s_in, split, channels);
  CUDA_CHECK(cudaGetLastError());
  ::ops::cuda::launch_kernel(kernel::causal_conv1d_prefill_state_kernel,
                             cuda::to_dim3(plan.state_launch.grid), cuda::to_dim3(plan.state_launch.block), 0,
                             stream, xs, s_in, s_out, channels, plan.tokens);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace

void run_causal_conv1d(const CausalConvPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                       const drelix::Tensor& conv_state_in, const drelix::Tensor& conv_state_out,
                       const drelix::Tensor& out0, const drelix::Tensor& out1, const drelix::Tensor& out2,
                       cudaStream_t stream) {
  switch (plan.profile) {
    case 0:
      launch_profile<4096>(plan, x, weight, conv_state_in, conv_state_out, out0, out1, out2, stream);
      return;
    case 1:
      launch_profile<6144>(plan, x, weight, conv_state_in, conv_state_out, out0, out1, out2, stream);
      return;
    default:
      throw std::logic_error("causal_conv1d: unhandled split geometry");
  }
}

}  // namespace ops::detail
