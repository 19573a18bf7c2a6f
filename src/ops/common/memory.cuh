#pragma once
// Memory primitives every kernel is written with: dynamic shared memory, the
// shared-window address of a shared pointer, asynchronous global-to-shared
// copies with their commit and wait, and vector loads and stores. On the
// device they are CUDA built-ins and inline PTX; when device code is compiled
// for the host (DRELIX_DEVICE_EMULATION) they are the emulated forms, which
// fault on misaligned operands and land a copy at the wait that retires its
// group at the latest (earlier as backend/sim/grid_launch.h's mode says).
//
// Shared addresses are `SharedAddress` values: 32-bit on the device, wide
// enough for a host pointer under emulation. Kernels add byte offsets to them
// and never store them in narrower types.

#include <cuda_runtime.h>

#include <cstdint>

#if defined(DRELIX_DEVICE_EMULATION)
#include "backend/sim/device_primitives.h"
#endif

namespace ops {

// Global-to-shared copy policy: cache in L1 and L2 (cp.async.ca), or in L2
// only (cp.async.cg, 16-byte copies only).
enum class Cache : int { L1AndL2 = 0, L2Only = 1 };

#if defined(DRELIX_DEVICE_EMULATION)
using SharedAddress = std::uintptr_t;
#else
using SharedAddress = std::uint32_t;
#endif

// The block's dynamic shared memory (16-byte aligned) as T*.
template <typename T>
__device__ __forceinline__ T* dynamic_shared() {
#if defined(DRELIX_DEVICE_EMULATION)
  return reinterpret_cast<T*>(::drelix::sim::current().block->dynamic_shared());
#else
  extern __shared__ __align__(16) unsigned char ops_dynamic_shared_bytes[];
  return reinterpret_cast<T*>(ops_dynamic_shared_bytes);
#endif
}

__device__ __forceinline__ SharedAddress smem_addr(const void* pointer) {
#if defined(DRELIX_DEVICE_EMULATION)
  return reinterpret_cast<SharedAddress>(pointer);
#else
  return static_cast<SharedAddress>(__cvta_generic_to_shared(pointer));
#endif
}

// One asynchronous copy of Bytes (4, 8 or 16) from global `source` to shared
// `destination`; reads only `source_bytes` and zero-fills the rest.
template <int Bytes, Cache Policy = Cache::L1AndL2>
__device__ __forceinline__ void cp_async_zfill(void* destination, const void* source, unsigned source_bytes) {
  static_assert(Bytes == 4 || Bytes == 8 || Bytes == 16, "cp.async copies 4, 8 or 16 bytes");
  static_assert(Policy == Cache::L1AndL2 || Bytes == 16, "cp.async.cg copies 16 bytes");
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::async_copy(destination, source, Bytes, source_bytes);
#else
  if constexpr (Policy == Cache::L2Only) {
    asm volatile("cp.async.cg.shared.global [%0], [%1], %2, %3;\n" ::"r"(smem_addr(destination)), "l"(source),
                 "n"(Bytes), "r"(source_bytes));
  } else {
    asm volatile("cp.async.ca.shared.global [%0], [%1], %2, %3;\n" ::"r"(smem_addr(destination)), "l"(source),
                 "n"(Bytes), "r"(source_bytes));
  }
#endif
}

template <int Bytes, Cache Policy = Cache::L1AndL2>
__device__ __forceinline__ void cp_async(void* destination, const void* source) {
  cp_async_zfill<Bytes, Policy>(destination, source, Bytes);
}

// Closes the current group of asynchronous copies.
__device__ __forceinline__ void cp_commit() {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::current().block->async_commit();
#else
  asm volatile("cp.async.commit_group;\n" ::);
#endif
}

// Waits until at most `Pending` committed groups are still in flight.
template <int Pending>
__device__ __forceinline__ void cp_wait() {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::current().block->async_wait(Pending);
#else
  asm volatile("cp.async.wait_group %0;\n" ::"n"(Pending));
#endif
}

// One vector load of a 2-, 4-, 8- or 16-byte pack through `pointer`.
template <typename Vector, typename Element>
__device__ __forceinline__ Vector load_vec(const Element* pointer) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::check_alignment(pointer, sizeof(Vector), "a vector load");
#endif
#if defined(DRELIX_MEMORY_ACCOUNTING)
  // One access of the whole vector, as the device issues it; the host
  // compiler may split the copy below into several.
  ::drelix::sim::accounting::record_vector_access(pointer, sizeof(Vector), false);
  const ::drelix::sim::accounting::Unseen counted;
#endif
  return *reinterpret_cast<const Vector*>(pointer);
}

// The same through the read-only data cache.
template <typename Vector, typename Element>
__device__ __forceinline__ Vector load_ldg(const Element* pointer) {
#if defined(DRELIX_DEVICE_EMULATION)
  return load_vec<Vector>(pointer);
#else
  return __ldg(reinterpret_cast<const Vector*>(pointer));
#endif
}

template <typename Element, typename Vector>
__device__ __forceinline__ void store_vec(Element* pointer, const Vector& value) {
#if defined(DRELIX_DEVICE_EMULATION)
  ::drelix::sim::check_alignment(pointer, sizeof(Vector), "a vector store");
#endif
#if defined(DRELIX_MEMORY_ACCOUNTING)
  ::drelix::sim::accounting::record_vector_access(pointer, sizeof(Vector), true);
  const ::drelix::sim::accounting::Unseen counted;
#endif
  *reinterpret_cast<Vector*>(pointer) = value;
}

// Hint to fetch the line holding `pointer` into L2.
__device__ __forceinline__ void prefetch_l2(const void* pointer) {
#if defined(DRELIX_DEVICE_EMULATION)
  (void)pointer;
#else
  asm volatile("prefetch.global.L2 [%0];" ::"l"(pointer));
#endif
}

}  // namespace ops
