#include "backend/sim/memory_accounting.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "backend/sim/grid_launch.h"
#include "backend/sim/mma_lanes.h"
#include "backend/sim/thread_context.h"
#include "device/device_allocations.h"

namespace drelix::sim::accounting {
namespace {

constexpr MmaShape kMmaShapes[kMmaKinds] = {
    {"bf16.m16n8k16", 16, 8, 16}, {"f16.m16n8k16", 16, 8, 16},   {"e4m3.m16n8k32", 16, 8, 32},
    {"s8.m16n8k32", 16, 8, 32},   {"nvfp4.m16n8k64", 16, 8, 64}, {"tf32.m16n8k8", 16, 8, 8},
};

constexpr unsigned kPageShift = 12;  // 128 sectors per page
constexpr unsigned kSectorShift = 5;

struct PageBits {
  std::uint64_t read[2] = {0, 0};
  std::uint64_t written[2] = {0, 0};
};

struct Range {
  std::uintptr_t start;
  std::uintptr_t end;
};

// The JSON-lines file of DRELIX_SIM_MEMORY_ACCOUNTING, or null.
std::FILE* environment_file() {
  static std::FILE* file = [] {
    const char* path = std::getenv("DRELIX_SIM_MEMORY_ACCOUNTING");
    if (path == nullptr || *path == '\0') return static_cast<std::FILE*>(nullptr);
    std::FILE* f = std::fopen(path, "a");
    if (f == nullptr) {
      std::fprintf(stderr, "DRELIX_SIM_MEMORY_ACCOUNTING: cannot open %s\n", path);
      std::abort();
    }
    return f;
  }();
  return file;
}

std::atomic<bool>& enabled_flag() {
  static std::atomic<bool> flag{environment_file() != nullptr};
  return flag;
}

std::atomic<bool> g_keep_sectors{false};
std::mutex g_mutex;  // guards g_launches and writes to the environment's file
std::vector<LaunchTraffic> g_launches;

// A set of the (site, k, warp, sector) tuples of one block: open addressing,
// kept between blocks (clearing is by generation).
class AccessSet {
 public:
  // Inserts; returns whether the tuple was new.
  bool insert(std::uint64_t site, std::uint32_t k, std::uint32_t warp, std::uint64_t sector) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::uint64_t h = hash(site, k, warp, sector);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.generation != generation_) {
        s = {site, sector, k, warp, generation_};
        ++size_;
        return true;
      }
      if (s.site == site && s.sector == sector && s.k == k && s.warp == warp) return false;
    }
  }
  std::size_t size() const { return size_; }
  void clear() {
    size_ = 0;
    if (++generation_ == 0) {
      for (Slot& s : slots_) s.generation = 0;
      generation_ = 1;
    }
  }

 private:
  struct Slot {
    std::uint64_t site;
    std::uint64_t sector;
    std::uint32_t k;
    std::uint32_t warp;
    std::uint32_t generation;
  };
  static std::uint64_t hash(std::uint64_t site, std::uint32_t k, std::uint32_t warp, std::uint64_t sector) {
    std::uint64_t h = site * 0x9e3779b97f4a7c15ull;
    h ^= (sector + 0x632be59bd9b4e019ull) * 0xbf58476d1ce4e5b9ull;
    h ^= ((static_cast<std::uint64_t>(k) << 20) ^ warp) * 0x94d049bb133111ebull;
    return h ^ (h >> 29);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::uint32_t old_generation = generation_;
    slots_.assign(std::max<std::size_t>(1024, old.size() * 2), Slot{0, 0, 0, 0, 0});
    generation_ = 1;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.generation == old_generation) insert(s.site, s.k, s.warp, s.sector);
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::uint32_t generation_ = 1;
};

}  // namespace

struct LaunchScope::State {
  LaunchTraffic traffic;
  std::vector<Range> device;  // in address order
  std::mutex mutex;           // guards pages and the sums below
  std::unordered_map<std::uint64_t, PageBits> pages;
  std::uint64_t requested_sectors = 0;
  std::uint64_t async_copy_bytes = 0;
  std::uint64_t bulk_copy_bytes = 0;
  std::uint64_t blocks = 0;
  std::array<std::uint64_t, kMmaKinds> mma{};
};

