#pragma once
// Q8 whole-K MMA launch template: checks, token slicing, variant choice,
// the once-per-variant shared-memory raise, launch and launch check.
// Included only by .cu files.

#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/q8/q8_a16_mma.cuh"
#include "ops/linear/q8/q8_mma_plan.h"

namespace ops::detail {

template <typename Schedule, bool Complete, bool PaddingFree, typename Output, typename Epilogue,
          typename Rows>
void q8_mma_launch_variant(const KernelLaunch& launch, const Q8LinearOperands& operands, const Output& output,
                           const Epilogue& epilogue, const Rows& rows, std::int64_t first, std::int64_t count,
                           cudaStream_t stream) {
  constexpr auto kernel = q8_a16_mma_kernel<Schedule, Complete, PaddingFree, Output, Epilogue, Rows>;
  ::ops::cuda::prepare_launch<kernel>(launch);
  ::ops::cuda::launch_kernel(kernel, launch, stream, operands, output, epilogue, rows,
                             static_cast<int>(first), static_cast<int>(count));
}

// Only variants that can run are built: a guarded-only schedule never takes
// the complete variant, and a unit whose entry admits only padding-free
// weights (PaddingFreeOnly: padded K equal to K) never the padded one; such
// a call (which no route makes) is refused rather than computed.
template <typename Schedule, bool PaddingFreeOnly = false, typename Output, typename Epilogue, typename Rows>
void q8_mma_launch(const Q8LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                   const Rows& rows, cudaStream_t stream) {
  constexpr Q8MmaShape shape = Q8MmaShape::of<Schedule>();
  check_q8_mma(shape, operands, false);
  for_each_token_slice(operands.tokens, Schedule::kTokenTile, [&](std::int64_t first, std::int64_t count) {
    Q8MmaSliceLaunch plan = plan_q8_mma_slice(shape, operands, count);
    plan.launch.kernel = "q8_a16_mma_kernel";
    switch (plan.variant) {
      case Q8MmaVariant::Complete:
        if constexpr (Schedule::kGuardedOnly) {
          throw std::logic_error("Q8 MMA: complete variant of a guarded-only schedule");
        } else {
          q8_mma_launch_variant<Schedule, true, true>(plan.launch, operands, output, epilogue, rows, first,
                                                      count, stream);
        }
        break;
      case Q8MmaVariant::PaddingFree:
        q8_mma_launch_variant<Schedule, false, true>(plan.launch, operands, output, epilogue, rows, first,
                                                     count, stream);
        break;
      case Q8MmaVariant::Padded:
        if constexpr (PaddingFreeOnly) {
          throw std::logic_error("Q8 MMA: padded K in a unit of padding-free weights");
        } else {
          q8_mma_launch_variant<Schedule, false, false>(plan.launch, operands, output, epilogue, rows, first,
                                                        count, stream);
        }
        break;
    }
    CUDA_CHECK(cudaGetLastError());
  });
}

}  // namespace ops::detail
