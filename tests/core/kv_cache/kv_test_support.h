// Shared helpers of the KV-cache and state-pool tests: a fixture that resets
// the host device runtime, device backing blocks and call-log filters (the
// exact-message exception checks are support/error_message.h's).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/device_span.h"
#include "core/host_kv_arena.h"
#include "core/paged_kv_cache.h"
#include "core/paged_kv_execution_tables.h"
#include "device/host_control.h"
#include "support/error_message.h"

namespace drelix::testing_support {

class HostRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { host::reset_controls(); }
  void TearDown() override {
    host::drain_all();
    host::reset_controls();
    cudaGetLastError();
  }
};

// A device block of `bytes` with a span over it.
struct Backing {
  explicit Backing(std::uint64_t bytes) : arena(bytes) {}
  DeviceSpan span() const { return DeviceSpan{arena.base(), arena.capacity()}; }
  template <class T>
  T* at(std::uint64_t address) const {
    return reinterpret_cast<T*>(address);
  }
  DeviceArena arena;
};

// The logged calls of one runtime function, in order.
inline std::vector<host::CallRecord> calls_of(const std::string& function) {
  std::vector<host::CallRecord> result;
  for (const host::CallRecord& record : host::call_log()) {
    if (record.function == function) result.push_back(record);
  }
  return result;
}

inline std::uint64_t address_of(const void* pointer) { return reinterpret_cast<std::uint64_t>(pointer); }

}  // namespace drelix::testing_support

namespace drelix {

// Reaches the counters that would take billions of operations to wrap.
class PagedKVCacheTestAccess {
 public:
  static void set_generation(PagedKVCache& cache, std::uint32_t page, std::uint32_t generation) {
    cache.generations_[page] = generation;
  }
  static std::uint32_t generation(const PagedKVCache& cache, std::uint32_t page) {
    return cache.generations_[page];
  }
  static void set_mark_epoch(PagedKVCache& cache, std::uint32_t epoch) { cache.mark_epoch_ = epoch; }
  static std::uint32_t mark_epoch(const PagedKVCache& cache) { return cache.mark_epoch_; }
};

class HostKVArenaTestAccess {
 public:
  static void set_generation(HostKVArena& arena, std::uint32_t index, std::uint32_t generation) {
    arena.descriptors_[index].generation = generation;
  }
  // Simulates an arena whose descriptors are all in use.
  static void take_free_descriptors(HostKVArena& arena) { arena.free_indices_.clear(); }
};

class PagedKVExecutionTablesTestAccess {
 public:
  static void set_generation(PagedKVExecutionTables& tables, std::uint32_t row, std::uint32_t generation) {
    tables.row_generations_[row] = generation;
  }
};

namespace testing_support {

// A pool of PageMajor (or HeadMajor) pages with two planes, BF16 K and FP16 V.
struct SmallPool {
  explicit SmallPool(std::int32_t pages, PagedKVPlaneLayout order = PagedKVPlaneLayout::PageMajor,
                     std::int32_t width = 4, std::int32_t heads = 2)
      : layout(plan(pages, order, width, heads)),
        backing(workspace.total_bytes(256)),
        cache(backing.span(), layout) {}

  PagedKVDeviceLayout plan(std::int32_t pages, PagedKVPlaneLayout order, std::int32_t width,
                           std::int32_t heads) {
    PagedKVPoolSpec spec;
    spec.physical_pages = pages;
    spec.geometry.order = order;
    spec.geometry.planes = {{DType::BF16, width, heads, 256}, {DType::FP16, width, heads, 256}};
    return PagedKVCache::plan_layout(workspace, spec);
  }

  WorkspaceLayout workspace;
  PagedKVDeviceLayout layout;
  Backing backing;
  PagedKVCache cache;
};

inline std::vector<std::int32_t> indices(const std::vector<PagedKVPageHandle>& pages) {
  std::vector<std::int32_t> result;
  for (const PagedKVPageHandle& page : pages) result.push_back(page.index());
  return result;
}

}  // namespace testing_support
}  // namespace drelix
