#pragma once
// Routes of the BF16 attention parent [14336, 5120] by token count: the
// decode GEMV, the exact-T SIMT small-T unit, the sliced-K and the two MMA
// bands, each an instance of the BF16 launch templates writing the four
// planes through the segmented output (q, k, gate, v); the TMA bands
// (T 33..64, 129..192 and 97..128, from 193) take the TMA template with its
// tensor maps as kernel parameters (nothing allocated or copied per call, so
// safe inside graph capture). Pure host code; the runs come from the device
// backend.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/attn_input_proj/attn_input_routes.h"

namespace ops::detail {

enum class Bf16AttnInputUnit : std::uint8_t { Pending, Decode, SmallT, SlicedK, Mma32, Mma64, Tma64, Tma128 };

struct Bf16AttnInputBand {
  std::int32_t first_t;
  std::int32_t last_t;
  Bf16AttnInputUnit unit;
};
inline constexpr Bf16AttnInputBand kBf16AttnInputBands[] = {
    {1, 1, Bf16AttnInputUnit::Decode},
    {2, 4, Bf16AttnInputUnit::SmallT},
    {5, 16, Bf16AttnInputUnit::SlicedK},
    {17, 32, Bf16AttnInputUnit::Mma32},
    {33, 64, Bf16AttnInputUnit::Tma64},
    {65, 96, Bf16AttnInputUnit::Mma64},
    {97, 128, Bf16AttnInputUnit::Tma128},
    {129, 192, Bf16AttnInputUnit::Tma64},
    {193, 2147483647, Bf16AttnInputUnit::Tma128},
};

// Whether the unit's kernels exist (every band's do; Pending is the
// structurally admitted parent outside the table).
constexpr bool bf16_attn_input_unit_built(Bf16AttnInputUnit unit) {
  return unit != Bf16AttnInputUnit::Pending;
}

// The unit of a parent of `rows` x `k` at `tokens` columns: a band's unit for
// the listed parent, Pending for a structurally admitted other one. Throws
// std::logic_error when no band covers a positive T.
Bf16AttnInputUnit plan_bf16_attn_input(std::int32_t rows, std::int32_t k, std::int32_t tokens);

// Launches a built unit (the entry has checked every operand). Provided by
// the device backend.
void run_bf16_attn_input(Bf16AttnInputUnit unit, const drelix::Tensor& x, const drelix::Weight& weight,
                         const AttnInputPlanes& planes, cudaStream_t stream);

}  // namespace ops::detail
