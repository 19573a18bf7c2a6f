#pragma once
// The exact-token sliced-K launches of the Q8 GDN projection: one kernel per
// token count T0 with the schedule of its band (q8_gdn_input_plan.h), and
// the tables of those launches indexed by T0 - first, built from the index
// range so that every table entry is an instance of its own T0. Included
// only by the unit's .cu files.

#include <cuda_runtime.h>

#include <array>
#include <utility>

#include "ops/gdn_input_proj/q8/q8_gdn_input_plan.h"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/q8/q8_schedules.h"
#include "ops/linear/q8/q8_sliced_k_launch.cuh"

namespace ops::detail {

using Q8GdnOutput = LinearBf16SegmentedOutput<8192, 4096>;

template <int T0>
using Q8GdnExactSchedule =
    Q8A16SlicedKMmaSchedule<q8_gdn_exact_band(T0).token_tile, 8, 1, q8_gdn_exact_band(T0).min_blocks,
                            q8_gdn_exact_band(T0).scale_access, 0, 1, 0, 2048, T0, true>;

template <typename Epilogue>
using Q8GdnExactLaunch = void (*)(const Q8LinearOperands&, const Q8GdnOutput&, const Epilogue&, cudaStream_t);

template <int T0, typename Epilogue>
void q8_gdn_exact_launch(const Q8LinearOperands& operands, const Q8GdnOutput& output,
                         const Epilogue& epilogue, cudaStream_t stream) {
  q8_sliced_k_launch<Q8GdnExactSchedule<T0>>(operands, output, epilogue, Q8SlicedKIdentityRows{}, stream);
}

// Entry i launches T0 = First + i.
template <typename Epilogue, int First, int... I>
constexpr std::array<Q8GdnExactLaunch<Epilogue>, sizeof...(I)> q8_gdn_exact_table(
    std::integer_sequence<int, I...>) {
  return {&q8_gdn_exact_launch<First + I, Epilogue>...};
}

}  // namespace ops::detail
