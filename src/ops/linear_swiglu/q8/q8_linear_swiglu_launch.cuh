#pragma once
// The cuda launch of one Q8 linear_swiglu instance (index I of
// kQ8SwiGluInstances): sliced-K instances with paired rows of half G (their
// fixed output row length) and the fragment epilogue, MMA instances with the
// row-major gate/up rows of half N / 2 and the tile epilogue; and the launch
// table of a range of instances. Included only by the unit .cu files.

#include <cuda_runtime.h>

#include <array>
#include <utility>

#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/q8/q8_band_plan.h"
#include "ops/linear/q8/q8_mma_launch.cuh"
#include "ops/linear/q8/q8_mma_plan.h"
#include "ops/linear/q8/q8_sliced_k_launch.cuh"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_instances.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_output.cuh"
#include "ops/linear_swiglu/row_major_mma_epilogue.cuh"

namespace ops::detail {

template <int I>
void q8_linear_swiglu_launch(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                             cudaStream_t stream) {
  using Schedule = Q8SwiGluSchedule<I>;
  constexpr Q8ScheduleDescriptor d = kQ8SwiGluInstances[I];
  const Q8LinearOperands operands = q8_band_operands(x, weight);
  if constexpr (d.family == Q8ScheduleFamily::Mma) {
    check_q8_mma(Q8MmaShape::of<Schedule>(), operands, true);
    q8_mma_launch<Schedule, true>(operands, LinearBf16Output{out.data, out.ne[0]},
                                  SwiGluRowMajorMmaEpilogue{},
                                  SwiGluRowMajorMmaRows<Schedule>{weight.rows / 2}, stream);
  } else {
    constexpr int G = d.output_rows;
    // The weight holds the gate and up rows of the G outputs.
    q8_sliced_k_launch<Schedule, 2 * G>(operands, LinearBf16Output{out.data, G}, Q8SwiGluDirectEpilogue<G>{},
                                        Q8SwiGluPairedRows<G>{}, stream);
  }
}

using Q8LinearSwiGluLaunch = void (*)(const drelix::Tensor&, const drelix::Weight&, const drelix::Tensor&,
                                      cudaStream_t);

template <int First, int... I>
constexpr std::array<Q8LinearSwiGluLaunch, sizeof...(I)> q8_linear_swiglu_launches(
    std::integer_sequence<int, I...>) {
  return {&q8_linear_swiglu_launch<First + I>...};
}

template <int First, int Count>
void q8_linear_swiglu_launch_in(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                const drelix::Tensor& out, cudaStream_t stream) {
  static constexpr auto kLaunches =
      q8_linear_swiglu_launches<First>(std::make_integer_sequence<int, Count>{});
  kLaunches[static_cast<std::size_t>(index - First)](x, weight, out, stream);
}

}  // namespace ops::detail
