#pragma once
// Host-side pieces of the rotary embedding reference, shared with the fused
// RMS norm with rotary embedding: the frequency tables and the rotation of
// one BF16 head by precomputed sin and cos.

#include <cstdint>

#include "ops/kernel/rope_math.h"

namespace ops::host {

kernel::RopeTables host_rope_tables();

// Rotates pairs (i, i + half) of one head in place, each rounded to BF16.
void rope_rotate_head(std::uint16_t* head, std::int32_t half, const float* sin_values,
                      const float* cos_values);

}  // namespace ops::host
