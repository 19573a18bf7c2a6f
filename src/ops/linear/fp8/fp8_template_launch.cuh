#pragma once
// FP8 launch templates: checks, launch and launch check. Included only by
// .cu files (the generated instance units).

#include <cuda_runtime.h>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/fp8/fp8_a16_gemv.cuh"
#include "ops/linear/fp8/fp8_a16_sliced_k_mma.cuh"
#include "ops/linear/fp8/fp8_template_plan.h"

namespace ops::detail {

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void launch_fp8_a16_gemv(const Fp8A16Operands& operands, const Output& output, const Epilogue& epilogue,
                         const Rows& rows, cudaStream_t stream) {
  constexpr Fp8LaunchShape shape = Instance::shape();
  check_fp8_gemv(shape, operands);
  KernelLaunch launch = plan_fp8_gemv(shape, operands);
  launch.kernel = "fp8_a16_gemv_kernel";
  ::ops::cuda::launch_kernel(
      fp8_a16_gemv_kernel<typename Instance::ScheduleType, Instance::kStaticK, Output, Epilogue, Rows>,
      launch, stream, reinterpret_cast<const std::uint16_t*>(operands.x),
      reinterpret_cast<const unsigned char*>(operands.codes),
      reinterpret_cast<const std::uint16_t*>(operands.scales), output, epilogue, rows, operands.rows,
      operands.k);
  CUDA_CHECK(cudaGetLastError());
}

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void launch_fp8_a16_sliced_k(const Fp8A16Operands& operands, const Output& output, const Epilogue& epilogue,
                             const Rows& rows, cudaStream_t stream) {
  constexpr Fp8LaunchShape shape = Instance::shape();
  check_fp8_sliced_k(shape, operands);
  constexpr auto kernel = fp8_a16_sliced_k_mma_kernel<typename Instance::ScheduleType, Instance::kStaticK,
                                                      Output, Epilogue, Rows>;
  for_each_token_slice(operands.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    KernelLaunch launch = plan_fp8_sliced_k_slice(shape, operands, count);
    launch.kernel = "fp8_a16_sliced_k_mma_kernel";
    ::ops::cuda::prepare_launch<kernel>(launch);
    ::ops::cuda::launch_kernel(kernel, launch, stream, operands, output, epilogue, rows,
                               static_cast<int>(offset));
    CUDA_CHECK(cudaGetLastError());
  });
}

}  // namespace ops::detail