namespace {

// What the block running on this OS thread counted so far.
struct BlockTally {
  LaunchScope::State* launch = nullptr;  // null outside a counted block
  const Range* last_range = nullptr;
  bool unseen = false;
  // Executions so far of each instruction (site) by each lane.
  std::unordered_map<std::uint64_t, std::uint32_t> lane_sites;
  AccessSet accesses;
  std::unordered_map<std::uint64_t, PageBits> pages;
  std::uint64_t last_page = ~0ull;
  PageBits* last_bits = nullptr;
  std::uint64_t async_copy_bytes = 0;
  std::uint64_t bulk_copy_bytes = 0;
  std::uint64_t loose_sectors = 0;  // sectors of accesses outside any warp group
  std::array<std::uint64_t, kMmaKinds> mma{};
};

thread_local BlockTally t_tally;

bool in_device(BlockTally& t, std::uintptr_t address) {
  if (t.last_range != nullptr && address >= t.last_range->start && address < t.last_range->end) return true;
  const std::vector<Range>& ranges = t.launch->device;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), address,
                             [](std::uintptr_t a, const Range& r) { return a < r.start; });
  if (it == ranges.begin()) return false;
  --it;
  if (address >= it->end) return false;
  t.last_range = &*it;
  return true;
}

void mark_sector(BlockTally& t, std::uint64_t sector, bool write) {
  const std::uint64_t page = sector >> (kPageShift - kSectorShift);
  if (page != t.last_page) {
    t.last_bits = &t.pages[page];
    t.last_page = page;
  }
  const unsigned bit = static_cast<unsigned>(sector & 127u);
  (write ? t.last_bits->written : t.last_bits->read)[bit >> 6] |= 1ull << (bit & 63u);
}

// One lane's access of `bytes` at `address` by instruction `site`.
void record_access(std::uintptr_t address, std::size_t bytes, bool write, std::uintptr_t site) {
  BlockTally& t = t_tally;
  if (t.launch == nullptr || t.unseen || bytes == 0 || t_current_thread == nullptr) return;
  if (!in_device(t, address)) return;
  const ThreadContext& thread = *t_current_thread;
  std::uint32_t& executions = t.lane_sites[(static_cast<std::uint64_t>(thread.linear) << 48) ^ site];
  const std::uint32_t k = executions++;
  const std::uint64_t first = address >> kSectorShift;
  const std::uint64_t last = (address + bytes - 1) >> kSectorShift;
  for (std::uint64_t sector = first; sector <= last; ++sector) {
    t.accesses.insert(site, k, thread.warp, sector);
    mark_sector(t, sector, write);
  }
}

void flush_block(BlockTally& t) {
  LaunchScope::State& launch = *t.launch;
  {
    std::lock_guard lock(launch.mutex);
    for (const auto& [page, bits] : t.pages) {
      PageBits& into = launch.pages[page];
      for (int i = 0; i < 2; ++i) {
        into.read[i] |= bits.read[i];
        into.written[i] |= bits.written[i];
      }
    }
    launch.requested_sectors += t.accesses.size() + t.loose_sectors;
    launch.async_copy_bytes += t.async_copy_bytes;
    launch.bulk_copy_bytes += t.bulk_copy_bytes;
    for (int i = 0; i < kMmaKinds; ++i) launch.mma[i] += t.mma[i];
    ++launch.blocks;
  }
  t.launch = nullptr;
  t.last_range = nullptr;
  t.lane_sites.clear();
  t.accesses.clear();
  t.pages.clear();
  t.last_page = ~0ull;
  t.last_bits = nullptr;
  t.async_copy_bytes = 0;
  t.bulk_copy_bytes = 0;
  t.loose_sectors = 0;
  t.mma = {};
}

