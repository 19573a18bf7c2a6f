#pragma once
// The arithmetic of the emulated tensor-core MMAs (device_primitives.h,
// fp4_primitives.h, tf32_primitives.h): the combines that compute every
// lane's four accumulators of one warp at once, from the operands each lane
// deposited in its exchange slot (the slots of lanes 0 to 31 in a row,
// kWarpSlotBytes apart; the A registers at byte 0, the B registers after
// them, then any scale words; the accumulators at kWarpResultOffset, which
// receive the results). Compiled optimised and without the sanitizer's
// instrumentation: they read only the scheduler's slots. Every product is
// exact in the accumulator's type; each accumulator adds its products in
// ascending k.

#include <cstdint>

#include "backend/sim/block_run.h"

namespace drelix::sim {

// m16n8k16 over BF16 or FP16 elements.
void mma_m16n8k16_bf16_warp(unsigned char* slots, unsigned mask, unsigned existing);
void mma_m16n8k16_f16_warp(unsigned char* slots, unsigned mask, unsigned existing);
// m16n8k32 over E4M3 codes.
void mma_m16n8k32_e4m3_warp(unsigned char* slots, unsigned mask, unsigned existing);
// m16n8k32 over signed bytes (int32 accumulators).
void mma_m16n8k32_s8_warp(unsigned char* slots, unsigned mask, unsigned existing);
// Block-scaled m16n8k64 over E2M1 codes with UE4M3 scale words at bytes 24
// (A) and 28 (B) of the slots.
void mma_m16n8k64_nvfp4_warp(unsigned char* slots, unsigned mask, unsigned existing);
// m16n8k8 over TF32 operands.
void mma_m16n8k8_tf32_warp(unsigned char* slots, unsigned mask, unsigned existing);

}  // namespace drelix::sim
