#pragma once
// BlockRun: one thread block of an emulated launch. Every thread is a fiber on
// the calling OS thread; threads run until a scheduling point (a block or
// named barrier, a warp collective, a wait on an asynchronous copy or a
// transaction barrier) and then hand over to the next runnable thread. The
// threads run in rounds, each thread that can run once a round; a thread
// that stops picks its successor itself, switching to it directly, and only
// a finished block, a fault or a deadlock returns to `run`. With a non-zero
// seed the order of the threads is shuffled at every round, so code that
// depends on an order the hardware does not promise gives a different
// result. A warp collective (shuffle, vote, matrix load,
// MMA) is one scheduling point: the last lane of its group to arrive
// computes every lane's result.
//
// Asynchronous copies (cp.async and bulk tensor copies) land by default at
// the wait that retires them. Landing them earlier is equally valid on the
// hardware and shows the other half of a pipeline's races: a stage refilled
// while another warp still reads it (a missing barrier before the refill).
// CopyLanding::AtIssue lands every copy when it is issued; Seeded lands each
// at a seeded point between its issue and its wait.
//
// With the shared-memory race check on (shared_races.h) a block tells it of
// its barriers, its __syncwarps and the copies each wait retires.
//
// A barrier that not every thread reaches, a warp collective that a named
// lane never joins, or a wait that can never complete ends the block with a
// BlockFault describing the stuck threads; so does an exception thrown by a
// thread (bounds and alignment checks of the device primitives).
//
// Thread-safety: a BlockRun lives and runs on one OS thread.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/sim/fiber.h"
#include "backend/sim/shared_races.h"
#include "backend/sim/thread_context.h"

namespace drelix::sim {

// A fault of device code (what a GPU reports as a launch failure).
class DeviceFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws DeviceFault(message) from device code. The unoptimised kernels call
// the forms that take no std::string of theirs on the path that does not
// fault.
[[noreturn]] void device_fault(const std::string& message);
[[noreturn]] void device_fault(const char* message);
// DeviceFault("misaligned address for <what> of <bytes> bytes").
[[noreturn]] void misaligned_fault(std::size_t bytes, const char* what);

enum class CopyLanding { AtWait, AtIssue, Seeded };

struct BlockShape {
  dim3 grid;
  dim3 block;
  uint3 block_idx{0, 0, 0};
  std::size_t dynamic_shared_bytes = 0;
  std::uint64_t order_seed = 0;  // 0: threads run in index order
  CopyLanding copy_landing = CopyLanding::AtWait;
  std::uint64_t copy_seed = 0;  // of CopyLanding::Seeded
};

class BlockRun {
 public:
  // Bytes of one lane's exchange slot; a warp's 32 slots lie in a row. A
  // collective's operands sit in the first kWarpResultOffset bytes, its
  // result in the rest (an MMA's accumulators go in and come out there).
  static constexpr std::size_t kWarpSlotBytes = 64;
  static constexpr std::size_t kWarpResultOffset = 32;
  // Computes a warp collective's results for the lanes of `mask` that exist
  // in the block (`existing`) from their slots (`slots`: the warp's 32
  // slots in a row), writing each lane's result into its own slot. May
  // throw DeviceFault.
  using WarpCombine = void (*)(unsigned char* slots, unsigned mask, unsigned existing);

  // `stacks` holds at least one stack per thread of the block.
  BlockRun(const BlockShape& shape, std::vector<std::unique_ptr<FiberStack>>& stacks);
  // Runs `body` on every thread of the block; throws DeviceFault.
  void run(const std::function<void()>& body);