void append_json_string(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string json_line(const LaunchTraffic& r) {
  std::string out = "{\"kernel\":";
  append_json_string(out, r.kernel);
  out += ",\"name\":";
  append_json_string(out, r.name);
  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                ",\"grid\":[%u,%u,%u],\"block\":[%u,%u,%u],\"dynamic_shared_bytes\":%zu,\"dependent\":%s,"
                "\"cooperative\":%s,\"blocks\":%llu,\"dram_bytes\":%llu,\"dram_read_bytes\":%llu,"
                "\"dram_written_bytes\":%llu,\"requested_bytes\":%llu,\"async_copy_bytes\":%llu,"
                "\"bulk_copy_bytes\":%llu,\"mma\":{",
                r.grid.x, r.grid.y, r.grid.z, r.block.x, r.block.y, r.block.z, r.dynamic_shared_bytes,
                r.dependent ? "true" : "false", r.cooperative ? "true" : "false",
                static_cast<unsigned long long>(r.blocks), static_cast<unsigned long long>(r.dram_bytes),
                static_cast<unsigned long long>(r.dram_read_bytes),
                static_cast<unsigned long long>(r.dram_written_bytes),
                static_cast<unsigned long long>(r.requested_bytes),
                static_cast<unsigned long long>(r.async_copy_bytes),
                static_cast<unsigned long long>(r.bulk_copy_bytes));
  out += buffer;
  bool first = true;
  for (int i = 0; i < kMmaKinds; ++i) {
    if (r.mma[i] == 0) continue;
    std::snprintf(buffer, sizeof buffer, "%s\"%s\":%llu", first ? "" : ",", kMmaShapes[i].name,
                  static_cast<unsigned long long>(r.mma[i]));
    out += buffer;
    first = false;
  }
  out += "}}\n";
  return out;
}

}  // namespace

const MmaShape& mma_shape(MmaKind kind) { return kMmaShapes[static_cast<int>(kind)]; }

void set_enabled(bool enabled) { enabled_flag().store(enabled); }
void set_keep_sectors(bool keep) { g_keep_sectors.store(keep); }
bool enabled() { return enabled_flag().load(); }

std::vector<LaunchTraffic> take_launches() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_launches, {});
}

namespace {
std::mutex g_grid_mutex;
dim3 g_counted_grid{0, 0, 0};  // guarded by g_grid_mutex
}  // namespace

dim3 counted_grid() {
  std::lock_guard lock(g_grid_mutex);
  return g_counted_grid;
}

LaunchScope::LaunchScope(const GridLaunch& launch, bool cooperative) {
  if (!enabled()) return;
  state_ = new State;
  LaunchTraffic& r = state_->traffic;
  r.kernel = launch.kernel_name;
  r.name = launch.log_name;
  r.grid = launch.grid;
  r.block = launch.block;
  r.dynamic_shared_bytes = launch.dynamic_shared_bytes;
  r.dependent = launch.dependent;
  r.cooperative = cooperative;
  for (const host::DeviceRange& range : host::device_allocations()) {
    state_->device.push_back({range.start, range.start + range.bytes});
  }
  std::lock_guard lock(g_grid_mutex);
  g_counted_grid = launch.grid;
}

LaunchScope::~LaunchScope() {
  if (state_ == nullptr) return;
  {
    std::lock_guard lock(g_grid_mutex);
    g_counted_grid = dim3{0, 0, 0};
  }
  std::unique_ptr<State> state(state_);
  LaunchTraffic& r = state->traffic;
  std::uint64_t touched = 0, read = 0, written = 0;
  for (const auto& [page, bits] : state->pages) {
    for (int i = 0; i < 2; ++i) {
      touched += std::popcount(bits.read[i] | bits.written[i]);
      read += std::popcount(bits.read[i]);
      written += std::popcount(bits.written[i]);
    }
  }
  if (g_keep_sectors.load()) {
    r.sectors.reserve(state->pages.size());
    for (const auto& [page, bits] : state->pages) {
      r.sectors.push_back({page, {bits.read[0], bits.read[1]}, {bits.written[0], bits.written[1]}});
    }
    std::sort(r.sectors.begin(), r.sectors.end(),
              [](const SectorPage& a, const SectorPage& b) { return a.page < b.page; });
  }
  r.dram_bytes = touched * kSectorBytes;
  r.dram_read_bytes = read * kSectorBytes;
  r.dram_written_bytes = written * kSectorBytes;
  r.requested_bytes = state->requested_sectors * kSectorBytes;
  r.async_copy_bytes = state->async_copy_bytes;
  r.bulk_copy_bytes = state->bulk_copy_bytes;
  r.blocks = state->blocks;
  r.mma = state->mma;
  std::lock_guard lock(g_mutex);
  if (std::FILE* file = environment_file()) {
    const std::string line = json_line(r);
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  } else {
    g_launches.push_back(std::move(r));
  }
}

