#include "ops/linear/reference/row_parallel.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "core/host_worker_pool.h"
#include "platform/process.h"

namespace ops::reference {
namespace {

constexpr double kInlineWork = 1 << 18;

// Read once, from the CPUs this process may use (a run under taskset or a
// CPU set gets its share, not the machine's).
int helper_count() {
  static const int count =
      static_cast<int>(std::clamp<std::uint32_t>(drelix::platform::usable_cpu_count(), 1u, 16u)) - 1;
  return count;
}

drelix::HostWorkerPool* helpers() {
  static const std::unique_ptr<drelix::HostWorkerPool> pool = [] {
    const int count = helper_count();
    return count > 0 ? std::make_unique<drelix::HostWorkerPool>(static_cast<std::uint32_t>(count), 4096)
                     : nullptr;
  }();
  return pool.get();
}

}  // namespace

int parallel_workers() { return helper_count() + 1; }

void parallel_items(std::int64_t items, double work, const std::function<void(int, std::int64_t)>& item) {
  if (items <= 0) return;
  drelix::HostWorkerPool* pool = helpers();
  const std::int64_t shares = std::min<std::int64_t>(items, parallel_workers());
  if (pool == nullptr || shares <= 1 || work < kInlineWork) {
    for (std::int64_t i = 0; i < items; ++i) item(0, i);
    return;
  }
  // Items are taken from one counter, so uneven items balance themselves.
  auto next = std::make_shared<std::atomic<std::int64_t>>(0);
  auto drain = [next, items, &item](int worker) {
    for (std::int64_t i = next->fetch_add(1); i < items; i = next->fetch_add(1)) item(worker, i);
  };
  std::vector<std::future<void>> helpers_done;
  helpers_done.reserve(static_cast<std::size_t>(shares - 1));
  // Helpers reference `item`, so this function must not leave before they
  // finish: a refused submission (a pool that is stopping) only means fewer
  // helpers, and the calling thread drains what they leave.
  for (int w = 1; w < shares; ++w) {
    try {
      helpers_done.push_back(pool->submit([drain, w] { drain(w); }));
    } catch (...) {
      break;
    }
  }
  std::exception_ptr failure;
  try {
    drain(0);
  } catch (...) {
    failure = std::current_exception();
  }
  for (auto& done : helpers_done) {
    try {
      done.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ops::reference
