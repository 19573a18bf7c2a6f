#pragma once
// The NVFP4 linear_swiglu units of the weight 34816 x 5120 (gate rows
// [0, 17408), up rows [17408, 34816)): decode (GEMV, T = 1), small T (exact
// SIMT at T = 2, sliced-K tiles of 8 and 16 tokens up to T = 16), A4 MMA
// (5 <= T <= 255, four token tiles) and the A4 TMA GEMM (T >= 256). Each
// fuses bf16(silu(gate) x up) into its epilogue; the gate and up sums never
// reach memory. The kernel instances are one constexpr table; the cuda
// backend launches them, the host backend makes the same checks and slices
// and computes with the reference in the instance's rounding. Runs on the
// calling thread, enqueues on `stream`.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/nvfp4/nvfp4_operands.h"
#include "ops/linear/nvfp4/nvfp4_schedules.h"

namespace ops::detail {

enum class Nvfp4SwiGluUnit : std::uint8_t { Gemv, Simt2, SlicedK8, SlicedK16, A4x32, A4x64, A4x96, A4x128 };

// The instances, in the order of Nvfp4SwiGluUnit.
using Nvfp4SwiGluGemv = Nvfp4ScheduleInstance<Nvfp4A16GemvSchedule<8, 2, 16, 4, 1, 0, 2>, 5120, 0, false>;
using Nvfp4SwiGluSimt2 =
    Nvfp4ScheduleInstance<Nvfp4A16SimtSchedule<8, 1, 2, 16, 2, 1, 2, 1, 0, 1, 0, 1>, 5120, 2, true>;
template <int TokenTile>
using Nvfp4SwiGluSlicedK =
    Nvfp4ScheduleInstance<Nvfp4A16SlicedKMmaSchedule<8, TokenTile, 2, 0, 1, 1, 2>, 5120, 0, false>;
template <int TokenTile, int WarpsT>
using Nvfp4SwiGluA4 =
    Nvfp4ScheduleInstance<Nvfp4A4MmaSchedule<TokenTile, 128, 256, WarpsT, 4, 2, 1, 1, 1>, 5120, 0, false>;

inline constexpr Nvfp4LaunchShape kNvfp4SwiGluShapes[] = {
    Nvfp4SwiGluGemv::shape(),        Nvfp4SwiGluSimt2::shape(),      Nvfp4SwiGluSlicedK<8>::shape(),
    Nvfp4SwiGluSlicedK<16>::shape(), Nvfp4SwiGluA4<32, 2>::shape(),  Nvfp4SwiGluA4<64, 4>::shape(),
    Nvfp4SwiGluA4<96, 3>::shape(),   Nvfp4SwiGluA4<128, 4>::shape(),
};

inline const Nvfp4LaunchShape& nvfp4_swiglu_shape(Nvfp4SwiGluUnit unit) {
  return kNvfp4SwiGluShapes[static_cast<int>(unit)];
}

// Pure: the instance route `code` (0 decode, 1 small T, 3 A4 MMA) runs at
// T. Throws std::logic_error for a T the route never delivers to the unit.
Nvfp4SwiGluUnit nvfp4_swiglu_unit(int code, std::int64_t t);

// Pure: the template checks of the instance (Part of every launch), then
// the SwiGLU row rule of GEMV and SIMT (N a multiple of 256, with the
// kind's message). Throws std::invalid_argument.
void check_nvfp4_swiglu_launch(Nvfp4SwiGluUnit unit, const Nvfp4A16Operands& operands);
void check_nvfp4_swiglu_launch(Nvfp4SwiGluUnit unit, const Nvfp4A4Operands& operands);

// Unit entries. The route has checked the operands (x [5120, T], out
// [17408, T], the weight). `a4` carves the activation planes from
// `workspace` (non-null) and rewinds it on return or throw; `tma` takes
// planes quantised with 256-token scale tiles.
void nvfp4_linear_swiglu_decode(const drelix::Tensor& x, const drelix::Weight& weight,
                                const drelix::Tensor& out, cudaStream_t stream);
void nvfp4_linear_swiglu_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& out, cudaStream_t stream);
void nvfp4_linear_swiglu_a4(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                            drelix::DeviceArena& workspace, cudaStream_t stream);
void nvfp4_linear_swiglu_tma(const Nvfp4A4Operands& operands, std::uint64_t out, const drelix::Weight& weight,
                             cudaStream_t stream);

// Defined by the device backend: the checks above, then every token slice
// of the instance into out [N/2, T] (token stride out.ne[0]). Nothing is
// enqueued when a check throws.
void run_nvfp4_swiglu_a16(Nvfp4SwiGluUnit unit, const Nvfp4A16Operands& operands,
                          const drelix::Weight& weight, const drelix::Tensor& x, const drelix::Tensor& out,
                          cudaStream_t stream);
void run_nvfp4_swiglu_a4(Nvfp4SwiGluUnit unit, const Nvfp4A4Operands& operands, const drelix::Weight& weight,
                         const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops::detail
