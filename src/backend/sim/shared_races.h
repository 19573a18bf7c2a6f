#pragma once
// The shared-memory race check of the emulated device. Two accesses to the
// same shared byte by different threads of a block, at least one of them a
// write, must be ordered by a synchronisation that orders memory on the
// hardware: a block or named barrier, a __syncwarp of both lanes, an
// mbarrier arrival and a wait that observes its phase, or (for the bytes an
// asynchronous copy writes) the issuing thread's copy wait followed by one
// of those. Shuffles, votes, matrix loads and MMAs meet the warp without
// ordering memory, so they order nothing here; the emulator's schedule
// would otherwise hide such a race, since a collective runs only when every
// lane has reached it.
//
// Happens-before is kept with one vector clock per thread; every shared
// byte remembers its last write and the reads since, as (thread, epoch)
// pairs (one pair, or one epoch per thread once unordered reads share it). A pair that the accessing thread's
// clock does not cover is a race: the access throws DeviceFault naming both threads and the byte, so the
// launch fails naming its kernel.
//
// The check needs to see every access of device code to shared memory. The
// units compiled for it (`drelix_sim_race_instrumented` in
// src/backend/sim/CMakeLists.txt) carry GCC's thread-sanitizer
// instrumentation, whose per-access calls (`__tsan_read4` ...) the emulated
// device defines (shared_race_hooks.cc); no sanitizer runtime is linked for
// them. Accesses of other units are not seen. The emulated device reports
// what it does for the kernels itself: asynchronous copies (a write of their
// destination at their issue and at the wait that retires them), matrix
// loads (a read of each row by the lane that supplies its address) and the
// synchronisations. Bulk tensor copies and atomics are not checked.
//
// The check is off unless `set_shared_race_check(true)`; a block then keeps
// its clocks and a shadow of the shared bytes it touches (16 bytes each).
//
// Thread-safety: a SharedRaces belongs to one BlockRun and its OS thread;
// the switch may be flipped from any thread between launches.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "backend/sim/vector_types.h"

namespace drelix::sim {

void set_shared_race_check(bool on);
bool shared_race_check();

class SharedRaces {
 public:
  // The block's shape and its dynamic shared memory; the static shared
  // memory of the kernels is the calling OS thread's static thread-local
  // storage.
  SharedRaces(const dim3& block, const std::byte* dynamic_shared, std::size_t dynamic_bytes);
  ~SharedRaces();
  SharedRaces(const SharedRaces&) = delete;
  SharedRaces& operator=(const SharedRaces&) = delete;

  // An access of `bytes` at `address` by thread `thread` (its linear
  // index); ignored outside shared memory. Throws DeviceFault on a race.
  void access(unsigned thread, std::uintptr_t address, std::size_t bytes, bool write) {
    if ((address - dynamic_begin_ < dynamic_bytes_) || (address - static_begin_ < static_bytes_)) {
      check(thread, address, bytes, write, false);
    }
  }
  // An asynchronous copy into `destination` issued, and retired by its
  // thread's wait.
  void copy_issued(unsigned thread, const void* destination, std::size_t bytes);
  void copy_retired(unsigned thread, const void* destination, std::size_t bytes);

  // Block or named barrier `id`: each thread arrives, the last arrival
  // releases the barrier, then every thread leaves it.
  void barrier_arrive(unsigned id, unsigned thread);
  void barrier_release(unsigned id);
  void barrier_leave(unsigned id, unsigned thread);
  // __syncwarp of the lanes `group` of the warp whose first thread is `first`.
  void warp_sync(unsigned first, unsigned group);
  // mbarrier arrival, and a wait that saw the barrier's phase complete.
  void mbarrier_arrive(const void* barrier, unsigned thread);
  void mbarrier_acquire(const void* barrier, unsigned thread);

 private:
  struct Page;
  using Clock = std::vector<std::uint32_t>;
  void check(unsigned thread, std::uintptr_t address, std::size_t bytes, bool write, bool copy);
  // Faults when a write by `thread` (its clock `known`) to byte `address`
  // would race the byte's last write or its reads since.
  void check_write(unsigned thread, const std::uint32_t* known, std::uintptr_t address, bool copy);
  Page& page(std::uintptr_t address);
  std::uint32_t* clock(unsigned thread) { return &clocks_[static_cast<std::size_t>(thread) * threads_]; }
  void join_into(std::uint32_t* to, const std::uint32_t* from) const;
  [[noreturn]] void race(unsigned thread, bool write, std::uintptr_t address, std::uint64_t other,
                         bool other_write, bool copy) const;
  std::string describe(std::uintptr_t address) const;

  dim3 block_;
  unsigned threads_;
  std::uintptr_t dynamic_begin_;
  std::size_t dynamic_bytes_;
  std::uintptr_t static_begin_ = 0;
  std::size_t static_bytes_ = 0;
  Clock clocks_;  // [thread][thread]
  std::unordered_map<unsigned, Clock> barrier_arrivals_;
  std::unordered_map<unsigned, Clock> barrier_released_;
  std::unordered_map<const void*, Clock> mbarriers_;
  std::unordered_map<std::uintptr_t, std::unique_ptr<Page>> pages_;
  std::uintptr_t last_page_ = ~std::uintptr_t{0};
  Page* last_ = nullptr;
  // Reads of one byte by several threads since its last write: each
  // thread's epoch at its last read (0: none).
  std::vector<std::vector<std::uint32_t>> read_sets_;
  std::vector<std::uint32_t> free_read_sets_;
};

}  // namespace drelix::sim
