#pragma once
// Register moves between the warpgroups of a block (setmaxnreg), for
// warp-specialised kernels whose roles need different register budgets. On
// the device inline PTX; under DRELIX_DEVICE_EMULATION the emulated move,
// which checks that the whole warpgroup makes it and that the block's
// registers suffice.

#include <cuda_runtime.h>

#if defined(DRELIX_DEVICE_EMULATION)
#include "backend/sim/device_primitives.h"
#endif

namespace ops {

// Moves registers between the warpgroups of a block (setmaxnreg): the
// calling warpgroup's per-thread maximum becomes `Count` (a multiple of 8 in
// [24, 256]), given back to the block's pool or taken from it. Every warp of
// a warpgroup (4 consecutive warps) must call it.
template <unsigned Count>
__device__ __forceinline__ void release_registers() {
  static_assert(Count % 8 == 0 && Count >= 24 && Count <= 256, "register count");
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::set_max_registers(Count, false);
#else
  asm volatile("setmaxnreg.dec.sync.aligned.u32 %0;\n" ::"n"(Count));
#endif
}
template <unsigned Count>
__device__ __forceinline__ void claim_registers() {
  static_assert(Count % 8 == 0 && Count >= 24 && Count <= 256, "register count");
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::set_max_registers(Count, true);
#else
  asm volatile("setmaxnreg.inc.sync.aligned.u32 %0;\n" ::"n"(Count));
#endif
}

}  // namespace ops
