#pragma once
// Transaction barriers of one block in shared memory (mbarrier): initialise,
// arrive, arrive announcing the bytes a tensor copy will deliver, and wait
// for a phase parity. On the device inline PTX; under DRELIX_DEVICE_EMULATION
// the emulated barrier, whose wait is a scheduling point and a wait that can
// never complete is a launch fault.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"

namespace ops {

__device__ __forceinline__ void cta_mbarrier_init(std::uint64_t* barrier, unsigned count) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::mbarrier_init(barrier, count);
#else
  asm volatile("mbarrier.init.shared::cta.b64 [%0], %1;\n" ::"r"(smem_addr(barrier)), "r"(count));
#endif
}

__device__ __forceinline__ void cta_mbarrier_fence_init() {
#if !defined(DRELIX_DEVICE_EMULATION)
  asm volatile("fence.mbarrier_init.release.cluster;\n" ::);
#endif
}

__device__ __forceinline__ void cta_mbarrier_arrive(std::uint64_t* barrier) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::mbarrier_arrive(barrier);
#else
  asm volatile(
      "{\n.reg .b64 state;\nmbarrier.arrive.shared::cta.b64 state, [%0];\n}\n" ::"r"(smem_addr(barrier)));
#endif
}

__device__ __forceinline__ void cta_mbarrier_arrive_expect_tx(std::uint64_t* barrier, std::uint32_t bytes) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::mbarrier_expect_transaction(barrier, bytes);
  ::drelix::sim::mbarrier_arrive(barrier);
#else
  asm volatile("{\n.reg .b64 state;\nmbarrier.arrive.expect_tx.shared::cta.b64 state, [%0], %1;\n}\n" ::"r"(
                   smem_addr(barrier)),
               "r"(bytes));
#endif
}

// Waits until the phase with parity `parity` has completed.
__device__ __forceinline__ void cta_mbarrier_wait(std::uint64_t* barrier, unsigned parity) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::mbarrier_wait(barrier, parity);
#else
  asm volatile(
      "{\n.reg .pred done;\nwait_%=:\n"
      "mbarrier.try_wait.parity.shared::cta.b64 done, [%0], %1;\n"
      "@!done bra wait_%=;\n}\n" ::"r"(smem_addr(barrier)),
      "r"(parity));
#endif
}

// The same, each try-wait suspending the thread for up to `suspend_ns`
// nanoseconds (a hint) before it retries, for waits that may be long.
__device__ __forceinline__ void cta_mbarrier_wait(std::uint64_t* barrier, unsigned parity,
                                                  unsigned suspend_ns) {
#if defined(DRELIX_DEVICE_EMULATION)
  (void)suspend_ns;
  ::drelix::sim::mbarrier_wait(barrier, parity);
#else
  asm volatile(
      "{\n.reg .pred done;\nwait_%=:\n"
      "mbarrier.try_wait.parity.shared::cta.b64 done, [%0], %1, %2;\n"
      "@!done bra wait_%=;\n}\n" ::"r"(smem_addr(barrier)),
      "r"(parity), "r"(suspend_ns));
#endif
}

}  // namespace ops
