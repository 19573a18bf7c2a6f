#include "backend/sim/block_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <numeric>
#include <random>
#include <sstream>

namespace drelix::sim {

thread_local constinit ThreadContext* t_current_thread = nullptr;

void outside_kernel() {
  std::fprintf(stderr, "device built-in called outside an emulated kernel\n");
  std::abort();
}

void device_fault(const std::string& message) { throw DeviceFault(message); }
void device_fault(const char* message) { throw DeviceFault(message); }

void misaligned_fault(std::size_t bytes, const char* what) {
  throw DeviceFault(std::string("misaligned address for ") + what + " of " + std::to_string(bytes) + " bytes");
}

namespace {

constexpr unsigned kWarpSize = 32;
constexpr std::size_t kSlotBytes = BlockRun::kWarpSlotBytes;

// Copies `bytes` (at most 63) in fixed-size pieces the compiler inlines: a
// collective's operands and results are the built-ins' own locals, and a
// library memcpy here is the sanitizer's interceptor, which checks both
// ranges at every call.
[[gnu::always_inline]] inline void copy_small(void* destination, const void* source, std::size_t bytes) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  if ((bytes & 32u) != 0) {
    std::memcpy(to, from, 32);
    to += 32;
    from += 32;
  }
  if ((bytes & 16u) != 0) {
    std::memcpy(to, from, 16);
    to += 16;
    from += 16;
  }
  if ((bytes & 8u) != 0) {
    std::memcpy(to, from, 8);
    to += 8;
    from += 8;
  }
  if ((bytes & 4u) != 0) {
    std::memcpy(to, from, 4);
    to += 4;
    from += 4;
  }
  if ((bytes & 2u) != 0) {
    std::memcpy(to, from, 2);
    to += 2;
    from += 2;
  }
  if ((bytes & 1u) != 0) *to = *from;
}

std::uint64_t block_hash(const uint3& block_idx) {
  return static_cast<std::uint64_t>(block_idx.x) * 0x9e3779b97f4a7c15ull +
         static_cast<std::uint64_t>(block_idx.y) * 0xc2b2ae3d27d4eb4full + block_idx.z;
}

}  // namespace

BlockRun::BlockRun(const BlockShape& shape, std::vector<std::unique_ptr<FiberStack>>& stacks)
    : shape_(shape), stacks_(stacks), copy_rng_(shape.copy_seed ^ block_hash(shape.block_idx)) {
  const unsigned n = shape.block.x * shape.block.y * shape.block.z;
  const unsigned warps = (n + kWarpSize - 1) / kWarpSize;
  threads_.resize(n);
  waits_.resize(n);
  warp_arrived_.assign(warps, 0u);
  lane_masks_.assign(static_cast<std::size_t>(warps) * kWarpSize, 0u);
  lane_combines_.assign(static_cast<std::size_t>(warps) * kWarpSize, nullptr);
  warp_slots_.assign(static_cast<std::size_t>(warps) * kWarpSize * kSlotBytes, 0);
  if (shape.dynamic_shared_bytes > 0) {
    dynamic_shared_ = {
        static_cast<std::byte*>(::operator new[](shape.dynamic_shared_bytes, std::align_val_t{1024})),
        [](std::byte* p) { ::operator delete[](p, std::align_val_t{1024}); }};
    // Never-written shared memory reads as all ones (NaN, -1), as garbage.
    std::memset(dynamic_shared_.get(), 0xff, shape.dynamic_shared_bytes);
  }
  if (shared_race_check()) {
    race_check_ = std::make_unique<SharedRaces>(shape.block, dynamic_shared_.get(), shape.dynamic_shared_bytes);
    races_ = race_check_.get();
  }
  for (unsigned i = 0; i < n; ++i) {
    ThreadContext& c = threads_[i].context;
    c.thread_idx = {i % shape.block.x, (i / shape.block.x) % shape.block.y,
                    i / (shape.block.x * shape.block.y)};
    c.block_idx = shape.block_idx;
    c.block_dim = shape.block;
    c.grid_dim = shape.grid;
    c.linear = i;
    c.warp = i / kWarpSize;
    c.lane = i % kWarpSize;
    c.block = this;
  }
}

