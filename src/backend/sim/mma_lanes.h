#pragma once
// The arithmetic of the emulated tensor-core MMAs (device_primitives.h,
// fp4_primitives.h, tf32_primitives.h): one lane's four accumulators from the
// operands every lane of its warp deposited in its exchange slot (the slots
// of lanes 0 to 31 in a row, kWarpSlotBytes apart; the A registers at byte 0,
// the B registers after them, then any scale words). Compiled optimised and
// without the sanitizer's instrumentation: they read only the scheduler's
// slots and the lane's own registers. Every product is exact in the
// accumulator's type; each accumulator adds its products in ascending k.

#include <cstdint>

#include "backend/sim/block_run.h"

namespace drelix::sim {

inline constexpr std::size_t kMmaSlotBytes = BlockRun::kWarpSlotBytes;

// m16n8k16 over BF16 (`bf16`) or FP16 elements.
void mma_m16n8k16_lane(float (&d)[4], const unsigned char* slots, unsigned lane, bool bf16);
// m16n8k32 over E4M3 codes.
void mma_m16n8k32_e4m3_lane(float (&d)[4], const unsigned char* slots, unsigned lane);
// m16n8k32 over signed bytes.
void mma_m16n8k32_s8_lane(std::int32_t (&d)[4], const unsigned char* slots, unsigned lane);
// Block-scaled m16n8k64 over E2M1 codes with UE4M3 scale words at bytes 24
// (A) and 28 (B) of the slots.
void mma_m16n8k64_nvfp4_lane(float (&d)[4], const unsigned char* slots, unsigned lane);
// m16n8k8 over TF32 operands.
void mma_m16n8k8_tf32_lane(float (&d)[4], const unsigned char* slots, unsigned lane);

}  // namespace drelix::sim
