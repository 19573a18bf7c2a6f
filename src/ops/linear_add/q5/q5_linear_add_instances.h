#pragma once
// The kernel schedules of the Q5 linear_add (N 5120, K 6144 or 17408) by
// schedule code, as data: code 0 the exact direct SIMT schedule of T 1-4 and
// the weight's K, codes 1-8 sliced-K, 9-11 whole-K MMA (11 with the tile
// epilogue). Read by the planner, both backends and the parity test. Pure.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/common/nibble_band_plan.h"
#include "ops/linear/common/nibble_schedules.h"

namespace ops::detail {

template <int T, int K>
using Q5AddSimt = Q5A16DirectSimtSchedule<1, T, 2, 8, 16, K, true>;
using Q5AddSlicedK1 = Q5A16SlicedKMmaSchedule<16, 8, 4, 2, 1, 0, 2, 0, 8, 0>;
using Q5AddSlicedK2 = Q5A16SlicedKMmaSchedule<16, 16, 4, 2, 1, 0, 2, 0, 16, 0>;
using Q5AddSlicedK3 = Q5A16SlicedKMmaSchedule<16, 24, 4, 2, 1, 0, 2, 0, 24, 0>;
using Q5AddSlicedK4 = Q5A16SlicedKMmaSchedule<32, 32, 4, 2, 1, 0, 2, 0, 32, 0>;
using Q5AddSlicedK5 = Q5A16SlicedKMmaSchedule<32, 24, 4, 2, 1, 0, 2, 0, 24, 1>;
using Q5AddSlicedK6 = Q5A16SlicedKMmaSchedule<32, 32, 4, 1, 1, 0, 2, 0, 32, 0>;
using Q5AddSlicedK7 = Q5A16SlicedKMmaSchedule<32, 32, 2, 2, 1, 0, 2, 0, 32, 0>;
using Q5AddSlicedK8 = Q5A16SlicedKMmaSchedule<32, 64, 2, 1, 1, 0, 2, 0, 64, 0>;
using Q5AddMma9 = Q5A16MmaSchedule<32, 32, 128, 16, 16, 2, 2, 0, 1, 1, 1, 2>;
using Q5AddMma10 = Q5A16MmaSchedule<32, 128, 64, 32, 32, 2, 1, 0, 1, 1, 1, 2>;
using Q5AddMma11 = Q5A16MmaSchedule<64, 128, 64, 64, 32, 2, 1, 0, 1, 1, 1, 2>;

// The largest schedule code with a kernel (12 is the prefix-and-tail split).
inline constexpr int kQ5LinearAddKernelCodes = 12;

// The band of a kernel code 1-11.
inline constexpr NibbleBand kQ5LinearAddBands[kQ5LinearAddKernelCodes] = {
    {},
    NibbleBand::sliced_k_of<Q5AddSlicedK1>(),
    NibbleBand::sliced_k_of<Q5AddSlicedK2>(),
    NibbleBand::sliced_k_of<Q5AddSlicedK3>(),
    NibbleBand::sliced_k_of<Q5AddSlicedK4>(),
    NibbleBand::sliced_k_of<Q5AddSlicedK5>(),
    NibbleBand::sliced_k_of<Q5AddSlicedK6>(),
    NibbleBand::sliced_k_of<Q5AddSlicedK7>(),
    NibbleBand::sliced_k_of<Q5AddSlicedK8>(),
    NibbleBand::mma_of<Q5AddMma9>(),
    NibbleBand::mma_of<Q5AddMma10>(),
    NibbleBand::mma_of<Q5AddMma11>(),
};

// The direct SIMT band of code 0 for T 1-4 and K 6144 or 17408 (callers
// have checked both).
constexpr NibbleBand q5_linear_add_simt_band(int t, int k) {
  NibbleBand band = NibbleBand::simt_of<Q5AddSimt<1, 6144>>();
  band.simt.tokens = t;
  band.simt.static_k = k;
  return band;
}

// The band a kernel code (0-11) launches for T tokens of a K-wide weight.
constexpr NibbleBand q5_linear_add_band(int code, int t, int k) {
  return code == 0 ? q5_linear_add_simt_band(t, k) : kQ5LinearAddBands[code];
}

// Provided by the device backend; each adds W x into residual_out in place.
// The direct SIMT instance of T (1-4) and K (6144 or 17408).
void launch_q5_linear_add_simt(int t, int k, const drelix::Tensor& x, const drelix::Weight& weight,
                               const drelix::Tensor& residual_out, cudaStream_t stream);
// Codes 1-8.
void launch_q5_linear_add_sliced_k(int code, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& residual_out, cudaStream_t stream);
// Codes 9-11.
void launch_q5_linear_add_mma(int code, const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& residual_out, cudaStream_t stream);

}  // namespace ops::detail