BlockRun::Barrier& BlockRun::barrier_state(unsigned id) {
  return id < named_barriers_.size() ? named_barriers_[id] : other_barriers_[id];
}

const BlockRun::Barrier& BlockRun::barrier_state(unsigned id) const {
  return id < named_barriers_.size() ? named_barriers_[id] : other_barriers_.at(id);
}

void BlockRun::suspend(Thread& t) {
  Thread* next = next_thread_for_hand_over();
  if (next == &t) return;
  if (next == nullptr) {
    t.fiber->suspend();
    return;
  }
  enter(*next);
  t.fiber->switch_to(*next->fiber);
}

BlockRun::Thread* BlockRun::next_thread_for_hand_over() {
  try {
    return next_thread();
  } catch (...) {
    scheduler_failure_ = std::current_exception();
    return nullptr;
  }
}

Fiber* BlockRun::after_exit(std::size_t index) {
  exited_[index] = 1;
  if (threads_[index].fiber->failure()) {
    failed_ = index;
    return nullptr;
  }
  ++finished_;
  Thread* next = next_thread_for_hand_over();
  if (next == nullptr) return nullptr;
  enter(*next);
  return next->fiber;
}

void BlockRun::start_round() {
  if (shape_.order_seed != 0) std::shuffle(order_.begin(), order_.end(), order_rng_);
  if (shape_.copy_landing == CopyLanding::Seeded) {
    for (char& r : resting_) r = static_cast<char>(copy_rng_() % 2);
  }
  progressed_ = false;
  rested_ = false;
  next_in_order_ = 0;
}

// Inlined into the scan of next_thread.
inline bool BlockRun::runnable(std::size_t thread) const {
  const WaitState& w = waits_[thread];
  switch (w.wait) {
    case WaitKind::None:
      return true;
    case WaitKind::Barrier:
      return barrier_state(w.wait_id).generation != w.wait_generation;
    case WaitKind::Warp:
      return w.warp_epoch != w.wait_generation;
    case WaitKind::Predicate:
      return (*threads_[thread].predicate)();
  }
  return false;
}

BlockRun::Thread* BlockRun::next_thread() {
  const std::size_t n = threads_.size();
  const bool seeded_copies = shape_.copy_landing == CopyLanding::Seeded;
  for (;;) {
    while (next_in_order_ < n) {
      const std::size_t i = order_[next_in_order_++];
      if (exited_[i] != 0) continue;
      if (resting_[i / kWarpSize] != 0) {
        // A resting thread sits the round out; whether it could run only
        // decides rested_. Once that holds, only a predicate still needs
        // asking: it may land copies (the other waits are pure reads).
        if ((!rested_ || waits_[i].wait == WaitKind::Predicate) && runnable(i)) rested_ = true;
        continue;
      }
      if (!runnable(i)) continue;
      ++resumes_;
      if (seeded_copies && !due_copies_.empty() && due_copies_.top().at <= resumes_) land_due_copies();
      waits_[i].wait = WaitKind::None;
      progressed_ = true;
      return &threads_[i];
    }
    if (finished_ == n) return nullptr;
    if (!progressed_ && !rested_) {
      stuck_ = true;
      return nullptr;
    }
    start_round();
  }
}