  // --- Called from device threads -----------------------------------------
  // Block barrier `id` for `count` threads (0: every thread of the block).
  void barrier(unsigned id, unsigned count);
  // __syncthreads_count / _and / _or: the barrier and a reduction of `value`.
  enum class Reduce { Count, And, Or };
  int barrier_reduce(int value, Reduce op);
  // __syncwarp(mask): returns when every existing lane of `mask` has arrived
  // with the same mask. The calling lane must be in `mask`.
  void warp_sync(unsigned mask) { warp_collective(mask, nullptr); }
  // A warp collective in one synchronisation: as warp_sync, and the last
  // lane of the group to arrive runs `combine` once for the whole group
  // before any of them resumes, so each lane reads its result from its own
  // slot (which it alone writes next). Every lane of a group must meet at
  // the same collective (the same `combine`), else DeviceFault.
  void warp_collective(unsigned mask, WarpCombine combine);
  // The calling lane's whole part of a collective: deposits `operand_bytes`
  // of `operands` at byte 0 of its slot and, if `result_in` is not null,
  // `result_bytes` of it at the result offset; meets the group; copies its
  // result to `result_out`. A `full_warp` collective ("ldmatrix", "mma")
  // faults "<full_warp> needs a full warp" in a partial warp.
  void warp_collective(unsigned mask, WarpCombine combine, const void* operands, std::size_t operand_bytes,
                       const void* result_in, void* result_out, std::size_t result_bytes,
                       const char* full_warp = nullptr);
  // The combines of the shuffles and votes: a shuffle deposits its value
  // (at most 16 bytes) at byte 0 and its source lane (an int) at byte 16
  // and receives the source's value (a source in the warp but outside the
  // mask is a DeviceFault, one the block lacks gives the lane's own value);
  // a vote deposits its predicate (0 or 1, an unsigned) at byte 0 and
  // receives the bits of the mask's lanes.
  static void exchange_lanes(unsigned char* slots, unsigned mask, unsigned existing);
  static void ballot_lanes(unsigned char* slots, unsigned mask, unsigned existing);
  static constexpr std::size_t kExchangeSourceOffset = 16;
  // The exchange slot of `lane` in the caller's warp. This and the lane mask
  // are inline: the built-ins ask for them at every collective.
  unsigned char* warp_slot(unsigned lane) {
    return &warp_slots_[(static_cast<std::size_t>(running_->context.warp) * 32 + lane) * kWarpSlotBytes];
  }
  // Bit mask of the lanes of the caller's warp that exist in the block.
  unsigned existing_lanes() const {
    const std::size_t first = static_cast<std::size_t>(running_->context.warp) * 32;
    const std::size_t count = std::min<std::size_t>(32, threads_.size() - first);
    return count == 32 ? 0xffffffffu : ((1u << count) - 1u);
  }
  // A scheduling point that waits for nothing.
  void yield();
  // Records griddepcontrol.launch_dependents of the calling thread.
  void trigger_dependents() { triggered_ = true; }
  // Whether some thread of the block triggered its dependents.
  bool triggered_dependents() const { return triggered_; }
  // Suspends until `ready()` holds; `what` names the wait in a fault.
  void wait_until(const std::function<bool()>& ready, const char* what);
  // setmaxnreg of the calling thread's warpgroup (four consecutive warps):
  // every one of its 128 threads must execute it with the same count and
  // direction before the warpgroup's per-thread maximum becomes `count`. A
  // decrease gives registers back to the block's pool at once; an increase
  // waits until the pool holds them (one that never can ends the block as a
  // stuck wait). Each warpgroup starts at the most registers per thread the
  // block's size allows (65,536 in all, whole multiples of 8, at most 255),
  // so the pool starts as small as any compiled kernel could leave it.
  // Faults when the block is not whole warpgroups, when the threads of a
  // warpgroup disagree, or when a decrease would raise the count or an
  // increase lower it.
  void set_max_registers(unsigned count, bool increase);

  std::byte* dynamic_shared() { return dynamic_shared_.get(); }
  // The block's shared-memory race check; null unless shared_race_check().
  // Inlined even into the unoptimised kernels, which ask at every copy.
  [[gnu::always_inline]] SharedRaces* races() { return races_; }
  std::size_t dynamic_shared_bytes() const { return shape_.dynamic_shared_bytes; }

