#pragma once
// The kernel instances of the Q4 linear_add (N 5120, K 6144) as data, in
// route order: the schedule types, their bands, and the last token count
// each serves. Pure; any thread.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/common/nibble_band_plan.h"
#include "ops/linear/common/nibble_schedules.h"

namespace ops::detail {

using Q4AddGemv = Q4A16GemvSchedule<1, 8, 16, 1, 0, 0, 0, 0, 0, 0, 96, 1>;
using Q4AddSlicedK4 = Q4A16SlicedKMmaSchedule<16, 8, 8, 1, 1, 0, 6, 6144, 4, 0>;
using Q4AddSlicedK8 = Q4A16SlicedKMmaSchedule<16, 8, 8, 1, 1, 0, 6, 6144, 8, 0>;
using Q4AddSlicedK16 = Q4A16SlicedKMmaSchedule<16, 16, 8, 1, 1, 0, 6, 6144, 16, 0>;
using Q4AddSlicedK24 = Q4A16SlicedKMmaSchedule<16, 24, 8, 1, 1, 0, 6, 6144, 24, 0>;
using Q4AddSlicedK32 = Q4A16SlicedKMmaSchedule<16, 32, 8, 1, 1, 0, 6, 6144, 32, 0>;
using Q4AddMma32 = Q4A16MmaSchedule<32, 32, 64, 16, 16, 3, 2, 0, 1, 1, 1, 3>;
using Q4AddMma64 = Q4A16MmaSchedule<32, 64, 64, 16, 32, 3, 2, 0, 1, 1, 1, 3>;
using Q4AddMma128 = Q4A16MmaSchedule<64, 128, 64, 64, 32, 2, 1, 0, 1, 1, 1, 2>;

inline constexpr int kQ4LinearAddInstances = 9;

struct Q4LinearAddRow {
  std::int32_t last_t;
  NibbleBand band;
};

inline constexpr Q4LinearAddRow kQ4LinearAddRows[kQ4LinearAddInstances] = {
    {1, NibbleBand::gemv<Q4AddGemv>()},
    {4, NibbleBand::sliced_k_of<Q4AddSlicedK4>()},
    {8, NibbleBand::sliced_k_of<Q4AddSlicedK8>()},
    {16, NibbleBand::sliced_k_of<Q4AddSlicedK16>()},
    {24, NibbleBand::sliced_k_of<Q4AddSlicedK24>()},
    {32, NibbleBand::sliced_k_of<Q4AddSlicedK32>()},
    {96, NibbleBand::mma_of<Q4AddMma32>()},
    {192, NibbleBand::mma_of<Q4AddMma64>()},
    {2147483647, NibbleBand::mma_of<Q4AddMma128>()},
};

// The instance of the route row serving t (at least 1).
constexpr int q4_linear_add_instance(std::int32_t t) {
  for (int i = 0; i < kQ4LinearAddInstances; ++i) {
    if (t <= kQ4LinearAddRows[i].last_t) return i;
  }
  return kQ4LinearAddInstances - 1;
}

// Provided by the device backend: instance `index` adds W x into
// residual_out in place.
void launch_q4_linear_add_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& residual_out, cudaStream_t stream);

}  // namespace ops::detail
