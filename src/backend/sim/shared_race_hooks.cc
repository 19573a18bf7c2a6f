// The per-access calls of GCC's thread-sanitizer instrumentation, defined by
// the emulated device for the units compiled for the shared-memory race
// check (backend/sim/shared_races.h). No sanitizer runtime is linked for
// them: a plain access reaches the running block's check, if it has one;
// an atomic is carried out as the uninstrumented atomic it stands for and
// is not checked.

#include <cstddef>
#include <cstdint>

#include "backend/sim/block_run.h"
#include "backend/sim/thread_context.h"

namespace {

inline void seen(void* address, std::size_t bytes, bool write) {
  drelix::sim::ThreadContext* thread = drelix::sim::t_current_thread;
  if (thread == nullptr) return;
  if (drelix::sim::SharedRaces* races = thread->block->races()) {
    races->access(thread->linear, reinterpret_cast<std::uintptr_t>(address), bytes, write);
  }
}

}  // namespace

extern "C" {

void __tsan_init() {}
void __tsan_func_entry(void*) {}
void __tsan_func_exit() {}
void __tsan_vptr_update(void**, void*) {}
void __tsan_vptr_read(void**) {}

#define DRELIX_RACE_ACCESS(bytes)                                                \
  void __tsan_read##bytes(void* a) { seen(a, bytes, false); }                    \
  void __tsan_write##bytes(void* a) { seen(a, bytes, true); }                    \
  void __tsan_unaligned_read##bytes(void* a) { seen(a, bytes, false); }          \
  void __tsan_unaligned_write##bytes(void* a) { seen(a, bytes, true); }          \
  void __tsan_volatile_read##bytes(void* a) { seen(a, bytes, false); }           \
  void __tsan_volatile_write##bytes(void* a) { seen(a, bytes, true); }           \
  void __tsan_unaligned_volatile_read##bytes(void* a) { seen(a, bytes, false); } \
  void __tsan_unaligned_volatile_write##bytes(void* a) { seen(a, bytes, true); }
DRELIX_RACE_ACCESS(1)
DRELIX_RACE_ACCESS(2)
DRELIX_RACE_ACCESS(4)
DRELIX_RACE_ACCESS(8)
DRELIX_RACE_ACCESS(16)
#undef DRELIX_RACE_ACCESS
void __tsan_read_range(void* a, std::size_t bytes) { seen(a, bytes, false); }
void __tsan_write_range(void* a, std::size_t bytes) { seen(a, bytes, true); }

void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

#define DRELIX_RACE_ATOMIC(bits, type)                                                             \
  type __tsan_atomic##bits##_load(const volatile type* a, int) {                                   \
    return __atomic_load_n(a, __ATOMIC_SEQ_CST);                                                   \
  }                                                                                                \
  void __tsan_atomic##bits##_store(volatile type* a, type v, int) {                                \
    __atomic_store_n(a, v, __ATOMIC_SEQ_CST);                                                      \
  }                                                                                                \
  type __tsan_atomic##bits##_exchange(volatile type* a, type v, int) {                             \
    return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);                                            \
  }                                                                                                \
  type __tsan_atomic##bits##_fetch_add(volatile type* a, type v, int) {                            \
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  type __tsan_atomic##bits##_fetch_sub(volatile type* a, type v, int) {                            \
    return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  type __tsan_atomic##bits##_fetch_and(volatile type* a, type v, int) {                            \
    return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  type __tsan_atomic##bits##_fetch_or(volatile type* a, type v, int) {                             \
    return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST);                                              \
  }                                                                                                \
  type __tsan_atomic##bits##_fetch_xor(volatile type* a, type v, int) {                            \
    return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  type __tsan_atomic##bits##_fetch_nand(volatile type* a, type v, int) {                           \
    return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST);                                            \
  }                                                                                                \
  int __tsan_atomic##bits##_compare_exchange_strong(volatile type* a, type* c, type v, int, int) { \
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);        \
  }                                                                                                \
  int __tsan_atomic##bits##_compare_exchange_weak(volatile type* a, type* c, type v, int, int) {   \
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);        \
  }                                                                                                \
  type __tsan_atomic##bits##_compare_exchange_val(volatile type* a, type c, type v, int, int) {    \
    __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);              \
    return c;                                                                                      \
  }
DRELIX_RACE_ATOMIC(8, std::uint8_t)
DRELIX_RACE_ATOMIC(16, std::uint16_t)
DRELIX_RACE_ATOMIC(32, std::uint32_t)
DRELIX_RACE_ATOMIC(64, std::uint64_t)
#undef DRELIX_RACE_ATOMIC

}  // extern "C"
