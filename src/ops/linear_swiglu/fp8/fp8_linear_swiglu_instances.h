#pragma once
// The kernel instances of the FP8 linear_swiglu (N 34816 = gate and up rows,
// K 5120, F 17408 outputs) as data: the GEMV of T 1, the exact SIMT
// instances of T 2-4, the sliced-K and A16 MMA bands of T >= 5 and the A8
// MMA instances, with the band each token count takes. Read by the units,
// both backends and the tests. Pure.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/fp8/fp8_schedules.h"
#include "ops/linear_add/fp8/fp8_linear_add_instances.h"

namespace ops::detail {

inline constexpr int kFp8SwiGluK = 5120;
inline constexpr int kFp8SwiGluRows = 34816;

// Schedules shared with the FP8 linear_add: its GEMV, its sliced-K family
// (here with one stage), its 64 x 128 A16 MMA and its 64 x 128 A8 MMA.
using Fp8SwiGluGemv = Fp8AddGemv<kFp8SwiGluK>;
template <int T, int Codes, int Access>
using Fp8SwiGluSimt =
    Fp8ScheduleInstance<Fp8A16SimtSchedule<8, 2, Codes, T, 1, Access, 0, 1, 0, 1>, kFp8SwiGluK, T, true>;
template <int Slices, int Tokens>
using Fp8SwiGluSlicedK = Fp8AddSlicedK<Slices, Tokens, 1, kFp8SwiGluK>;
using Fp8SwiGluMma32 =
    Fp8ScheduleInstance<Fp8A16MmaSchedule<32, 64, 128, 16, 16, 1, 3, 1, 1, 1>, kFp8SwiGluK, 0, false>;
using Fp8SwiGluMma96 =
    Fp8ScheduleInstance<Fp8A16MmaSchedule<64, 96, 128, 64, 16, 1, 2, 1, 1, 1>, kFp8SwiGluK, 0, false>;
using Fp8SwiGluMma128 = Fp8AddMma128<kFp8SwiGluK>;
using Fp8SwiGluA8x16 =
    Fp8ScheduleInstance<Fp8A8MmaSchedule<16, 64, 128, 1, 2, 2, 4, 1, 1, 1, 1, 1>, kFp8SwiGluK, 0, false>;
using Fp8SwiGluA8x32 =
    Fp8ScheduleInstance<Fp8A8MmaSchedule<32, 128, 128, 2, 4, 2, 2, 1, 1, 1, 1, 1>, kFp8SwiGluK, 0, false>;
using Fp8SwiGluA8x64 = Fp8AddA8x128<kFp8SwiGluK>;

// Instances, in this order: GEMV; SIMT T 2, 3, 4; sliced-K T 5-8, 9-16,
// 17-24, 25-32; A16 MMA T 33-64, 65-96, 97 and more; A8 MMA of 16, 32 and
// 64 tokens.
inline constexpr int kFp8SwiGluInstances = 14;
inline constexpr int kFp8SwiGluSimt = 1, kFp8SwiGluA16Bands = 4, kFp8SwiGluA8 = 11;

inline constexpr Fp8LaunchShape kFp8SwiGluShapes[kFp8SwiGluInstances] = {
    Fp8SwiGluGemv::shape(),           Fp8SwiGluSimt<2, 16, 1>::shape(), Fp8SwiGluSimt<3, 16, 1>::shape(),
    Fp8SwiGluSimt<4, 8, 0>::shape(),  Fp8SwiGluSlicedK<4, 8>::shape(),  Fp8SwiGluSlicedK<4, 16>::shape(),
    Fp8SwiGluSlicedK<8, 32>::shape(), Fp8SwiGluSlicedK<4, 32>::shape(), Fp8SwiGluMma32::shape(),
    Fp8SwiGluMma96::shape(),          Fp8SwiGluMma128::shape(),         Fp8SwiGluA8x16::shape(),
    Fp8SwiGluA8x32::shape(),          Fp8SwiGluA8x64::shape(),
};

// The A16 instance of T >= 5 and the A8 instance of any T >= 1.
constexpr int fp8_linear_swiglu_a16_instance(std::int32_t t) {
  return kFp8SwiGluA16Bands + (t <= 8    ? 0
                               : t <= 16 ? 1
                               : t <= 24 ? 2
                               : t <= 32 ? 3
                               : t <= 64 ? 4
                               : t <= 96 ? 5
                                         : 6);
}
constexpr int fp8_linear_swiglu_a8_instance(std::int32_t t) {
  return kFp8SwiGluA8 + (t <= 16 ? 0 : t <= 32 ? 1 : t <= 64 ? 2 : t <= 96 ? 1 : 2);
}

// Provided by the device backend: instance `index` writes bf16(silu(gate) x
// up) of x into out [17408, T] (token stride 17408); the A8 instances
// quantise x into `planes` first.
void launch_fp8_linear_swiglu_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, const Fp8A8Workspace* planes,
                                       cudaStream_t stream);

}  // namespace ops::detail
