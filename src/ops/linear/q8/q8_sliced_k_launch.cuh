#pragma once
// Q8 sliced-K launch template: checks one call against the schedule, slices
// the tokens, picks the full-tile or guarded variant, raises the variant's
// shared-memory limit once when it needs dynamic memory, launches and checks.
// Included only by .cu files (the generated instance units).

#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_a16_sliced_k_mma.cuh"
#include "ops/linear/q8/q8_sliced_k_plan.h"

namespace ops::detail {

// Row mappings that pair tile rows across two halves of the weight set this.
template <typename Rows>
inline constexpr bool kQ8PairedRows = false;

// FixedRows: the operand rows every call of this instance has (its unit's
// fixed shape), or 0; an output type with fixed rows gives its own. With
// them and a static K of whole chunks every tile is complete, so only the
// complete-tiles variant is built, and a call without complete tiles (which
// no route makes) is refused rather than computed.
template <typename Schedule, std::int64_t FixedRows = 0, typename Output, typename Epilogue, typename Rows>
void q8_sliced_k_launch(const Q8LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                        const Rows& rows, cudaStream_t stream) {
  constexpr Q8SlicedKShape shape = Q8SlicedKShape::of<Schedule>();
  constexpr bool kCompleteOnly = sliced_k_always_complete(
      FixedRows != 0 ? FixedRows : kLinearOutputFixedRows<Output>, shape.static_k, shape.chunk);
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
        } else if constexpr (kCompleteOnly) {
          throw std::logic_error("Q8 sliced-K: fixed-shape instance called without complete tiles");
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
