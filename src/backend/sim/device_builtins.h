#pragma once
// CUDA's device built-ins for device code compiled by the host compiler: the
// function and variable qualifiers, the thread and block indices, block and
// warp synchronisation, warp shuffles, votes and reductions, atomics and the
// fast-math intrinsics, with the PTX ISA's semantics. Every collective is a
// scheduling point of the block (backend/sim/block_run.h).

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "backend/sim/block_run.h"
#include "backend/sim/thread_context.h"
#include "backend/sim/vector_types.h"

// Kernels in headers are included by several units: inline, as one kernel.
#define __global__ inline
#define __device__
#define __host__
#define __forceinline__ inline
#define __noinline__
#define __launch_bounds__(...)
#define __maxnreg__(...)
#define __constant__ const
// A block's threads all run on one OS thread, so a thread-local static is
// exactly one copy per running block.
#define __shared__ static thread_local
#define __align__(n) __attribute__((aligned(n)))
#define __CUDA_ARCH__ 1200

#define threadIdx (::drelix::sim::current().thread_idx)
#define blockIdx (::drelix::sim::current().block_idx)
#define blockDim (::drelix::sim::current().block_dim)
#define gridDim (::drelix::sim::current().grid_dim)
inline constexpr int warpSize = 32;

// --- Block synchronisation ---------------------------------------------------
inline void __syncthreads() { ::drelix::sim::current().block->barrier(0, 0); }
inline int __syncthreads_count(int p) {
  return ::drelix::sim::current().block->barrier_reduce(p, ::drelix::sim::BlockRun::Reduce::Count);
}
inline int __syncthreads_and(int p) {
  return ::drelix::sim::current().block->barrier_reduce(p, ::drelix::sim::BlockRun::Reduce::And);
}
inline int __syncthreads_or(int p) {
  return ::drelix::sim::current().block->barrier_reduce(p, ::drelix::sim::BlockRun::Reduce::Or);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) { ::drelix::sim::current().block->warp_sync(mask); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Programmatic dependent launch: stream work runs whole and in order, so the
// predecessor's data is complete when a kernel starts.
inline void cudaGridDependencySynchronize() {}
inline void cudaTriggerProgrammaticLaunchCompletion() {}

// --- Warp collectives --------------------------------------------------------
namespace drelix::sim {

// Every lane of `mask` deposits `value`; each receives the value of the lane
// `source(lane)` returns (its own value for a lane outside the warp). One
// warp synchronisation: the last lane to arrive moves every lane's value.
template <typename T, typename Source>
T warp_exchange(unsigned mask, T value, Source source) {
  static_assert(sizeof(T) <= 16 && std::is_trivially_copyable_v<T>);
  ThreadContext& t = current();
  struct {
    unsigned char value[BlockRun::kExchangeSourceOffset];
    int from;
  } operands{};
  std::memcpy(operands.value, &value, sizeof(T));
  operands.from = source(static_cast<int>(t.lane));
  T result;
  t.block->warp_collective(mask, &BlockRun::exchange_lanes, &operands, sizeof operands, nullptr, &result,
                           sizeof(T));
  return result;
}

// The predicate bits of the lanes of `mask`.
inline unsigned warp_ballot(unsigned mask, int predicate) {
  const unsigned flag = predicate != 0 ? 1u : 0u;
  unsigned bits;
  current().block->warp_collective(mask, &BlockRun::ballot_lanes, &flag, sizeof flag, nullptr, &bits,
                                   sizeof bits);
  return bits;
}

}  // namespace drelix::sim

template <typename T>
T __shfl_sync(unsigned mask, T v, int src, int width = 32) {
  return ::drelix::sim::warp_exchange(
      mask, v, [src, width](int lane) { return (lane & ~(width - 1)) + (src & (width - 1)); });
}
template <typename T>
T __shfl_up_sync(unsigned mask, T v, unsigned delta, int width = 32) {
  return ::drelix::sim::warp_exchange(mask, v, [delta, width](int lane) {
    return (lane & (width - 1)) < static_cast<int>(delta) ? lane : lane - static_cast<int>(delta);
  });
}
template <typename T>
T __shfl_down_sync(unsigned mask, T v, unsigned delta, int width = 32) {
  return ::drelix::sim::warp_exchange(mask, v, [delta, width](int lane) {
    return (lane & (width - 1)) + static_cast<int>(delta) >= width ? lane : lane + static_cast<int>(delta);
  });
}
template <typename T>
T __shfl_xor_sync(unsigned mask, T v, int lane_mask, int width = 32) {
  return ::drelix::sim::warp_exchange(mask, v, [lane_mask, width](int lane) {
    const int to = lane ^ lane_mask;
    return to >= (lane & ~(width - 1)) + width ? lane : to;
  });
}
inline unsigned __ballot_sync(unsigned mask, int p) { return ::drelix::sim::warp_ballot(mask, p); }
inline int __any_sync(unsigned mask, int p) { return ::drelix::sim::warp_ballot(mask, p) != 0; }
inline int __all_sync(unsigned mask, int p) {
  const unsigned lanes = mask & ::drelix::sim::current().block->existing_lanes();
  return ::drelix::sim::warp_ballot(mask, p) == lanes;
}
inline unsigned __activemask() { return ::drelix::sim::current().block->existing_lanes(); }

// --- Atomics (blocks run in parallel, so these are real atomics) ------------
template <typename T>
T atomicAdd(T* address, T value) {
  return std::atomic_ref<T>(*address).fetch_add(value);
}
template <typename T>
T atomicSub(T* address, T value) {
  return std::atomic_ref<T>(*address).fetch_sub(value);
}
template <typename T>
T atomicExch(T* address, T value) {
  return std::atomic_ref<T>(*address).exchange(value);
}
template <typename T>
T atomicCAS(T* address, T compare, T value) {
  std::atomic_ref<T>(*address).compare_exchange_strong(compare, value);
  return compare;
}
template <typename T>
T atomicMax(T* address, T value) {
  std::atomic_ref<T> ref(*address);
  T old = ref.load();
  while (old < value && !ref.compare_exchange_weak(old, value)) {
  }
  return old;
}
template <typename T>
T atomicMin(T* address, T value) {
  std::atomic_ref<T> ref(*address);
  T old = ref.load();
  while (value < old && !ref.compare_exchange_weak(old, value)) {
  }
  return old;
}
template <typename T>
T atomicOr(T* address, T value) {
  return std::atomic_ref<T>(*address).fetch_or(value);
}
template <typename T>
T atomicAnd(T* address, T value) {
  return std::atomic_ref<T>(*address).fetch_and(value);
}

// --- Bit and arithmetic intrinsics ------------------------------------------
inline int __clz(int x) { return std::countl_zero(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return std::countl_zero(static_cast<unsigned long long>(x)); }
inline int __ffs(int x) { return x == 0 ? 0 : std::countr_zero(static_cast<unsigned>(x)) + 1; }
inline int __ffsll(long long x) {
  return x == 0 ? 0 : std::countr_zero(static_cast<unsigned long long>(x)) + 1;
}
inline int __popc(unsigned x) { return std::popcount(x); }
inline int __popcll(unsigned long long x) { return std::popcount(x); }
inline unsigned __brev(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 32; ++i) r |= ((x >> i) & 1u) << (31 - i);
  return r;
}
inline unsigned __umulhi(unsigned a, unsigned b) {
  return static_cast<unsigned>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline float __int_as_float(int x) { return std::bit_cast<float>(x); }
inline int __float_as_int(float x) { return std::bit_cast<int>(x); }
inline float __uint_as_float(unsigned x) { return std::bit_cast<float>(x); }
inline unsigned __float_as_uint(float x) { return std::bit_cast<unsigned>(x); }
template <typename T>
T __ldg(const T* p) {
  return *p;
}
template <typename T>
T __ldcg(const T* p) {
  return *p;
}
template <typename T>
T __ldcs(const T* p) {
  return *p;
}
template <typename T>
void __stcg(T* p, T v) {
  *p = v;
}
template <typename T>
void __stcs(T* p, T v) {
  *p = v;
}

// The device's integer and float min and max overloads.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a < b ? b : a; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a < b ? b : a; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a < b ? b : a; }
inline long min(long a, long b) { return a < b ? a : b; }
inline long max(long a, long b) { return a < b ? b : a; }
inline unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline unsigned long max(unsigned long a, unsigned long b) { return a < b ? b : a; }
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
using std::isfinite;
using std::isinf;
using std::isnan;

// Correctly rounded single-precision operations (never contracted).
inline float __fadd_rn(float a, float b) {
  volatile float r = a + b;
  return r;
}
inline float __fmul_rn(float a, float b) {
  volatile float r = a * b;
  return r;
}
inline float __fsub_rn(float a, float b) {
  volatile float r = a - b;
  return r;
}
inline float __fdiv_rn(float a, float b) {
  volatile float r = a / b;
  return r;
}
inline float __frcp_rn(float a) {
  volatile float r = 1.0f / a;
  return r;
}
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline float __saturatef(float x) { return x != x ? 0.0f : (x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x)); }

// The fast approximations: the device's results lie within a few ulp of the
// exact values these give; parity tolerances account for the difference.
inline float __expf(float x) { return std::exp(x); }
inline float __exp2f(float x) { return std::exp2(x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline void __sincosf(float x, float* s, float* c) {
  *s = std::sin(x);
  *c = std::cos(x);
}
inline float __powf(float a, float b) { return std::pow(a, b); }
inline float __fdividef(float a, float b) { return a / b; }
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline float __frsqrt_rn(float x) { return 1.0f / std::sqrt(x); }
