/*
 * Chooses the BF16 launch unit: a parent other than 14336 by 5120 is Pending, otherwise the first
 * band holding the token count decides.
 */
#include "ops/attn_input_proj/bf16_attn_input_plan.h"

#include <stdexcept>

namespace ops::detail {

Bf16AttnInputUnit plan_bf16_attn_input(std::int32_t rows, std::int32_t k, std::int32_t tokens) {
  if (rows != 14336 || k != 5120) return Bf16AttnInputUnit::Pending;
  for (const Bf16AttnInputBand& band : kBf16AttnInputBands) {
    if (band.first_t <= tokens && tokens <= band.last_t) return band.unit;
  }
  // Only token counts below 1 get here, since the bands run unbroken from 1 to the int32 maximum.
  throw std::logic_error("bf16 attn_input_proj: admitted problem has no covering band");
}

}  // namespace ops::detail