void BlockRun::run(const std::function<void()>& body) {
  const std::size_t n = threads_.size();
  body_ = &body;
  // One allocation for the block's fibers; the two functions of each fit in
  // their std::function without one.
  fibers_ = std::make_unique<std::optional<Fiber>[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_[i].fiber = &fibers_[i].emplace(
        home_, *stacks_[i],
        [this, i] {
          (*body_)();
          // Copies never waited for still land before the thread retires.
          ++threads_[i].open_group;
          async_wait(0);
        },
        [this, i] { return after_exit(i); });
  }
  exited_.assign(n, 0);
  order_.resize(n);
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  order_rng_.seed(shape_.order_seed ^ block_hash(shape_.block_idx));
  resting_.assign(warp_arrived_.size(), 0);
  start_round();
  if (Thread* first = next_thread()) {
    enter(*first);
    first->fiber->resume();
    t_current_thread = nullptr;
  }
  if (scheduler_failure_) std::rethrow_exception(scheduler_failure_);
  if (failed_ != kNoThread) {
    const Thread& t = threads_[failed_];
    try {
      std::rethrow_exception(t.fiber->failure());
    } catch (const std::exception& e) {
      std::ostringstream message;
      message << "thread (" << t.context.thread_idx.x << "," << t.context.thread_idx.y << ","
              << t.context.thread_idx.z << "): " << e.what();
      throw DeviceFault(message.str());
    }
  }
  if (stuck_) throw DeviceFault(describe_stuck());
}

void BlockRun::barrier(unsigned id, unsigned count) { arrive(id, count, 0, Reduce::Or); }

int BlockRun::barrier_reduce(int value, Reduce op) { return arrive(0, 0, value, op); }

int BlockRun::arrive(unsigned id, unsigned count, int value, Reduce op) {
  Thread& t = self();
  const unsigned expected = count == 0 ? static_cast<unsigned>(threads_.size()) : count;
  Barrier& b = barrier_state(id);
  if (b.arrived == 0) {
    b.expected = expected;
    b.accumulator = op == Reduce::And ? 1 : 0;
  } else if (b.expected != expected) {
    device_fault("barrier " + std::to_string(id) + " reached with thread counts " +
                 std::to_string(b.expected) + " and " + std::to_string(expected));
  }
  const int flag = value != 0 ? 1 : 0;
  switch (op) {
    case Reduce::Count:
      b.accumulator += flag;
      break;
    case Reduce::And:
      b.accumulator &= flag;
      break;
    case Reduce::Or:
      b.accumulator |= flag;
      break;
  }
  ++b.arrived;
  WaitState& w = waits_[t.context.linear];
  w.wait = WaitKind::Barrier;
  w.wait_id = id;
  w.wait_generation = b.generation;
  if (races_ != nullptr) races_->barrier_arrive(id, t.context.linear);
  if (b.arrived == b.expected) {
    b.arrived = 0;
    b.result = b.accumulator;
    ++b.generation;
    if (races_ != nullptr) races_->barrier_release(id);
  }
  suspend(t);
  if (races_ != nullptr) races_->barrier_leave(id, t.context.linear);
  return b.result;
}

void BlockRun::warp_collective(unsigned mask, WarpCombine combine) {
  Thread& t = self();
  const unsigned lane = t.context.lane;
  if (((mask >> lane) & 1u) == 0) device_fault("warp collective: the calling lane is not in its mask");
  const unsigned linear = t.context.linear;
  lane_masks_[linear] = mask;
  lane_combines_[linear] = combine;
  WaitState& w = waits_[linear];
  w.wait = WaitKind::Warp;
  w.wait_generation = w.warp_epoch;
  const unsigned warp = t.context.warp;
  warp_arrived_[warp] |= 1u << lane;
  try_release_warp(warp, mask, combine);
  suspend(t);
}

