#pragma once
// The units of the Q4 linear_swiglu (weight [34816, 5120]: gate rows 0-17407,
// up rows 17408-34815; out [17408, T]) and the execution of a plan: the GEMV
// pair (T 1), the small-T sliced-K instances (T 2-32; 16-row tiles of 8 gate
// and the 8 matching up rows), the split-half-pair MMA launch (64-row tiles
// of 32 gate and the 32 matching up rows; 128 or 40 tokens per block) and
// the 128-token prefix with a short tail. Code 2 projects through a BF16
// scratch carved from the caller's arena (ops::linear_a16, then
// ops::silu_mul). Host code on the caller's thread; the units enqueue on the
// caller's stream.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/common/nibble_band_plan.h"
#include "ops/linear/common/nibble_schedules.h"
#include "ops/linear_swiglu/linear_swiglu_routes.h"

namespace ops::detail {

inline constexpr std::int32_t kQ4SwiGluRows = 34816;
inline constexpr std::int32_t kQ4SwiGluOutputs = 17408;
inline constexpr std::int32_t kQ4SwiGluK = 5120;

using Q4SwiGluSmallT8 = Q4A16SlicedKMmaSchedule<16, 8, 8, 1, 1, 0, 6, 5120, 8, 1>;
using Q4SwiGluSmallT16 = Q4A16SlicedKMmaSchedule<16, 16, 8, 1, 1, 0, 4, 5120, 16, 1>;
using Q4SwiGluSmallT24 = Q4A16SlicedKMmaSchedule<16, 24, 8, 1, 1, 0, 3, 5120, 24, 1>;
using Q4SwiGluSmallT32 = Q4A16SlicedKMmaSchedule<16, 32, 8, 1, 1, 0, 2, 5120, 32, 1>;
using Q4SwiGluPair128 = Q4A16MmaSchedule<64, 128, 64, 64, 16, 2, 1, 0, 1, 1, 1, 2>;
using Q4SwiGluPair40 = Q4A16MmaSchedule<64, 40, 64, 64, 8, 2, 1, 0, 1, 1, 1, 2>;

// The small-T instances by (T - 1) / 8, and the split-half-pair launches.
inline constexpr NibbleBand kQ4SwiGluSmallT[4] = {
    NibbleBand::sliced_k_of<Q4SwiGluSmallT8>(), NibbleBand::sliced_k_of<Q4SwiGluSmallT16>(),
    NibbleBand::sliced_k_of<Q4SwiGluSmallT24>(), NibbleBand::sliced_k_of<Q4SwiGluSmallT32>()};
inline constexpr NibbleBand kQ4SwiGluPair128 = NibbleBand::mma_of<Q4SwiGluPair128>();
inline constexpr NibbleBand kQ4SwiGluPair40 = NibbleBand::mma_of<Q4SwiGluPair40>();

// The small-T instance of T; std::invalid_argument "Q4 LinearSwiGLU exact
// small-T requires T=2..32" outside 2..32.
int q4_linear_swiglu_small_t_instance(std::int32_t t);

// Code 4's cut of T: the 128-token prefix and the tail (0: every token runs
// the 128-token launch).
struct Q4LinearSwiGluSplit {
  std::int32_t prefix = 0;
  std::int32_t tail = 0;
};
Q4LinearSwiGluSplit q4_linear_swiglu_split(std::int32_t t);

// Plans again from the operands ("q4 linear_swiglu: plan does not match the
// exact problem"), then runs the code's units.
void q4_linear_swiglu_execute(const Q4LinearSwiGluPlan& plan, const drelix::Tensor& x,
                              const drelix::Weight& weight, const drelix::Tensor& out,
                              drelix::DeviceArena* workspace, cudaStream_t stream);

// Unit entries, each (x, weight, out, stream).
void q4_linear_swiglu_gemv(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                           cudaStream_t stream);
void q4_linear_swiglu_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& out, cudaStream_t stream);
void q4_linear_swiglu_mma(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                          cudaStream_t stream);
void q4_linear_swiglu_mma_tail(const drelix::Tensor& x, const drelix::Weight& weight,
                               const drelix::Tensor& out, cudaStream_t stream);

// Provided by the device backend.
void launch_q4_linear_swiglu_gemv_pair(const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, cudaStream_t stream);
void launch_q4_linear_swiglu_small_t(int instance, const drelix::Tensor& x, const drelix::Weight& weight,
                                     const drelix::Tensor& out, cudaStream_t stream);
// Token tile 128 or 40; every slice of at most 65535 tiles.
void launch_q4_linear_swiglu_half_pair(int token_tile, const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops::detail
