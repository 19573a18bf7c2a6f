#pragma once
// Q8 grouped sliced-K launch template: checks, token slicing, variant
// choice, the once-per-variant shared-memory raise, launch and launch check.
// Included only by .cu files.

#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_a16_grouped_sliced_k_mma.cuh"
#include "ops/linear/q8/q8_grouped_sliced_k_plan.h"
#include "ops/linear/q8/q8_sliced_k_plan.h"

namespace ops::detail {

// FixedRows as for the plain sliced-K launch: with fixed operand rows and
// a fixed K of whole chunks only the complete-tiles variant is built.
template <typename Schedule, std::int64_t FixedRows = 0, typename Output, typename Epilogue>
void q8_grouped_sliced_k_launch(const Q8LinearOperands& operands, const Output& output,
                                const Epilogue& epilogue, cudaStream_t stream) {
  constexpr Q8GroupedShape shape = Q8GroupedShape::of<Schedule>();
  constexpr bool kCompleteOnly =
      shape.fixed_k && sliced_k_always_complete(FixedRows != 0 ? FixedRows : kLinearOutputFixedRows<Output>,
                                                shape.static_k, shape.chunk);
  check_q8_grouped_sliced_k(shape, operands);
  for_each_token_slice(operands.tokens, Schedule::kTokenTile, [&](std::int64_t first, std::int64_t count) {
    Q8GroupedSliceLaunch plan = plan_q8_grouped_sliced_k_slice(shape, operands, count);
    plan.launch.kernel = "q8_a16_grouped_sliced_k_mma_kernel";
    if (plan.complete_tiles) {
      constexpr auto kernel = q8_a16_grouped_sliced_k_mma_kernel<Schedule, true, Output, Epilogue>;
      ::ops::cuda::prepare_launch<kernel>(plan.launch);
      ::ops::cuda::launch_kernel(kernel, plan.launch, stream, operands, output, epilogue,
                                 static_cast<int>(first), static_cast<int>(count));
    } else if constexpr (kCompleteOnly) {
      throw std::logic_error("Q8 grouped sliced-K: fixed-shape instance called without complete tiles");
    } else {
      constexpr auto kernel = q8_a16_grouped_sliced_k_mma_kernel<Schedule, false, Output, Epilogue>;
      ::ops::cuda::prepare_launch<kernel>(plan.launch);
      ::ops::cuda::launch_kernel(kernel, plan.launch, stream, operands, output, epilogue,
                                 static_cast<int>(first), static_cast<int>(count));
    }
    CUDA_CHECK(cudaGetLastError());
  });
}

}  // namespace ops::detail