// Called by the arriving lane. Only its group can have become complete: a
// group holding it releases only if every member asked for the same mask,
// which is then the arriving lane's own, and groups without it were checked
// when their last member arrived.
void BlockRun::try_release_warp(unsigned warp, unsigned mask, WarpCombine combine) {
  const std::size_t first = static_cast<std::size_t>(warp) * kWarpSize;
  const std::size_t count = std::min<std::size_t>(kWarpSize, threads_.size() - first);
  const unsigned existing = count == kWarpSize ? 0xffffffffu : ((1u << count) - 1u);
  unsigned& arrived = warp_arrived_[warp];
  const unsigned group = mask & existing;
  if ((arrived & group) != group) return;
  // A member with another mask leaves the group waiting, whatever the
  // combines; one with the same mask at another collective is a fault.
  const unsigned* masks = &lane_masks_[first];
  const WarpCombine* combines = &lane_combines_[first];
  bool same_masks = true;
  bool same_combines = true;
  for (unsigned other = 0; other < kWarpSize; ++other) {
    const bool member = ((group >> other) & 1u) != 0;
    same_masks &= !member || masks[other] == mask;
    same_combines &= !member || combines[other] == combine;
  }
  if (!same_masks) return;
  if (!same_combines) {
    device_fault("warp collective: lanes of warp " + std::to_string(warp) +
                 " meet at different collectives with one mask");
  }
  if (combine != nullptr) {
    combine(&warp_slots_[first * kSlotBytes], mask, existing);
  } else if (races_ != nullptr) {
    races_->warp_sync(static_cast<unsigned>(first), group);  // only __syncwarp orders memory
  }
  arrived &= ~group;
  for (unsigned bits = group; bits != 0; bits &= bits - 1) {
    ++waits_[first + static_cast<unsigned>(__builtin_ctz(bits))].warp_epoch;
  }
}

void BlockRun::warp_collective(unsigned mask, WarpCombine combine, const void* operands,
                               std::size_t operand_bytes, const void* result_in, void* result_out,
                               std::size_t result_bytes, const char* full_warp) {
  if (full_warp != nullptr && existing_lanes() != 0xffffffffu) {
    device_fault(std::string(full_warp) + " needs a full warp");
  }
  unsigned char* slot = warp_slot(self().context.lane);
  copy_small(slot, operands, operand_bytes);
  if (result_in != nullptr) copy_small(slot + kWarpResultOffset, result_in, result_bytes);
  warp_collective(mask, combine);
  copy_small(result_out, slot + kWarpResultOffset, result_bytes);
}

void BlockRun::exchange_lanes(unsigned char* slots, unsigned mask, unsigned existing) {
  const unsigned group = mask & existing;
  for (unsigned lane = 0; lane < kWarpSize; ++lane) {
    if (((group >> lane) & 1u) == 0) continue;
    unsigned char* slot = slots + lane * kSlotBytes;
    int from;
    std::memcpy(&from, slot + kExchangeSourceOffset, sizeof from);
    // A source outside the warp (or a lane the block lacks) gives the
    // lane's own value; one outside the mask has no defined value.
    const unsigned char* source = slot;
    if (from >= 0 && from < static_cast<int>(kWarpSize) && ((existing >> from) & 1u) != 0) {
      if (((mask >> from) & 1u) == 0) {
        std::ostringstream message;
        message << "warp shuffle: lane " << lane << " reads lane " << from << ", outside its mask 0x"
                << std::hex << mask;
        device_fault(message.str());
      }
      source = slots + static_cast<std::size_t>(from) * kSlotBytes;
    }
    std::memcpy(slot + kWarpResultOffset, source, 16);
  }
}

void BlockRun::ballot_lanes(unsigned char* slots, unsigned mask, unsigned existing) {
  const unsigned group = mask & existing;
  unsigned bits = 0;
  for (unsigned lane = 0; lane < kWarpSize; ++lane) {
    if (((group >> lane) & 1u) == 0) continue;
    unsigned flag;
    std::memcpy(&flag, slots + lane * kSlotBytes, sizeof flag);
    bits |= flag << lane;
  }
  for (unsigned lane = 0; lane < kWarpSize; ++lane) {
    if (((group >> lane) & 1u) != 0) std::memcpy(slots + lane * kSlotBytes + kWarpResultOffset, &bits, 4);
  }
}

void BlockRun::yield() {
  Thread& t = self();
  waits_[t.context.linear].wait = WaitKind::None;
  suspend(t);
}

void BlockRun::wait_until(const std::function<bool()>& ready, const char* what) {
  if (ready()) return;
  Thread& t = self();
  waits_[t.context.linear].wait = WaitKind::Predicate;
  t.predicate = &ready;
  t.wait_what = what;
  suspend(t);
}

