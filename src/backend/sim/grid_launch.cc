#include "backend/sim/grid_launch.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "backend/sim/block_run.h"
#include "backend/sim/block_sample.h"
#include "backend/sim/cooperative_launch.h"
#include "backend/sim/grid_barrier.h"
#if defined(DRELIX_MEMORY_ACCOUNTING)
#include "backend/sim/memory_accounting.h"
#endif
#include "core/host_worker_pool.h"
#include "device/host_control.h"
#include "ops/launcher/launch_plan.h"
#include "platform/process.h"

namespace drelix::sim {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackBytes = 512 * 1024;
#else
constexpr std::size_t kStackBytes = 256 * 1024;
#endif

std::mutex g_mutex;  // guards the four below
std::unordered_map<const void*, std::size_t> g_shared_limits;
FaultMode g_fault_mode = FaultMode::Abort;
std::vector<std::string> g_faults;
BlockSample g_block_sample;
std::atomic<std::uint64_t> g_seed{0};
std::atomic<std::uint64_t> g_triggering_blocks{0};

CopyLandingMode copy_landing_from_environment() {
  const char* value = std::getenv("DRELIX_SIM_COPY_LANDING");
  if (value == nullptr || *value == '\0' || std::strcmp(value, "wait") == 0) return {};
  if (std::strcmp(value, "issue") == 0) return {CopyLanding::AtIssue, 0};
  if (std::strncmp(value, "seeded:", 7) == 0) {
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(value + 7, &end, 10);
    if (end != value + 7 && *end == '\0') return {CopyLanding::Seeded, seed};
  }
  std::fprintf(stderr, "DRELIX_SIM_COPY_LANDING must be wait, issue or seeded:<seed>, not \"%s\"\n", value);
  std::abort();
}

CopyLandingMode& copy_landing_mode() {  // guarded by g_mutex
  static CopyLandingMode mode = copy_landing_from_environment();
  return mode;
}

// DRELIX_SIM_LAUNCH_LOG=<file>: every launch appends its kernel's name as
// one line (one write, so processes of a parallel run can share the file),
// to compare the kernels a suite launches with those it compiles
// (scripts/emulated-launches.py).
void log_launch(const GridLaunch& launch) {
  static const int fd = [] {
    const char* path = std::getenv("DRELIX_SIM_LAUNCH_LOG");
    if (path == nullptr || *path == '\0') return -1;
    const int opened = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (opened < 0) {
      std::fprintf(stderr, "DRELIX_SIM_LAUNCH_LOG: cannot open %s\n", path);
      std::abort();
    }
    return opened;
  }();
  if (fd < 0) return;
  const std::string line = launch.kernel_name + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "DRELIX_SIM_LAUNCH_LOG: write failed\n");
    std::abort();
  }
}

void set_copy_mode(BlockShape& shape) {
  std::lock_guard lock(g_mutex);
  shape.copy_landing = copy_landing_mode().landing;
  shape.copy_seed = copy_landing_mode().seed;
}

// Threads that run a grid's blocks: the CPUs this process may use (a run
// under taskset or a CPU set gets its share, not the machine's), at most 8.
std::uint32_t block_workers() {
  static const std::uint32_t count = std::clamp<std::uint32_t>(platform::usable_cpu_count(), 1u, 8u);
  return count;
}

HostWorkerPool& pool() {
  static HostWorkerPool workers(block_workers(), 1024);
  return workers;
}

std::vector<std::unique_ptr<FiberStack>>& stacks_for(std::size_t threads) {
  thread_local std::vector<std::unique_ptr<FiberStack>> stacks;
  while (stacks.size() < threads) stacks.push_back(std::make_unique<FiberStack>(kStackBytes));
  return stacks;
}

std::size_t shared_limit(const void* kernel) {
  std::lock_guard lock(g_mutex);
  const auto found = g_shared_limits.find(kernel);
  return found == g_shared_limits.end() ? ops::kDefaultDynamicSharedBytes : found->second;
}

