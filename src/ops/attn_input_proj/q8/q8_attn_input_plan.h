#pragma once
// Token bands of the Q8 attention input problems, as data: each row maps a
// closed token range to a schedule identifier (the first row holding T wins;
// the last row of each table is open-ended). Schedules: 0 decode GEMV,
// 1 split-K, 3 MMA 32x64, 4 MMA 32x128 (four planes), 5 MMA 64x64, 6 MMA
// 64x96, 7 MMA 64x128 (four or three planes), 8 MMA 128x64, 9 MMA 128x80,
// 10..15 the DFlash2 units. Pure host code; the runs come from the device
// backend.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/attn_input_proj/attn_input_routes.h"

namespace ops::detail {

struct Q8AttnInputBand {
  std::int32_t first_t, last_t, schedule;
};
inline constexpr std::int32_t kQ8AttnInputOpenEnd = 2147483647;
inline constexpr Q8AttnInputBand kQ8FourOutputBands[] = {
    {1, 1, 0}, {2, 64, 1}, {65, 128, 4}, {129, kQ8AttnInputOpenEnd, 7}};
inline constexpr Q8AttnInputBand kQ8CompanionBands[] = {
    {1, 1, 0},     {2, 96, 1},    {97, 192, 3},
    {193, 288, 6}, {289, 320, 5}, {321, 384, 7},
    {385, 448, 8}, {449, 560, 9}, {561, kQ8AttnInputOpenEnd, 7}};
inline constexpr Q8AttnInputBand kQ8Dflash2Bands[] = {
    {1, 48, 10}, {49, 63, 11}, {64, 96, 12}, {97, 128, 13}, {129, 192, 14}, {193, kQ8AttnInputOpenEnd, 15}};

enum class Q8AttnInputKind : std::uint8_t { FourOutput, Companion, Dflash2 };

// The kind of an admitted problem (x rows 5120: DFlash2; key rows 1024 and
// 6144 parent rows: companion; otherwise four-output).
Q8AttnInputKind q8_attn_input_kind(const Q8AttnInputProblem& problem);

// True for the listed problems (the units serve only them; structurally
// admitted others run the pending unit on the host backend).
bool q8_attn_input_listed(const Q8AttnInputProblem& problem);

// The four-output (q, k, gate, v) and three-output (q, k, v) runs of a
// schedule (0, 1, 3..9; 10..15 for the DFlash2 problem). Provided by the
// device backend.
void run_q8_attn_input(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                       const AttnInputPlanes& planes, cudaStream_t stream);
void run_q8_qkv_attn_input(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& weight,
                           const AttnInputPlanes& planes, cudaStream_t stream);

}  // namespace ops::detail
