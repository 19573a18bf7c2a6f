#pragma once
// Programmatic dependent launch, device side. A grid calls
// `pdl::trigger_dependents` to let the next grid on its stream, launched with
// `ops::cuda::launch_dependent`, start before it finishes; that grid calls
// `pdl::wait_for_dependencies` before it touches anything its predecessor
// writes (or, for a pair that only needs to finish as one unit, as its last
// action). On the device `griddepcontrol` PTX; under DRELIX_DEVICE_EMULATION
// the trigger is recorded and the wait is a scheduling point that completes
// once the predecessor grid has finished (the emulated stream runs grids
// whole and in order, which is a valid execution of a dependent launch).

#include <cuda_runtime.h>

#include "ops/common/pdl_flags.h"

#if defined(DRELIX_DEVICE_EMULATION)
#include "backend/sim/device_primitives.h"
#endif

namespace ops::pdl {

__device__ __forceinline__ void trigger_dependents() {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::trigger_dependents();
#else
  asm volatile("griddepcontrol.launch_dependents;\n" ::: "memory");
#endif
}

__device__ __forceinline__ void wait_for_dependencies() {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::wait_for_dependencies();
#else
  asm volatile("griddepcontrol.wait;\n" ::: "memory");
#endif
}

}  // namespace ops::pdl