BlockScope::BlockScope(const LaunchScope& launch) {
  if (launch.state() == nullptr) return;
  t_tally.launch = launch.state();
  active_ = true;
}

BlockScope::~BlockScope() {
  if (active_ && t_tally.launch != nullptr) flush_block(t_tally);
}

void record_vector_access(const void* address, std::size_t bytes, bool write) {
  record_access(reinterpret_cast<std::uintptr_t>(address), bytes, write,
                reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

void record_async_copy(const void* source, unsigned bytes, unsigned source_bytes) {
  BlockTally& t = t_tally;
  if (t.launch == nullptr) return;
  t.async_copy_bytes += bytes;
  record_access(reinterpret_cast<std::uintptr_t>(source), source_bytes, false,
                reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}

void record_bulk_copy(std::uint64_t box_bytes, const std::uint64_t* starts, const std::uint64_t* lengths,
                      std::size_t count) {
  BlockTally& t = t_tally;
  if (t.launch == nullptr) return;
  t.bulk_copy_bytes += box_bytes;
  for (std::size_t i = 0; i < count; ++i) {
    if (lengths[i] == 0 || !in_device(t, starts[i])) continue;
    const std::uint64_t first = starts[i] >> kSectorShift;
    const std::uint64_t last = (starts[i] + lengths[i] - 1) >> kSectorShift;
    for (std::uint64_t sector = first; sector <= last; ++sector) {
      mark_sector(t, sector, false);
      ++t.loose_sectors;
    }
  }
}

void record_mma(void (*combine)(unsigned char*, unsigned, unsigned)) {
  BlockTally& t = t_tally;
  if (t.launch == nullptr) return;
  MmaKind kind;
  if (combine == &mma_m16n8k16_bf16_warp) {
    kind = MmaKind::Bf16M16N8K16;
  } else if (combine == &mma_m16n8k16_f16_warp) {
    kind = MmaKind::F16M16N8K16;
  } else if (combine == &mma_m16n8k32_e4m3_warp) {
    kind = MmaKind::E4m3M16N8K32;
  } else if (combine == &mma_m16n8k32_s8_warp) {
    kind = MmaKind::S8M16N8K32;
  } else if (combine == &mma_m16n8k64_nvfp4_warp) {
    kind = MmaKind::Nvfp4M16N8K64;
  } else if (combine == &mma_m16n8k8_tf32_warp) {
    kind = MmaKind::Tf32M16N8K8;
  } else {
    std::fprintf(stderr, "memory accounting: an MMA of an unknown type\n");
    std::abort();
  }
  ++t.mma[static_cast<int>(kind)];
}

Unseen::Unseen() : was_(t_tally.unseen) { t_tally.unseen = true; }
Unseen::~Unseen() { t_tally.unseen = was_; }

}  // namespace drelix::sim::accounting

// The instrumentation's entry points (kernel AddressSanitizer, call mode).
using drelix::sim::accounting::record_access;
#define DRELIX_ACCESS(kind, bytes, write)                                         \
  extern "C" void __asan_##kind##bytes##_noabort(void* address) {                 \
    record_access(reinterpret_cast<std::uintptr_t>(address), bytes, write,        \
                  reinterpret_cast<std::uintptr_t>(__builtin_return_address(0))); \
  }
DRELIX_ACCESS(load, 1, false)
DRELIX_ACCESS(load, 2, false)
DRELIX_ACCESS(load, 4, false)
DRELIX_ACCESS(load, 8, false)
DRELIX_ACCESS(load, 16, false)
DRELIX_ACCESS(store, 1, true)
DRELIX_ACCESS(store, 2, true)
DRELIX_ACCESS(store, 4, true)
DRELIX_ACCESS(store, 8, true)
DRELIX_ACCESS(store, 16, true)
#undef DRELIX_ACCESS
extern "C" void __asan_loadN_noabort(void* address, std::size_t bytes) {
  record_access(reinterpret_cast<std::uintptr_t>(address), bytes, false,
                reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}
extern "C" void __asan_storeN_noabort(void* address, std::size_t bytes) {
  record_access(reinterpret_cast<std::uintptr_t>(address), bytes, true,
                reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
}
// Calls the instrumentation may emit besides the accesses.
extern "C" void __asan_handle_no_return() {}
extern "C" void __asan_before_dynamic_init(const char*) {}
extern "C" void __asan_after_dynamic_init() {}