void report(const std::string& message) {
  {
    std::lock_guard lock(g_mutex);
    if (g_fault_mode == FaultMode::Record) {
      g_faults.push_back(message);
      return;
    }
  }
  std::fprintf(stderr, "emulated launch failed: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

cudaError_t check_grid_launch(const GridLaunch& launch) {
  const dim3& g = launch.grid;
  const dim3& b = launch.block;
  if (g.x < 1 || g.y < 1 || g.z < 1 || g.x > ops::kMaxGridX || g.y > ops::kMaxGridYZ ||
      g.z > ops::kMaxGridYZ) {
    return cudaErrorInvalidConfiguration;
  }
  if (b.x < 1 || b.y < 1 || b.z < 1 || b.x > ops::kMaxBlockXY || b.y > ops::kMaxBlockXY ||
      b.z > ops::kMaxBlockZ || static_cast<std::uint64_t>(b.x) * b.y * b.z > ops::kMaxBlockThreads) {
    return cudaErrorInvalidConfiguration;
  }
  if (launch.dynamic_shared_bytes > shared_limit(launch.kernel)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

cudaError_t check_cooperative_launch(const GridLaunch& launch) {
  const cudaError_t status = check_grid_launch(launch);
  if (status != cudaSuccess) return status;
  const dim3& g = launch.grid;
  const dim3& b = launch.block;
  const std::uint64_t blocks = static_cast<std::uint64_t>(g.x) * g.y * g.z;
  const std::uint64_t threads = static_cast<std::uint64_t>(b.x) * b.y * b.z;
  if (blocks > resident_block_capacity(threads, launch.dynamic_shared_bytes))
    return cudaErrorLaunchOutOfResources;
  return cudaSuccess;
}

std::uint64_t resident_block_capacity(std::uint64_t block_threads, std::size_t dynamic_shared_bytes) {
  cudaDeviceProp properties{};
  if (cudaGetDeviceProperties(&properties, 0) != cudaSuccess) return 0;
  const std::uint64_t warps = (block_threads + 31) / 32;
  std::uint64_t per_multiprocessor = 32;
  if (warps > 0) {
    per_multiprocessor = std::min<std::uint64_t>(
        per_multiprocessor,
        static_cast<std::uint64_t>(properties.maxThreadsPerMultiProcessor) / (warps * 32));
  }
  if (dynamic_shared_bytes > 0) {
    per_multiprocessor = std::min<std::uint64_t>(
        per_multiprocessor, properties.sharedMemPerMultiprocessor / dynamic_shared_bytes);
  }
  return per_multiprocessor * static_cast<std::uint64_t>(properties.multiProcessorCount);
}

cudaError_t set_dynamic_shared_limit(const void* kernel, int bytes) {
  if (bytes < 0 || static_cast<std::uint32_t>(bytes) > ops::kMaxDynamicSharedBytes) {
    return cudaErrorInvalidValue;
  }
  std::lock_guard lock(g_mutex);
  g_shared_limits[kernel] =
      std::max<std::size_t>(static_cast<std::size_t>(bytes), ops::kDefaultDynamicSharedBytes);
  return cudaSuccess;
}

std::string kernel_symbol_name(const void* kernel, const char* fallback) {
  Dl_info info{};
  if (kernel != nullptr && dladdr(kernel, &info) != 0 && info.dli_sname != nullptr &&
      info.dli_saddr == kernel) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    if (status == 0 && demangled) return demangled.get();
    return info.dli_sname;
  }
  std::ostringstream name;
  name << (fallback != nullptr && *fallback != '\0' ? fallback : "kernel") << " at " << kernel;
  return name.str();
}

namespace {

std::string block_failure(const GridLaunch& launch, const uint3& block, const char* what) {
  std::ostringstream message;
  message << "kernel " << launch.kernel_name << ": block (" << block.x << "," << block.y << "," << block.z
          << "): " << what;
  return message.str();
}

// The grid barrier of the cooperative block running on this OS thread.
thread_local GridBarrier* t_grid_barrier = nullptr;

// Fiber stacks of cooperative blocks, kept between launches (a cooperative
// block runs on a thread of its own, which would map and unmap them each time).
class BorrowedStacks {
 public:
  explicit BorrowedStacks(std::size_t threads) {
    {
      std::lock_guard lock(mutex());
      if (!spare().empty()) {
        stacks_ = std::move(spare().back());
        spare().pop_back();
      }
    }
    if (stacks_.size() < threads) FiberStack::append_slab(stacks_, threads - stacks_.size(), kStackBytes);
  }
  ~BorrowedStacks() {
    std::lock_guard lock(mutex());
    spare().push_back(std::move(stacks_));
  }
  BorrowedStacks(const BorrowedStacks&) = delete;
  BorrowedStacks& operator=(const BorrowedStacks&) = delete;
  std::vector<std::unique_ptr<FiberStack>>& stacks() { return stacks_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::vector<std::unique_ptr<FiberStack>>>& spare() {
    static std::vector<std::vector<std::unique_ptr<FiberStack>>> sets;  // guarded by mutex()
    return sets;
  }
  std::vector<std::unique_ptr<FiberStack>> stacks_;
};

// Every block at once, each on its own OS thread (a block blocked at the grid
// barrier holds its thread), meeting at one GridBarrier.
void run_cooperative_grid(const GridLaunch& launch, const std::function<void()>& thread_body) {
  const dim3 g = launch.grid;
  const std::uint64_t blocks = static_cast<std::uint64_t>(g.x) * g.y * g.z;
  const std::size_t threads = static_cast<std::size_t>(launch.block.x) * launch.block.y * launch.block.z;
  const std::uint64_t seed = g_seed.load();
  BlockShape copies;
  set_copy_mode(copies);
  GridBarrier barrier(blocks);
#if defined(DRELIX_MEMORY_ACCOUNTING)
  accounting::LaunchScope counted(launch, true);
#endif
  std::mutex failure_mutex;
  std::string failure;
  auto run_block = [&](std::uint64_t i) {
    BlockShape shape;
    shape.grid = g;
    shape.block = launch.block;
    shape.block_idx = {static_cast<unsigned>(i % g.x), static_cast<unsigned>((i / g.x) % g.y),
                       static_cast<unsigned>(i / (static_cast<std::uint64_t>(g.x) * g.y))};
    shape.dynamic_shared_bytes = launch.dynamic_shared_bytes;
    shape.order_seed = seed;
    shape.copy_landing = copies.copy_landing;
    shape.copy_seed = copies.copy_seed;
    t_grid_barrier = &barrier;
    try {
      BorrowedStacks stacks(threads);
      BlockRun block(shape, stacks.stacks());
#if defined(DRELIX_MEMORY_ACCOUNTING)
      accounting::BlockScope counted_block(counted);
#endif
      block.run(thread_body);
      for (const std::unique_ptr<FiberStack>& s : stacks.stacks()) {
        if (s->overran()) throw DeviceFault("a thread ran past the end of its stack");
      }
      if (block.triggered_dependents()) ++g_triggering_blocks;
      t_grid_barrier = nullptr;
      barrier.block_finished(false);
    } catch (const std::exception& e) {
      t_grid_barrier = nullptr;
      {
        std::lock_guard lock(failure_mutex);
        if (failure.empty()) failure = block_failure(launch, shape.block_idx, e.what());
      }
      barrier.block_finished(true);
    }
  };
  std::vector<std::thread> running;
  running.reserve(static_cast<std::size_t>(blocks));
  std::uint64_t started = 1;
  try {
    for (; started < blocks; ++started) running.emplace_back(run_block, started);
  } catch (const std::system_error& e) {
    // The blocks that could not start never reach the grid barrier, so
    // those that did are released from it with a fault.
    {
      std::lock_guard lock(failure_mutex);
      failure = "kernel " + launch.kernel_name + ": " + std::to_string(blocks - started) + " of " +
                std::to_string(blocks) + " blocks could not start: " + e.what();
    }
    for (std::uint64_t i = started; i < blocks; ++i) barrier.block_finished(true);
  }
  if (started == blocks) {
    run_block(0);
  } else {
    barrier.block_finished(true);
  }
  for (auto& t : running) t.join();
  if (!failure.empty()) throw DeviceFault(failure);
}

}  // namespace

void grid_sync() {
  ThreadContext& thread = current();
  if (t_grid_barrier == nullptr) device_fault("grid barrier in a launch that is not cooperative");
  thread.block->barrier(0, 0);
  if (thread.linear == 0) t_grid_barrier->arrive_and_wait();
  thread.block->barrier(0, 0);
}

void run_grid(const GridLaunch& launch, const std::function<void()>& thread_body) {
  const dim3 g = launch.grid;
  const std::uint64_t blocks = static_cast<std::uint64_t>(g.x) * g.y * g.z;
  const std::size_t threads = static_cast<std::size_t>(launch.block.x) * launch.block.y * launch.block.z;
  const std::uint64_t seed = g_seed.load();
  BlockSample sample;
  {
    std::lock_guard lock(g_mutex);
    sample = g_block_sample;
  }
  BlockShape copies;
  set_copy_mode(copies);
#if defined(DRELIX_MEMORY_ACCOUNTING)
  accounting::LaunchScope counted(launch, false);
#endif
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::string failure;
  auto worker = [&] {
    auto& stacks = stacks_for(threads);
    for (std::uint64_t i = next++; i < blocks && !failed.load(); i = next++) {
      BlockShape shape;
      shape.grid = g;
      shape.block = launch.block;
      shape.block_idx = {static_cast<unsigned>(i % g.x), static_cast<unsigned>((i / g.x) % g.y),
                         static_cast<unsigned>(i / (static_cast<std::uint64_t>(g.x) * g.y))};
      if (sample && !sample(launch.kernel_name, shape.block_idx)) continue;
      shape.dynamic_shared_bytes = launch.dynamic_shared_bytes;
      shape.order_seed = seed;
      shape.copy_landing = copies.copy_landing;
      shape.copy_seed = copies.copy_seed;
      try {
        BlockRun block(shape, stacks);
#if defined(DRELIX_MEMORY_ACCOUNTING)
        accounting::BlockScope counted_block(counted);
#endif
        block.run(thread_body);
        if (block.triggered_dependents()) ++g_triggering_blocks;
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        if (!failed.exchange(true)) failure = block_failure(launch, shape.block_idx, e.what());
      }
    }
  };
  const std::uint64_t helpers = std::min<std::uint64_t>(blocks - 1, block_workers() - 1);
  std::vector<std::future<void>> running;
  for (std::uint64_t i = 0; i < helpers; ++i) running.push_back(pool().submit(worker));
  worker();
  for (auto& f : running) f.get();
  if (failed.load()) throw DeviceFault(failure);
}

namespace {

// Enqueues `run` of the checked `launch` on `stream`; a device fault is
// reported (abort or record).
cudaError_t enqueue_grid(GridLaunch launch, cudaStream_t stream, std::function<void()> thread_body,
                         void (*run)(const GridLaunch&, const std::function<void()>&)) {
  const char* log_name = launch.log_name;
  return host::enqueue(
      stream,
      [launch = std::move(launch), body = std::move(thread_body), run] {
        try {
          run(launch, body);
        } catch (const DeviceFault& fault) {
          report(fault.what());
        }
      },
      log_name);
}

}  // namespace

cudaError_t launch_grid(GridLaunch launch, cudaStream_t stream, std::function<void()> thread_body) {
  log_launch(launch);
  const cudaError_t status = check_grid_launch(launch);
  if (status != cudaSuccess) return status;
  return enqueue_grid(std::move(launch), stream, std::move(thread_body), &run_grid);
}

cudaError_t launch_cooperative_grid(GridLaunch launch, cudaStream_t stream,
                                    std::function<void()> thread_body) {
  log_launch(launch);
  const cudaError_t status = check_cooperative_launch(launch);
  if (status != cudaSuccess) return status;
  return enqueue_grid(std::move(launch), stream, std::move(thread_body), &run_cooperative_grid);
}

void set_thread_order_seed(std::uint64_t seed) { g_seed.store(seed); }
std::uint64_t dependent_launch_triggers() { return g_triggering_blocks.load(); }
std::uint64_t thread_order_seed() { return g_seed.load(); }

void set_copy_landing(CopyLanding landing, std::uint64_t seed) {
  std::lock_guard lock(g_mutex);
  copy_landing_mode() = {landing, seed};
}

CopyLandingMode copy_landing() {
  std::lock_guard lock(g_mutex);
  return copy_landing_mode();
}

void set_block_sample(BlockSample sample) {
  std::lock_guard lock(g_mutex);
  g_block_sample = std::move(sample);
}

void set_fault_mode(FaultMode mode) {
  std::lock_guard lock(g_mutex);
  g_fault_mode = mode;
}

std::vector<std::string> take_device_faults() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_faults, {});
}

}  // namespace drelix::sim