  // Asynchronous copies of the calling thread: they land at the wait that
  // retires their group at the latest (earlier as the block's CopyLanding
  // says).
  void async_copy(void* destination, const void* source, unsigned bytes, unsigned source_bytes);
  void async_commit();
  void async_wait(unsigned pending_groups);

  // Transaction barriers in shared memory, keyed by address. Bulk copies
  // that complete on a barrier are queued on it and land (writing shared
  // memory and counting their bytes off the transaction count) when a thread
  // waits on the barrier at the latest (earlier as the block's CopyLanding
  // says), so data read before that wait may be stale.
  struct Mbarrier {
    std::uint32_t expected = 0;
    std::uint32_t pending = 0;
    std::int64_t transaction_bytes = 0;
    std::uint32_t phase = 0;
    // Each lands one copy and returns the bytes it delivered.
    std::vector<std::function<std::uint32_t()>> transfers;
  };
  Mbarrier& mbarrier(const void* address);
  // Throws DeviceFault when `address` was never initialised.
  Mbarrier& initialised_mbarrier(const void* address);
  static void mbarrier_try_complete(Mbarrier& barrier);
  // Lands the queued copies of `barrier`; throws DeviceFault when they
  // deliver more bytes than the completed arrivals announced.
  static void mbarrier_land_transfers(Mbarrier& barrier);
  // Called after a bulk copy was queued on `barrier`: lands it now when the
  // block's CopyLanding says so.
  void bulk_copy_issued(Mbarrier& barrier);

 private:
  struct Thread;
  enum class WaitKind { None, Barrier, Warp, Predicate };
  struct Barrier {
    unsigned expected = 0;
    unsigned arrived = 0;
    std::uint64_t generation = 0;
    int accumulator = 0;
    int result = 0;
  };
  struct Copy {
    void* destination;
    const void* source;
    unsigned bytes;
    unsigned source_bytes;
    std::uint64_t group;  // serial of its commit group
    bool landed = false;
  };
  // What the scheduler reads of every thread it looks at, by thread in a row
  // of its own (waits_): a round's scan stays in a few cache lines.
  struct WaitState {
    WaitKind wait = WaitKind::None;
    unsigned wait_id = 0;
    std::uint64_t wait_generation = 0;
    std::uint64_t warp_epoch = 0;
  };
  // Cache-line aligned: what a switch to the thread needs shares the first
  // line.
  struct alignas(64) Thread {
    const std::function<bool()>* predicate = nullptr;
    Fiber* fiber = nullptr;  // in fibers_
    ThreadContext context;
    const char* wait_what = "";
    // Copies not yet retired, in issue order (so in group order), in one
    // vector that keeps its capacity: issuing a copy does not allocate.
    std::vector<Copy> copies;
    std::uint64_t first_copy = 0;   // serial of copies.front()
    std::uint64_t first_group = 0;  // the oldest group not retired
    std::uint64_t open_group = 0;   // the group copies join until a commit
  };

  Thread& self() { return *running_; }
  Barrier& barrier_state(unsigned id);
  const Barrier& barrier_state(unsigned id) const;
  int arrive(unsigned id, unsigned count, int value, Reduce op);
  // The running thread `t` stops: runs the next thread of the round order
  // (`t` itself, if it comes next) and returns when `t` runs again.
  void suspend(Thread& t);
  bool runnable(std::size_t thread) const;
  // The next thread to run, made ready to resume; null when every thread
  // exited or the block is stuck (stuck_). May throw from a wait's predicate.
  Thread* next_thread();
  // next_thread for a thread handing over: an exception is kept for `run`.
  Thread* next_thread_for_hand_over();
  void start_round();
  // Makes `t` the thread the device built-ins see.
  void enter(Thread& t) {
    running_ = &t;
    t_current_thread = &t.context;
  }
  // Runs on a finished thread's stack: its successor, null to return to `run`.
  Fiber* after_exit(std::size_t index);
  // The arriving lane's group of `warp` (`mask`, at `combine`) completes if
  // every member has arrived with the same mask.
  void try_release_warp(unsigned warp, unsigned mask, WarpCombine combine);
  std::string describe_stuck() const;
  void land(Copy& copy);
  static std::uint32_t land_transfer(Mbarrier& barrier, std::size_t index);
  // Whether a copy issued now lands at once.
  bool lands_on_issue();
  // A scheduling point of CopyLanding::Seeded: lands the copies due.
  void land_due_copies();

