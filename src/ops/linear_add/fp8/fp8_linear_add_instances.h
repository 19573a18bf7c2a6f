#pragma once
// The kernel instances of the FP8 linear_add (N 5120, K 6144 or 17408) as
// data: per K, the GEMV of T 1, the exact SIMT instances of T 2-4, the
// sliced-K and A16 MMA bands of T >= 5 and the A8 MMA bands, with the last
// token count each band serves. Read by the units, both backends and the
// tests. Pure.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/fp8/fp8_schedules.h"

namespace ops::detail {

template <int K>
using Fp8AddGemv = Fp8ScheduleInstance<Fp8A16GemvSchedule<8, 2, 8, 4, 0, 2, 2>, K, 0, false>;
template <int T, int K>
using Fp8AddSimt = Fp8ScheduleInstance<Fp8A16SimtSchedule<8, 1, 16, T, 1, 0, 0, 1, 0, 1>, K, T, true>;
template <int Slices, int Tokens, int Stages, int K>
using Fp8AddSlicedK =
    Fp8ScheduleInstance<Fp8A16SlicedKMmaSchedule<Slices, Tokens, 2, 0, 1, 1, Stages>, K, 0, false>;
template <int K>
using Fp8AddMma64 = Fp8ScheduleInstance<Fp8A16MmaSchedule<64, 64, 128, 32, 16, 2, 2, 1, 1, 1>, K, 0, false>;
template <int K>
using Fp8AddMma128 = Fp8ScheduleInstance<Fp8A16MmaSchedule<64, 128, 64, 64, 16, 2, 2, 1, 1, 1>, K, 0, false>;
template <int K>
using Fp8AddA8x32 =
    Fp8ScheduleInstance<Fp8A8MmaSchedule<32, 32, 128, 1, 2, 3, 3, 1, 1, 1, 1, 1>, K, 0, false>;
template <int K>
using Fp8AddA8x64 =
    Fp8ScheduleInstance<Fp8A8MmaSchedule<64, 64, 128, 2, 2, 3, 2, 1, 1, 1, 1, 1>, K, 0, false>;
template <int K>
using Fp8AddA8x128 =
    Fp8ScheduleInstance<Fp8A8MmaSchedule<64, 128, 128, 2, 4, 2, 2, 1, 1, 1, 1, 1>, K, 0, false>;

// Instances per K, in this order: GEMV, SIMT T 2, 3, 4, four sliced-K bands
// (T 5-8, 9-16, 17-32, 33-64), two A16 MMA bands (65-128, 129 and more),
// three A8 bands (1-64, 65-128, 129 and more).
inline constexpr int kFp8AddInstances = 13;
inline constexpr int kFp8AddSimt = 1, kFp8AddA16Bands = 4, kFp8AddA8Bands = 10;

template <int K, bool Wide>
struct Fp8AddTable {
  using SlicedK17 = Fp8AddSlicedK<Wide ? 8 : 4, Wide ? 32 : 16, Wide ? 1 : 2, K>;
  using SlicedK33 = Fp8AddSlicedK<Wide ? 2 : 4, Wide ? 64 : 32, Wide ? 2 : 1, K>;
  static constexpr Fp8LaunchShape kShapes[kFp8AddInstances] = {
      Fp8AddGemv<K>::shape(),
      Fp8AddSimt<2, K>::shape(),
      Fp8AddSimt<3, K>::shape(),
      Fp8AddSimt<4, K>::shape(),
      Fp8AddSlicedK<8, 8, 2, K>::shape(),
      Fp8AddSlicedK<8, 16, 2, K>::shape(),
      SlicedK17::shape(),
      SlicedK33::shape(),
      Fp8AddMma64<K>::shape(),
      Fp8AddMma128<K>::shape(),
      Fp8AddA8x32<K>::shape(),
      Fp8AddA8x64<K>::shape(),
      Fp8AddA8x128<K>::shape(),
  };
};
using Fp8AddK6144 = Fp8AddTable<6144, false>;
using Fp8AddK17408 = Fp8AddTable<17408, true>;

// The launch shape of instance `index` for K (6144, else 17408).
constexpr const Fp8LaunchShape& fp8_linear_add_shape(int k, int index) {
  return k == 6144 ? Fp8AddK6144::kShapes[index] : Fp8AddK17408::kShapes[index];
}

// The A16 band of T >= 5 (0-5 over the sliced-K and MMA bands) and the A8
// band of any T (0-2).
constexpr int fp8_linear_add_a16_band(std::int32_t t) {
  return t <= 8 ? 0 : t <= 16 ? 1 : t <= 32 ? 2 : t <= 64 ? 3 : t <= 128 ? 4 : 5;
}
constexpr int fp8_linear_add_a8_band(std::int32_t t) { return t <= 64 ? 0 : t <= 128 ? 1 : 2; }

// Provided by the device backend: instance `index` for the weight's K (6144
// or 17408) adds W x into residual_out in place; the A8 instances quantise x
// into `planes` first.
void launch_fp8_linear_add_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                    const drelix::Tensor& residual_out, const Fp8A8Workspace* planes,
                                    cudaStream_t stream);

}  // namespace ops::detail
