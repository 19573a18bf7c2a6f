#pragma once
// Q8 GEMV and SIMT launch templates: checks, token slicing (SIMT), variant
// choice, launch and launch check. Included only by .cu files.

#include <cuda_runtime.h>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/q8/q8_simt_kernels.cuh"
#include "ops/linear/q8/q8_simt_plan.h"

namespace ops::detail {

template <typename Schedule, typename Output, typename Epilogue>
void q8_gemv_launch(const Q8LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                    cudaStream_t stream) {
  constexpr Q8SimtShape shape = Schedule::shape();
  check_q8_gemv(shape, operands);
  Q8SimtSliceLaunch plan = plan_q8_gemv(shape, operands);
  plan.launch.kernel = "q8_a16_gemv_kernel";
  if (plan.full_tiles) {
    ::ops::cuda::launch_kernel(q8_a16_gemv_kernel<Schedule, true, Output, Epilogue>, plan.launch, stream,
                               operands, output, epilogue);
  } else {
    ::ops::cuda::launch_kernel(q8_a16_gemv_kernel<Schedule, false, Output, Epilogue>, plan.launch, stream,
                               operands, output, epilogue);
  }
  CUDA_CHECK(cudaGetLastError());
}

template <typename Schedule, bool FullTiles, bool WholeK, typename Output, typename Epilogue>
void q8_simt_launch_variant(const KernelLaunch& launch, const Q8LinearOperands& o, const Output& output,
                            const Epilogue& epilogue, std::int64_t first, std::int64_t count,
                            cudaStream_t stream) {
  const auto* x = reinterpret_cast<const std::uint16_t*>(o.x) + first * o.k;
  ::ops::cuda::launch_kernel(q8_a16_simt_kernel<Schedule, FullTiles, WholeK, Output, Epilogue>, launch,
                             stream, x, reinterpret_cast<const unsigned char*>(o.codes),
                             reinterpret_cast<const unsigned char*>(o.scales), output, epilogue, o.rows, o.k,
                             static_cast<int>(count), o.padded_k, static_cast<int>(first));
}

template <typename Schedule, typename Output, typename Epilogue>
void q8_simt_launch(const Q8LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                    cudaStream_t stream) {
  constexpr Q8SimtShape shape = Schedule::shape();
  validate_q8_template_operands(operands);
  const bool whole_k = q8_simt_whole_k(shape, operands.k);
  for_each_token_slice(operands.tokens, Schedule::kTokenTile, [&](std::int64_t first, std::int64_t count) {
    Q8SimtSliceLaunch plan = plan_q8_simt_slice(shape, operands, count);
    plan.launch.kernel = "q8_a16_simt_kernel";
    if (plan.full_tiles && whole_k) {
      q8_simt_launch_variant<Schedule, true, true>(plan.launch, operands, output, epilogue, first, count,
                                                   stream);
    } else if (plan.full_tiles) {
      q8_simt_launch_variant<Schedule, true, false>(plan.launch, operands, output, epilogue, first, count,
                                                    stream);
    } else if (whole_k) {
      q8_simt_launch_variant<Schedule, false, true>(plan.launch, operands, output, epilogue, first, count,
                                                    stream);
    } else {
      q8_simt_launch_variant<Schedule, false, false>(plan.launch, operands, output, epilogue, first, count,
                                                     stream);
    }
    CUDA_CHECK(cudaGetLastError());
  });
}

}  // namespace ops::detail
