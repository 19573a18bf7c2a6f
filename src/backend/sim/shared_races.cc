#include "backend/sim/shared_races.h"

#include <link.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>

#include "backend/sim/block_run.h"

namespace drelix::sim {
namespace {

std::atomic<bool> g_check{false};

// A shadow entry: 0 (none), or (thread + 1) << 32 | epoch, with kCopy for a
// write by an asynchronous copy; a read entry with kSet holds the index of
// a read set instead.
constexpr std::uint64_t kCopy = 1ull << 62;
constexpr std::uint64_t kSet = 1ull << 63;
constexpr unsigned kPageShift = 12;
constexpr std::uintptr_t kPageBytes = std::uintptr_t{1} << kPageShift;

std::uint64_t entry(unsigned thread, std::uint32_t epoch) {
  return (static_cast<std::uint64_t>(thread + 1) << 32) | epoch;
}
unsigned entry_thread(std::uint64_t e) { return static_cast<unsigned>((e & ~(kCopy | kSet)) >> 32) - 1; }
std::uint32_t entry_epoch(std::uint64_t e) { return static_cast<std::uint32_t>(e); }

// The static thread-local storage of the executable on the calling OS
// thread, where the kernels' static shared memory lives: on x86-64 the
// executable's block ends at the thread pointer.
struct StaticRange {
  std::uintptr_t begin = 0;
  std::size_t bytes = 0;
};

StaticRange static_tls_range() {
  static const std::size_t executable_tls = [] {
    std::size_t bytes = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& h = info->dlpi_phdr[i];
            if (h.p_type == PT_TLS) {
              const std::size_t align = h.p_align == 0 ? 1 : h.p_align;
              *static_cast<std::size_t*>(out) = (h.p_memsz + align - 1) / align * align + align;
            }
          }
          return 1;  // the executable comes first
        },
        &bytes);
    return bytes;
  }();
#if defined(__x86_64__)
  std::uintptr_t thread_pointer;
  asm("mov %%fs:0, %0" : "=r"(thread_pointer));
  return {thread_pointer - executable_tls, executable_tls};
#else
  return {};
#endif
}

}  // namespace

void set_shared_race_check(bool on) { g_check.store(on); }
bool shared_race_check() { return g_check.load(); }

struct SharedRaces::Page {
  std::uint64_t write[kPageBytes] = {};
  std::uint64_t read[kPageBytes] = {};
};

SharedRaces::SharedRaces(const dim3& block, const std::byte* dynamic_shared, std::size_t dynamic_bytes)
    : block_(block),
      threads_(block.x * block.y * block.z),
      dynamic_begin_(reinterpret_cast<std::uintptr_t>(dynamic_shared)),
      dynamic_bytes_(dynamic_shared == nullptr ? 0 : dynamic_bytes),
      clocks_(static_cast<std::size_t>(threads_) * threads_, 0) {
  const StaticRange range = static_tls_range();
  static_begin_ = range.begin;
  static_bytes_ = range.bytes;
  for (unsigned t = 0; t < threads_; ++t) clock(t)[t] = 1;
}

SharedRaces::~SharedRaces() = default;

SharedRaces::Page& SharedRaces::page(std::uintptr_t address) {
  const std::uintptr_t key = address >> kPageShift;
  if (key != last_page_) {
    std::unique_ptr<Page>& p = pages_[key];
    if (!p) p = std::make_unique<Page>();
    last_ = p.get();
    last_page_ = key;
  }
  return *last_;
}

void SharedRaces::join_into(std::uint32_t* to, const std::uint32_t* from) const {
  for (unsigned u = 0; u < threads_; ++u) to[u] = std::max(to[u], from[u]);
}

namespace {

// Whether shadow entry `e` is ordered before an access by `thread`, whose
// clock is `known`.
bool ordered_before(std::uint64_t e, unsigned thread, const std::uint32_t* known) {
  const unsigned u = entry_thread(e);
  return u == thread || entry_epoch(e) <= known[u];
}

}  // namespace

void SharedRaces::check_write(unsigned thread, const std::uint32_t* known, std::uintptr_t a, bool copy) {
  const Page& p = page(a);
  const std::size_t at = a & (kPageBytes - 1);
  const std::uint64_t w = p.write[at];
  if (w != 0 && !ordered_before(w, thread, known)) race(thread, true, a, w, true, copy);
  const std::uint64_t r = p.read[at];
  if ((r & kSet) != 0) {
    const std::uint32_t* epochs = read_sets_[static_cast<std::uint32_t>(r)].data();
    for (unsigned u = 0; u < threads_; ++u) {
      if (epochs[u] != 0 && u != thread && epochs[u] > known[u])
        race(thread, true, a, entry(u, epochs[u]), false, copy);
    }
  } else if (r != 0 && !ordered_before(r, thread, known)) {
    race(thread, true, a, r, false, copy);
  }
}

