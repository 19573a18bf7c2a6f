#pragma once
// Emulated forms of the device primitives that the cuda backend writes in
// inline PTX (asynchronous copies, matrix loads, tensor-core MMA, transaction
// barriers, named barriers, fast-math approximations), with the PTX ISA's
// semantics: per-lane fragment layouts, copies that land at the wait that
// retires their group at the latest, faults for misaligned operands.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "backend/sim/block_run.h"
#include "backend/sim/mma_lanes.h"
#include "backend/sim/thread_context.h"
#include "core/numeric_codecs.h"
#if defined(DRELIX_MEMORY_ACCOUNTING)
#include "backend/sim/memory_accounting.h"
#endif

namespace drelix::sim {

inline void check_alignment(const void* p, std::size_t bytes, const char* what) {
  if (reinterpret_cast<std::uintptr_t>(p) % bytes != 0) misaligned_fault(bytes, what);
}

inline void async_copy(void* destination, const void* source, unsigned bytes, unsigned source_bytes) {
  check_alignment(destination, bytes, "an asynchronous copy's destination");
  check_alignment(source, bytes, "an asynchronous copy's source");
  if (source_bytes > bytes) device_fault("asynchronous copy source size exceeds the copy size");
#if defined(DRELIX_MEMORY_ACCOUNTING)
  accounting::record_async_copy(source, bytes, source_bytes);
#endif
  ThreadContext& thread = current();
  if (SharedRaces* races = thread.block->races()) races->copy_issued(thread.linear, destination, bytes);
  thread.block->async_copy(destination, source, bytes, source_bytes);
}

// ldmatrix.sync.aligned.m8n8.x{Count}[.trans].shared.b16: lane 8m+r supplies
// the address of row r of matrix m; register m of lane l receives row l/4,
// columns 2(l%4) and 2(l%4)+1 of matrix m (transposed: rows 2(l%4) and
// 2(l%4)+1 of column l/4). The combine (mma_lanes.h), run once for the warp,
// reads each row's 16 bytes of shared memory (checked by the sanitizer as
// the kernel's own access) and leaves lane l's registers at the result
// offset of its slot.
template <int Count, bool Transposed>
void ldmatrix(std::uint32_t (&registers)[Count], const void* row_address) {
  check_alignment(row_address, 16, "an ldmatrix row");
  ThreadContext& thread = current();
  // For the race check, each row is read by the lane that supplies it.
  if (SharedRaces* races = thread.block->races(); races != nullptr && thread.lane < 8u * Count) {
    races->access(thread.linear, reinterpret_cast<std::uintptr_t>(row_address), 16, false);
  }
  current().block->warp_collective(0xffffffffu, &ldmatrix_lanes<Count, Transposed>, &row_address,
                                   sizeof row_address, nullptr, registers, sizeof registers, "ldmatrix");
}

// A tensor-core MMA of the warp in one synchronisation: every lane deposits
// its A and B registers (and `scales`, the block-scaled forms' two scale
// words) and its accumulators; `combine` (mma_lanes.h) computes every lane's
// accumulators at once.
template <typename Acc>
void warp_mma(Acc (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2],
              BlockRun::WarpCombine combine, const std::uint32_t* scales = nullptr) {
#if defined(DRELIX_MEMORY_ACCOUNTING)
  if (current().lane == 0) accounting::record_mma(combine);
#endif
  warp_mma_lane(d, a, b, combine, scales);
}

// mma.sync.aligned.m16n8k16.row.col.f32.{bf16,f16}.{bf16,f16}.f32. With
// g = lane/4 and q = lane%4:
//   A (16x16): register j holds row g + 8(j%2), columns 2q + 8(j/2) + {0,1};
//   B (16x8):  register j holds rows 2q + 8j + {0,1} of column g;
//   C/D (16x8): element j holds row g + 8(j/2), column 2q + j%2.
// Products are exact in single precision; they are added in ascending k
// order onto the accumulator (the hardware's order is unspecified).
template <bool Bf16>
void mma_m16n8k16(float (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2]) {
  warp_mma(d, a, b, Bf16 ? &mma_m16n8k16_bf16_warp : &mma_m16n8k16_f16_warp);
}

// The m16n8k32 MMAs over byte elements. With g = lane/4 and q = lane%4
// (bytes, low byte first):
//   A (16x32): register j holds row g + 8(j%2), columns 4q + 16(j/2) + {0..3};
//   B (32x8):  register j holds rows 4q + 16j + {0..3} of column g;
//   C/D as for m16n8k16.
// The products (exact in the accumulator's type) are added in ascending k
// order onto the accumulator.

// mma.sync.aligned.kind::f8f6f4.m16n8k32.row.col.f32.e4m3.e4m3.f32.
inline void mma_m16n8k32_e4m3(float (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2]) {
  warp_mma(d, a, b, &mma_m16n8k32_e4m3_warp);
}

// mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32: integer products and sums
// are exact.
inline void mma_m16n8k32_s8(std::int32_t (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2]) {
  warp_mma(d, a, b, &mma_m16n8k32_s8_warp);
}

// cvt.rn.f16x2.e4m3x2: exact (every E4M3 value is an FP16 value); NaN
// becomes the canonical FP16 NaN.
inline std::uint32_t cvt_e4m3x2_to_f16x2(std::uint16_t pair) {
  std::uint32_t out = 0;
  for (int h = 0; h < 2; ++h) {
    const auto code = static_cast<std::uint8_t>(pair >> (8 * h));
    const std::uint32_t half =
        (code & 0x7fu) == 0x7fu ? 0x7fffu : ::drelix::float_to_fp16(::drelix::e4m3_to_float(code));
    out |= half << (16 * h);
  }
  return out;
}

// cvt.rn.satfinite.e4m3x2.f32: round to nearest even, magnitudes beyond 448
// (and infinities) saturate to +-448, NaN stays NaN; `lo` lands in the low
// byte.
inline std::uint16_t cvt_f32x2_to_e4m3x2(float lo, float hi) {
  return static_cast<std::uint16_t>(::drelix::float_to_e4m3(lo) | (::drelix::float_to_e4m3(hi) << 8));
}

// mbarrier operations on a shared-memory barrier word (the word itself is
// not used; the state lives with the block).
inline void mbarrier_init(const void* barrier, unsigned count) {
  BlockRun::Mbarrier& b = current().block->mbarrier(barrier);
  b = BlockRun::Mbarrier{count, count, 0, 0, {}};
}
inline void mbarrier_arrive(const void* barrier) {
  ThreadContext& thread = current();
  BlockRun& block = *thread.block;
  BlockRun::Mbarrier& b = block.initialised_mbarrier(barrier);
  if (b.pending == 0) device_fault("mbarrier arrival beyond its expected count");
  if (SharedRaces* races = block.races()) races->mbarrier_arrive(barrier, thread.linear);
  --b.pending;
  block.mbarrier_try_complete(b);
}
inline void mbarrier_expect_transaction(const void* barrier, std::uint32_t bytes) {
  current().block->initialised_mbarrier(barrier).transaction_bytes += bytes;
}
inline void mbarrier_complete_transaction(const void* barrier, std::uint32_t bytes) {
  BlockRun& block = *current().block;
  BlockRun::Mbarrier& b = block.initialised_mbarrier(barrier);
  b.transaction_bytes -= bytes;
  block.mbarrier_try_complete(b);
}
inline void mbarrier_wait(const void* barrier, unsigned parity) {
  BlockRun& block = *current().block;
  BlockRun::Mbarrier& b = block.initialised_mbarrier(barrier);
  block.wait_until(
      [&b, parity] {
        BlockRun::mbarrier_land_transfers(b);
        return (b.phase & 1u) != (parity & 1u);
      },
      "mbarrier phase wait");
  if (SharedRaces* races = block.races()) races->mbarrier_acquire(barrier, current().linear);
}

// griddepcontrol.launch_dependents: counted per block (see
// dependent_launch_triggers); griddepcontrol.wait: a scheduling point that
// is ready at once, since the predecessor grid finished before this one ran.
inline void trigger_dependents() { current().block->trigger_dependents(); }
inline void wait_for_dependencies() { current().block->yield(); }

// setmaxnreg.dec / .inc of the calling thread's warpgroup.
inline void set_max_registers(unsigned count, bool increase) {
  current().block->set_max_registers(count, increase);
}

inline void named_barrier(unsigned id, unsigned count) {
  if (id >= 16) device_fault("named barrier id beyond 15");
  current().block->barrier(id, count);
}

}  // namespace drelix::sim