  BlockShape shape_;
  std::vector<std::unique_ptr<FiberStack>>& stacks_;
  FiberHome home_;  // run's stack; outlives the threads' fibers
  std::unique_ptr<std::optional<Fiber>[]> fibers_;  // by thread
  const std::function<void()>* body_ = nullptr;      // run's
  std::vector<Thread> threads_;
  std::vector<WaitState> waits_;  // by thread
  Thread* running_ = nullptr;         // the thread the device built-ins see
  std::vector<unsigned char> exited_;  // by thread: its body has ended
  // The round order of the threads, the next position in it to look at, and
  // the generator that shuffles it (with a non-zero seed).
  std::vector<std::size_t> order_;
  std::size_t next_in_order_ = 0;
  std::mt19937_64 order_rng_;
  // With seeded copies, whole warps also sit out seeded rounds, so warps
  // drift apart between barriers as they do on the hardware (the rounds
  // alone keep them in step) and an early copy meets a slower warp's reads.
  std::vector<char> resting_;
  bool progressed_ = false;  // some thread ran in this round
  bool rested_ = false;      // some runnable thread sat this round out
  bool stuck_ = false;
  std::size_t finished_ = 0;
  static constexpr std::size_t kNoThread = static_cast<std::size_t>(-1);
  std::size_t failed_ = kNoThread;  // the thread whose body threw
  std::exception_ptr scheduler_failure_;
  // 1024-byte aligned, as tensor copies with a 128-byte swizzle need.
  std::unique_ptr<std::byte, void (*)(std::byte*)> dynamic_shared_{nullptr, nullptr};
  // Block barriers by id: the hardware's 16 in an array (looked up at every
  // scheduling check), any other id in the map.
  std::array<Barrier, 16> named_barriers_{};
  std::unordered_map<unsigned, Barrier> other_barriers_;
  std::vector<unsigned> warp_arrived_;
  // By thread, in whole warps: the mask and combine of the lane's pending
  // warp collective (in a row, as a release compares a whole warp's).
  std::vector<unsigned> lane_masks_;
  std::vector<WarpCombine> lane_combines_;
  std::vector<unsigned char> warp_slots_;  // [warps][32][kWarpSlotBytes]
  std::unordered_map<const void*, Mbarrier> mbarriers_;
  std::mt19937_64 copy_rng_;
  // CopyLanding::Seeded: copies waiting for their landing point, earliest
  // first, by (resume count, thread, copy serial).
  struct DueCopy {
    std::uint64_t at;
    std::size_t thread;
    std::uint64_t copy;
    bool operator>(const DueCopy& o) const { return at > o.at; }
  };
  std::priority_queue<DueCopy, std::vector<DueCopy>, std::greater<>> due_copies_;
  std::uint64_t resumes_ = 0;
  bool triggered_ = false;
  // setmaxnreg state, made at the block's first setmaxnreg.
  struct RegisterGroup {
    unsigned count = 0;    // registers per thread
    unsigned arrived = 0;  // threads at the pending setmaxnreg
    unsigned requested = 0;
    bool increase = false;
    std::uint64_t generation = 0;
  };
  std::vector<RegisterGroup> register_groups_;
  std::int64_t register_pool_ = 0;
  std::unique_ptr<SharedRaces> race_check_;
  SharedRaces* races_ = nullptr;  // race_check_'s
};

}  // namespace drelix::sim
