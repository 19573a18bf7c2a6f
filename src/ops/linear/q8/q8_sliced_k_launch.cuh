#pragma once
// Q8 sliced-K launch template: checks one call against the schedule, slices
// the tokens, picks the full-tile or guarded variant, raises the variant's
// shared-memory limit once when it needs dynamic memory, launches and checks.
// Included only by .cu files (the generated instance units).

#include <cuda_runtime.h>

#include <type_traits>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/q8/q8_a16_sliced_k_mma.cuh"
#include "ops/linear/q8/q8_sliced_k_plan.h"

namespace ops::detail {

// Row mappings that pair tile rows across two halves of the weight set this.
template <typename Rows>
inline constexpr bool kQ8PairedRows = false;

template <typename Schedule, typename Output, typename Epilogue, typename Rows>
void q8_sliced_k_launch(const Q8LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                        const Rows& rows, cudaStream_t stream) {
  constexpr Q8SlicedKShape shape = Q8SlicedKShape::of<Schedule>();
  check_q8_sliced_k(shape, operands, kQ8PairedRows<Rows>);
  for_each_token_slice(
      operands.tokens, Schedule::kTokensPerBlock, [&](std::int64_t offset, std::int64_t count) {
        Q8SlicedKSliceLaunch plan = plan_q8_sliced_k_slice(shape, operands, count);
        plan.launch.kernel = "q8_a16_sliced_k_mma_kernel";
        const int token_offset = static_cast<int>(offset);
        if (plan.full_tiles) {
          constexpr auto kernel = q8_a16_sliced_k_mma_kernel<Schedule, true, Output, Epilogue, Rows>;
          ::ops::cuda::prepare_launch<kernel>(plan.launch);
          ::ops::cuda::launch_kernel(kernel, plan.launch, stream, operands, output, epilogue, rows,
                                     token_offset);
        } else {
          constexpr auto kernel = q8_a16_sliced_k_mma_kernel<Schedule, false, Output, Epilogue, Rows>;
          ::ops::cuda::prepare_launch<kernel>(plan.launch);
          ::ops::cuda::launch_kernel(kernel, plan.launch, stream, operands, output, epilogue, rows,
                                     token_offset);
        }
        CUDA_CHECK(cudaGetLastError());
      });
}

}  // namespace ops::detail
