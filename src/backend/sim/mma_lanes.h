#pragma once
// The arithmetic of the emulated tensor-core MMAs and matrix loads
// (device_primitives.h, fp4_primitives.h, tf32_primitives.h): the combines
// that compute every lane's four accumulators of one warp at once, from the
// operands each lane deposited in its exchange slot (the slots of lanes 0 to
// 31 in a row, kWarpSlotBytes apart; the A registers at byte 0, the B
// registers after them, then any scale words; the accumulators at
// kWarpResultOffset, which receive the results), each lane's part of an MMA,
// and the combines of the matrix loads. Compiled optimised and without the
// sanitizer's instrumentation: they touch only the lanes' registers and the
// scheduler's slots, and the rows a matrix load reads from shared memory,
// which the sanitized trees check explicitly (a read outside the block's
// shared memory, or of freed memory, is the sanitizer's report of a 16-byte
// read, as from the kernel's own access). Every product is exact in the
// accumulator's type; each accumulator adds its products in ascending k.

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

// The calling lane's part of an MMA of its full warp, one scheduling point:
// deposits its A and B registers, the block-scaled forms' two scale words
// (`scales`, else null) and its accumulators, meets the warp at `combine`,
// and takes back its accumulators. Faults "mma needs a full warp" in a
// partial warp.
void warp_mma_lane(float (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2],
                   BlockRun::WarpCombine combine, const std::uint32_t* scales);
void warp_mma_lane(std::int32_t (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2],
                   BlockRun::WarpCombine combine, const std::uint32_t* scales);

// The combine of ldmatrix.m8n8.x{Count}[.trans].b16 (Count 1, 2 or 4): lane
// 8m + r deposited the address of row r of matrix m (a pointer at byte 0);
// reads each row's 16 bytes and leaves lane l's Count registers at the
// result offset of its slot: register m holds row l/4, columns 2(l%4) and
// 2(l%4) + 1 of matrix m (transposed: rows 2(l%4) and 2(l%4) + 1 of column
// l/4), the lower column (row) in the low half.
template <int Count, bool Transposed>
void ldmatrix_lanes(unsigned char* slots, unsigned mask, unsigned existing);

}  // namespace drelix::sim
