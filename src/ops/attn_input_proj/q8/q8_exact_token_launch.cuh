#pragma once
// The exact-token and grouped launches of the Q8 K-2048 split-K projections:
// one sliced-K kernel per token count T0 with the schedule of its band, the
// tables of those launches indexed by T0 - first (built from the index range,
// so entry i is the instance of its own T0), and the grouped kernel of a
// capacity. Included only by the units' .cu files.

#include <cuda_runtime.h>

#include <array>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "ops/attn_input_proj/q8/q8_exact_token_bands.h"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/q8/q8_grouped_sliced_k_launch.cuh"
#include "ops/linear/q8/q8_schedules.h"
#include "ops/linear/q8/q8_sliced_k_launch.cuh"

namespace ops::detail {

template <int T0>
using Q8ExactTokenSchedule =
    Q8A16SlicedKMmaSchedule<q8_exact_token_band(T0).token_tile, 8, 1, q8_exact_token_band(T0).min_blocks,
                            q8_exact_token_band(T0).scale_access, 0, 1, 0, 2048, T0, true>;

template <typename Output, typename Epilogue>
using Q8ExactTokenLaunch = void (*)(const Q8LinearOperands&, const Output&, const Epilogue&, cudaStream_t);

template <int T0, typename Output, typename Epilogue>
void q8_exact_token_launch(const Q8LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                           cudaStream_t stream) {
  q8_sliced_k_launch<Q8ExactTokenSchedule<T0>>(operands, output, epilogue, Q8SlicedKIdentityRows{}, stream);
}

// Entry i launches T0 = First + i.
template <typename Output, typename Epilogue, int First, int... I>
constexpr std::array<Q8ExactTokenLaunch<Output, Epilogue>, sizeof...(I)> q8_exact_token_table(
    std::integer_sequence<int, I...>) {
  return {&q8_exact_token_launch<First + I, Output, Epilogue>...};
}

// The grouped kernel of entry `Index` of kQ8GroupedCapacities.
template <int Index>
using Q8GroupedCapacitySchedule =
    Q8A16GroupedSlicedKMmaSchedule<kQ8GroupedCapacities[Index].capacity, kQ8GroupedCapacities[Index].k_slices,
                                   kQ8GroupedCapacities[Index].token_groups, 1,
                                   kQ8GroupedCapacities[Index].min_blocks, 2048, 1, 1, false, true>;

// The smallest capacity holding T, or -1.
constexpr int q8_grouped_capacity_index(int t) {
  for (int i = 0; i < static_cast<int>(std::size(kQ8GroupedCapacities)); ++i) {
    if (t <= kQ8GroupedCapacities[i].capacity) return i;
  }
  return -1;
}

template <typename Output>
void q8_grouped_capacity_launch(int index, const Q8LinearOperands& operands, const Output& output,
                                cudaStream_t stream) {
  switch (index) {
    case 0:
      return q8_grouped_sliced_k_launch<Q8GroupedCapacitySchedule<0>>(operands, output,
                                                                      LinearIdentityEpilogue{}, stream);
    case 1:
      return q8_grouped_sliced_k_launch<Q8GroupedCapacitySchedule<1>>(operands, output,
                                                                      LinearIdentityEpilogue{}, stream);
    case 2:
      return q8_grouped_sliced_k_launch<Q8GroupedCapacitySchedule<2>>(operands, output,
                                                                      LinearIdentityEpilogue{}, stream);
    default:
      throw std::logic_error("Q8 grouped sliced-K: no capacity holds the token count");
  }
}

}  // namespace ops::detail
