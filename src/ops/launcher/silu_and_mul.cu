// Cuda backend of ops::silu_mul: launches the planned kernel (per token slice
// on the split-row route).
#include "core/cuda_check.h"
#include "ops/kernel/silu_and_mul.cuh"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/launcher/silu_and_mul_plan.h"

namespace ops::detail {

void run_silu_mul(const SiluMulPlan& plan, const drelix::Tensor& gate, const drelix::Tensor& up,
                  const drelix::Tensor& out, cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  const auto* g = reinterpret_cast<const __nv_bfloat16*>(gate.data);
  const auto* u = reinterpret_cast<const __nv_bfloat16*>(up.data);
  auto* o = reinterpret_cast<__nv_bfloat16*>(out.data);
  switch (plan.route) {
    case SiluMulRoute::Pairs:
      ::ops::cuda::launch_kernel(kernel::silu_and_mul_kernel, grid, block, 0, stream, g, u, o, plan.elements);
      CUDA_CHECK(cudaGetLastError());
      break;
    case SiluMulRoute::Scalar:
      ::ops::cuda::launch_kernel(kernel::silu_and_mul_scalar_kernel, grid, block, 0, stream, g, u, o,
                                 plan.elements);
      CUDA_CHECK(cudaGetLastError());
      break;
    case SiluMulRoute::Dim0Split: {
      const std::int64_t tokens = out.ne[1];
      const std::int64_t gate_stride = gate.nb[1] / 2;
      const std::int64_t up_stride = up.nb[1] / 2;
      for (std::int32_t s = 0; s < plan.slices; ++s) {
        const TokenSlice slice = token_slice(tokens, s);
        const dim3 slice_grid(grid.x, static_cast<unsigned>(slice.count), 1);
        ::ops::cuda::launch_kernel(kernel::silu_and_mul_dim0_split_kernel, slice_grid, block, 0, stream,
                                   g + slice.begin * gate_stride, gate_stride, u + slice.begin * up_stride,
                                   up_stride, o + static_cast<std::int64_t>(slice.begin) * out.ne[0],
                                   out.ne[0]);
        CUDA_CHECK(cudaGetLastError());
      }
      break;
    }
    case SiluMulRoute::StridedInput: {
      kernel::SiluStridedShape shape{};
      for (int i = 0; i < 4; ++i) {
        shape.ne[i] = out.ne[i];
        shape.gate_nb[i] = gate.nb[i];
        shape.up_nb[i] = up.nb[i];
      }
      ::ops::cuda::launch_kernel(kernel::silu_and_mul_strided_input_kernel, grid, block, 0, stream,
                                 reinterpret_cast<const char*>(gate.data),
                                 reinterpret_cast<const char*>(up.data), o, shape, plan.elements);
      CUDA_CHECK(cudaGetLastError());
      break;
    }
  }
}

}  // namespace ops::detail
