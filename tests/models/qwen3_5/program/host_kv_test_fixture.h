// A KV fixture with a Host KV arena and extent store over its pool's page
// layout, and test access to the store's private state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/host_kv_layout.h"
#include "kv_test_fixture.h"
#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_device_restores.h"

namespace drelix::models::qwen3_5 {

class HostKvExtentStoreTestAccess {
 public:
  static void set_visit_mark(HostKvExtentStore& store, std::uint32_t mark) { store.visit_mark_ = mark; }
  static std::uint32_t visit_mark(const HostKvExtentStore& store) { return store.visit_mark_; }
  static void set_generation(HostKvExtentStore& store, std::uint32_t index, std::uint32_t generation) {
    store.descriptors_[index].generation = generation;
  }
  static std::uint32_t membership_mark(const HostKvExtentStore& store, std::uint32_t m) {
    return store.membership_marks_[m];
  }
  // Leaves only `keep` descriptors free.
  static void leave_free_descriptors(HostKvExtentStore& store, std::uint32_t keep) {
    while (store.free_descriptors_.count() > keep) store.free_descriptors_.pop();
  }
};

namespace testing {

// A KV fixture, an arena of `host_pages` pages in the pool's layout, and one
// inactive space of `pages` committed pages.
struct ExtentFixture {
  explicit ExtentFixture(std::uint32_t pages = 3, std::uint32_t host_pages = 4)
      : kv(static_cast<std::int32_t>(std::max(8u, pages)), std::max(4u, pages)),
        layout(make_host_kv_page_layout(kv.pool.cache.geometry())),
        arena(host_pages * layout.page_stride, std::span(&layout, 1)),
        extents(arena, host_pages * layout.page_stride) {
    space = *activate_kv_address_space_unreserved(kv.table, std::max(4u, pages), 0, nullptr);
    map_kv_coverage(kv.table, space, pages * 64, nullptr);
    kv.table.commit_frontier(space, pages * 64);
    kv.table.deactivate(space);
    for (std::uint32_t i = 0; i < pages; ++i) members.push_back(kv.table.page_at(space, i));
  }
  LogicalKvPageSlot& page(std::uint32_t i) { return kv.store.slot(members[i]); }
  // Brings every Host-only page of the space back to the Device.
  void restore_all() {
    PagedKVReservation reservation;
    KvDeviceRestores restores;
    plan_kv_device_restores(kv.table, space, std::nullopt, true, true, reservation, restores);
    issue_kv_device_restores(extents, arena, kv.pool.cache, restores, nullptr);
    if (cudaDeviceSynchronize() != cudaSuccess) throw std::runtime_error("restore copies failed");
    publish_kv_device_restores(kv.store, restores);
  }

  KvFixture kv;
  HostKVPageLayout layout;
  HostKVArena arena;
  HostKvExtentStore extents;
  KvAddressSpaceHandle space;
  std::vector<LogicalKvPageHandle> members;
};

}  // namespace testing
}  // namespace drelix::models::qwen3_5