void BlockRun::set_max_registers(unsigned count, bool increase) {
  constexpr unsigned kGroupThreads = 128;
  constexpr std::int64_t kBlockRegisters = 65536;
  const unsigned threads = static_cast<unsigned>(threads_.size());
  const char* const op = increase ? "setmaxnreg.inc" : "setmaxnreg.dec";
  if (threads % kGroupThreads != 0) {
    device_fault(std::string(op) + " needs whole warpgroups; the block has " + std::to_string(threads) +
                 " threads");
  }
  if (register_groups_.empty()) {
    const unsigned start = std::min<unsigned>(255u, static_cast<unsigned>(kBlockRegisters) / threads) / 8 * 8;
    register_groups_.assign(threads / kGroupThreads, RegisterGroup{start});
    register_pool_ = kBlockRegisters - static_cast<std::int64_t>(start) * threads;
  }
  const unsigned index = self().context.linear / kGroupThreads;
  RegisterGroup& g = register_groups_[index];
  const auto fault = [&](const std::string& what) {
    device_fault(std::string(op) + " " + std::to_string(count) + " of warpgroup " + std::to_string(index) + what);
  };
  if (g.arrived == 0) {
    g.requested = count;
    g.increase = increase;
  } else if (g.requested != count || g.increase != increase) {
    fault(std::string(" meets ") + (g.increase ? "setmaxnreg.inc " : "setmaxnreg.dec ") +
          std::to_string(g.requested) + " of the same warpgroup");
  }
  if (++g.arrived < kGroupThreads) {
    const std::uint64_t generation = g.generation;
    wait_until([&g, generation] { return g.generation != generation; }, op);
    return;
  }
  if (increase ? count < g.count : count > g.count) {
    fault(std::string(increase ? " is below" : " is above") + " its " + std::to_string(g.count) + " registers");
  }
  if (increase) {
    const std::int64_t needed = static_cast<std::int64_t>(count - g.count) * kGroupThreads;
    wait_until([this, needed] { return register_pool_ >= needed; }, op);
    register_pool_ -= needed;
  } else {
    register_pool_ += static_cast<std::int64_t>(g.count - count) * kGroupThreads;
  }
  g.count = count;
  g.arrived = 0;
  ++g.generation;
}

void BlockRun::land(Copy& c) {
  if (c.source_bytes > 0) std::memcpy(c.destination, c.source, c.source_bytes);
  if (c.bytes > c.source_bytes) {
    std::memset(static_cast<char*>(c.destination) + c.source_bytes, 0, c.bytes - c.source_bytes);
  }
  c.landed = true;
}

bool BlockRun::lands_on_issue() {
  switch (shape_.copy_landing) {
    case CopyLanding::AtWait:
      return false;
    case CopyLanding::AtIssue:
      return true;
    case CopyLanding::Seeded:
      return (copy_rng_() & 1u) != 0;
  }
  return false;
}

void BlockRun::land_due_copies() {
  while (!due_copies_.empty() && due_copies_.top().at <= resumes_) {
    const DueCopy due = due_copies_.top();
    due_copies_.pop();
    Thread& t = threads_[due.thread];
    // A group retired by a wait has landed whole.
    if (due.copy < t.first_copy) continue;
    Copy& c = t.copies[due.copy - t.first_copy];
    if (!c.landed) land(c);
  }
}

void BlockRun::async_copy(void* destination, const void* source, unsigned bytes, unsigned source_bytes) {
  Thread& t = self();
  Copy& c = t.copies.emplace_back(Copy{destination, source, bytes, source_bytes, t.open_group});
  if (lands_on_issue()) {
    land(c);
  } else if (shape_.copy_landing == CopyLanding::Seeded) {
    // Lands after up to one round of the block's threads, or at its wait.
    const std::uint64_t delay = 1 + copy_rng_() % threads_.size();
    due_copies_.push({resumes_ + delay, static_cast<std::size_t>(&t - threads_.data()),
                      t.first_copy + t.copies.size() - 1});
  }
}