void SharedRaces::check(unsigned thread, std::uintptr_t address, std::size_t bytes, bool write, bool copy) {
  const std::uint32_t* known = clock(thread);
  const std::uint64_t mine = entry(thread, known[thread]);
  for (std::size_t i = 0; i < bytes; ++i) {
    const std::uintptr_t a = address + i;
    if (write) check_write(thread, known, a, copy);
    Page& p = page(a);
    const std::size_t at = a & (kPageBytes - 1);
    std::uint64_t& r = p.read[at];
    if (write) {
      if ((r & kSet) != 0) {
        const auto index = static_cast<std::uint32_t>(r);
        std::fill(read_sets_[index].begin(), read_sets_[index].end(), 0u);
        free_read_sets_.push_back(index);
      }
      r = 0;
      p.write[at] = copy ? (mine | kCopy) : mine;
      continue;
    }
    const std::uint64_t w = p.write[at];
    if (w != 0 && !ordered_before(w, thread, known)) race(thread, false, a, w, true, copy);
    if (r == 0 || (r & kSet) == 0) {
      // One reader: replaced when it is ordered before this read (a write
      // ordered after this read is then ordered after it too).
      if (r == 0 || ordered_before(r, thread, known)) {
        r = mine;
        continue;
      }
      std::uint32_t index;
      if (free_read_sets_.empty()) {
        index = static_cast<std::uint32_t>(read_sets_.size());
        read_sets_.emplace_back(threads_, 0u);
      } else {
        index = free_read_sets_.back();
        free_read_sets_.pop_back();
      }
      read_sets_[index][entry_thread(r)] = entry_epoch(r);
      read_sets_[index][thread] = known[thread];
      r = kSet | index;
      continue;
    }
    read_sets_[static_cast<std::uint32_t>(r)][thread] = known[thread];
  }
}

void SharedRaces::copy_issued(unsigned thread, const void* destination, std::size_t bytes) {
  // Checked as a write that is not yet recorded: the copy may land at once.
  const auto address = reinterpret_cast<std::uintptr_t>(destination);
  const std::uint32_t* known = clock(thread);
  for (std::size_t i = 0; i < bytes; ++i) check_write(thread, known, address + i, true);
}

void SharedRaces::copy_retired(unsigned thread, const void* destination, std::size_t bytes) {
  check(thread, reinterpret_cast<std::uintptr_t>(destination), bytes, true, true);
}

void SharedRaces::barrier_arrive(unsigned id, unsigned thread) {
  Clock& arrivals = barrier_arrivals_[id];
  if (arrivals.empty()) arrivals.assign(threads_, 0);
  std::uint32_t* mine = clock(thread);
  join_into(arrivals.data(), mine);
  ++mine[thread];
}

void SharedRaces::barrier_release(unsigned id) {
  Clock& arrivals = barrier_arrivals_[id];
  Clock& released = barrier_released_[id];
  released.swap(arrivals);
  arrivals.assign(threads_, 0);
}

void SharedRaces::barrier_leave(unsigned id, unsigned thread) {
  const Clock& released = barrier_released_[id];
  if (!released.empty()) join_into(clock(thread), released.data());
}

void SharedRaces::warp_sync(unsigned first, unsigned group) {
  Clock joined(threads_, 0);
  for (unsigned lane = 0; lane < 32; ++lane) {
    if (((group >> lane) & 1u) != 0) join_into(joined.data(), clock(first + lane));
  }
  for (unsigned lane = 0; lane < 32; ++lane) {
    if (((group >> lane) & 1u) == 0) continue;
    std::uint32_t* c = clock(first + lane);
    std::copy(joined.begin(), joined.end(), c);
    ++c[first + lane];
  }
}

void SharedRaces::mbarrier_arrive(const void* barrier, unsigned thread) {
  Clock& c = mbarriers_[barrier];
  if (c.empty()) c.assign(threads_, 0);
  std::uint32_t* mine = clock(thread);
  join_into(c.data(), mine);
  ++mine[thread];
}

void SharedRaces::mbarrier_acquire(const void* barrier, unsigned thread) {
  const auto found = mbarriers_.find(barrier);
  if (found != mbarriers_.end()) join_into(clock(thread), found->second.data());
}

std::string SharedRaces::describe(std::uintptr_t address) const {
  std::ostringstream out;
  if (address - dynamic_begin_ < dynamic_bytes_) {
    out << "byte " << address - dynamic_begin_ << " of dynamic shared memory";
  } else {
    out << "a byte of static shared memory";
  }
  return out.str();
}

void SharedRaces::race(unsigned thread, bool write, std::uintptr_t address, std::uint64_t other,
                       bool other_write, bool copy) const {
  const auto name = [this](unsigned t) {
    std::ostringstream out;
    out << "thread (" << t % block_.x << "," << (t / block_.x) % block_.y << "," << t / (block_.x * block_.y)
        << ")";
    return out.str();
  };
  const char* done = !other_write ? "read" : (other & kCopy) != 0 ? "copied into" : "wrote";
  const char* doing = copy ? "copies into" : write ? "writes" : "reads";
  device_fault("shared-memory race on " + describe(address) + ": " + name(thread) + " " + doing + " it, " +
               name(entry_thread(other)) + " " + done +
               " it, and no barrier, __syncwarp, mbarrier wait or copy wait orders the two");
}

}  // namespace drelix::sim
