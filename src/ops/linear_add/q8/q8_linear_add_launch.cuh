#pragma once
// The cuda launch of one Q8 linear_add instance (index I of
// kQ8AddInstances) through its family's launch template, with the
// residual-add epilogue (the staged MMA epilogue for the tiled MMA
// schedules), and the launch table of a range of instances. Included only by
// the unit .cu files.

#include <cuda_runtime.h>

#include <array>
#include <utility>

#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_band_plan.h"
#include "ops/linear/q8/q8_grouped_sliced_k_launch.cuh"
#include "ops/linear/q8/q8_mma_launch.cuh"
#include "ops/linear/q8/q8_simt_launch.cuh"
#include "ops/linear/q8/q8_sliced_k_launch.cuh"
#include "ops/linear_add/q8/q8_add_epilogue.cuh"
#include "ops/linear_add/q8/q8_linear_add_instances.h"

namespace ops::detail {

template <int I>
void q8_linear_add_launch(const drelix::Tensor& x, const drelix::Weight& weight,
                          const drelix::Tensor& residual_out, cudaStream_t stream) {
  using Schedule = Q8AddSchedule<I>;
  constexpr Q8AddInstance d = kQ8AddInstances[I];
  const Q8LinearOperands operands = q8_band_operands(x, weight);
  const std::int32_t rows = d.output_rows != 0 ? d.output_rows : residual_out.ne[0];
  const LinearBf16Output output{residual_out.data, rows};
  const LinearResidualAddEpilogue residual{{residual_out.data, rows, 0}};
  // The split-K units fix their weight's rows (the output row length).
  if constexpr (d.family == Q8AddFamily::SlicedK) {
    q8_sliced_k_launch<Schedule, d.output_rows>(operands, output, residual, Q8SlicedKIdentityRows{}, stream);
  } else if constexpr (d.family == Q8AddFamily::Grouped) {
    q8_grouped_sliced_k_launch<Schedule, d.output_rows>(operands, output, residual, stream);
  } else if constexpr (d.family == Q8AddFamily::Mma) {
    q8_mma_launch<Schedule, true>(operands, output, Q8AddMmaEpilogue{}, Q8MmaIdentityRows<Schedule>{},
                                  stream);
  } else if constexpr (d.family == Q8AddFamily::Gemv) {
    q8_gemv_launch<Schedule>(operands, output, residual, stream);
  } else {
    q8_simt_launch<Schedule>(operands, output, residual, stream);
  }
}

using Q8LinearAddLaunch = void (*)(const drelix::Tensor&, const drelix::Weight&, const drelix::Tensor&,
                                   cudaStream_t);

// Instances First .. First + sizeof...(I) - 1; entry i launches First + i.
template <int First, int... I>
constexpr std::array<Q8LinearAddLaunch, sizeof...(I)> q8_linear_add_launches(
    std::integer_sequence<int, I...>) {
  return {&q8_linear_add_launch<First + I>...};
}

template <int First, int Count>
void q8_linear_add_launch_in(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                             const drelix::Tensor& residual_out, cudaStream_t stream) {
  static constexpr auto kLaunches = q8_linear_add_launches<First>(std::make_integer_sequence<int, Count>{});
  kLaunches[static_cast<std::size_t>(index - First)](x, weight, residual_out, stream);
}

}  // namespace ops::detail