void BlockRun::async_commit() { ++self().open_group; }

void BlockRun::async_wait(unsigned pending_groups) {
  Thread& t = self();
  // Groups first_group .. open_group - 1 are committed; the open one is not.
  std::size_t retired = 0;
  while (t.open_group - t.first_group > pending_groups) {
    for (; retired < t.copies.size() && t.copies[retired].group == t.first_group; ++retired) {
      Copy& c = t.copies[retired];
      if (!c.landed) land(c);
      if (races_ != nullptr) races_->copy_retired(t.context.linear, c.destination, c.bytes);
    }
    ++t.first_group;
  }
  t.copies.erase(t.copies.begin(), t.copies.begin() + static_cast<std::ptrdiff_t>(retired));
  t.first_copy += retired;
}

BlockRun::Mbarrier& BlockRun::mbarrier(const void* address) { return mbarriers_[address]; }

BlockRun::Mbarrier& BlockRun::initialised_mbarrier(const void* address) {
  const auto found = mbarriers_.find(address);
  if (found == mbarriers_.end()) device_fault("mbarrier used before its initialisation");
  return found->second;
}

void BlockRun::mbarrier_try_complete(Mbarrier& b) {
  if (b.pending == 0 && b.transaction_bytes == 0) {
    ++b.phase;
    b.pending = b.expected;
  }
}

std::uint32_t BlockRun::land_transfer(Mbarrier& b, std::size_t index) {
  const std::function<std::uint32_t()> transfer = std::move(b.transfers[index]);
  b.transfers.erase(b.transfers.begin() + static_cast<std::ptrdiff_t>(index));
  const std::uint32_t bytes = transfer();
  b.transaction_bytes -= bytes;
  return bytes;
}

void BlockRun::bulk_copy_issued(Mbarrier& b) {
  if (!lands_on_issue()) return;
  land_transfer(b, b.transfers.size() - 1);
  mbarrier_try_complete(b);
}

void BlockRun::mbarrier_land_transfers(Mbarrier& b) {
  if (b.transfers.empty()) return;
  std::vector<std::function<std::uint32_t()>> transfers;
  transfers.swap(b.transfers);
  for (const auto& land : transfers) b.transaction_bytes -= land();
  // Arrivals complete, yet more bytes than announced: a transaction-count
  // mismatch (fewer bytes leave the wait stuck, a deadlock fault).
  if (b.pending == 0 && b.transaction_bytes < 0) {
    device_fault("mbarrier received " + std::to_string(-b.transaction_bytes) +
                 " bytes more than its arrivals announced");
  }
  mbarrier_try_complete(b);
}

std::string BlockRun::describe_stuck() const {
  std::map<std::string, unsigned> groups;
  unsigned exited = 0;
  for (const Thread& t : threads_) {
    if (t.fiber->done()) {
      ++exited;
      continue;
    }
    std::ostringstream key;
    const WaitState& w = waits_[t.context.linear];
    switch (w.wait) {
      case WaitKind::Barrier: {
        const Barrier& b = barrier_state(w.wait_id);
        key << "barrier " << w.wait_id << " (" << b.arrived << " of " << b.expected << " threads arrived)";
        break;
      }
      case WaitKind::Warp:
        key << "a warp collective of warp " << t.context.warp << " with mask 0x" << std::hex
            << lane_masks_[t.context.linear] << " that not every lane joins";
        break;
      case WaitKind::Predicate:
        key << "a wait that can never complete (" << t.wait_what << ")";
        break;
      case WaitKind::None:
        key << "nothing";
        break;
    }
    ++groups[key.str()];
  }
  std::ostringstream message;
  message << "deadlock:";
  const char* separator = " ";
  for (const auto& [what, count] : groups) {
    message << separator << count << " threads wait at " << what;
    separator = "; ";
  }
  message << "; " << exited << " threads exited";
  return message.str();
}

}  // namespace drelix::sim
