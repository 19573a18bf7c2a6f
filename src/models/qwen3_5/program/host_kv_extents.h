// Host KV extents: runs of logical KV pages copied into the pinned Host KV
// arena so that their Device pages can be given up under memory pressure and
// restored later. An extent is one arena suballocation plus the ordered chain
// of memberships naming the pages whose Host replica it holds. The
// HostKvExtentStore owns the extents (generation-stamped descriptors) and
// their memberships, and answers the releasability and fit questions of
// pressure planning with visit marks that never need clearing between visits.
//
// Exists only when the Program has Host KV bytes. Used only on the scheduler
// thread inside Program operations; no locks. Queries never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/host_kv_arena.h"
#include "models/qwen3_5/program/generation_handles.h"
#include "models/qwen3_5/program/logical_kv_pages.h"

namespace drelix::models::qwen3_5 {

inline constexpr std::uint32_t kNoMembership = 0xFFFFFFFFu;

struct HostKvExtentDescriptor {
  std::uint8_t state = 0;  // 0 free, 1 reserved (copy pending), 2 published
  std::uint32_t generation = 1;
  LogicalKvPageStore* page_store = nullptr;
  HostKVAllocation allocation;
  bool allocation_present = false;
  std::uint32_t first_membership = kNoMembership;
  std::uint32_t last_membership = kNoMembership;
  std::uint32_t page_count = 0;
};

struct HostKvMembership {
  LogicalKvPageHandle page;
  std::uint64_t content_version = 0;
  std::uint32_t committed_coverage = 0;
  std::uint32_t descriptor = kNoMembership;
  std::uint32_t page_ordinal = 0;
  std::uint32_t next = kNoMembership;
};

// Designates an extent in the reserved state.
struct HostKvExtentReservation {
  HostKvExtentHandle extent;
  LogicalKvPageStore* page_store = nullptr;
};

struct HostKvPageRef {
  LogicalKvPageStore* store = nullptr;
  LogicalKvPageHandle page;
};

// Host KV bytes / the smallest Host page stride of the arena's layouts;
// std::invalid_argument "Host KV extent descriptor capacity is zero".
std::uint32_t host_kv_extent_capacity(const HostKVArena& arena, std::uint64_t host_kv_bytes);

class HostKvExtentStore {
 public:
  // The arena outlives the store.
  HostKvExtentStore(HostKVArena& arena, std::uint64_t host_kv_bytes);
  HostKvExtentStore(const HostKvExtentStore&) = delete;
  HostKvExtentStore& operator=(const HostKvExtentStore&) = delete;

  std::uint32_t capacity() const { return static_cast<std::uint32_t>(descriptors_.size()); }
  std::uint32_t free_descriptor_count() const { return free_descriptors_.count(); }
  std::uint32_t free_membership_count() const { return free_memberships_.count(); }
  const HostKvExtentDescriptor& descriptor(std::uint32_t index) const { return descriptors_[index]; }
  const HostKvMembership& membership(std::uint32_t index) const { return memberships_[index]; }
  const std::vector<std::uint32_t>& touched_extents() const { return touched_; }

  // Reserves an extent for the pages, in order, and pins each once. Only
  // live pages of `pages` with a Device replica, no writer, no lease, no Host
  // replica and a pin count below 0xFFFFFFFF qualify; otherwise, or when no
  // descriptor, membership or arena room is left, nothing is reserved.
  // "Host KV page store has no arena layout" when the arena cannot hold the
  // store's pages.
  std::optional<HostKvExtentReservation> reserve(LogicalKvPageStore& pages,
                                                 std::span<const LogicalKvPageHandle> members);
  // After the Device-to-Host copy: the extent is published and every member
  // whose contents did not change meanwhile gets its Host replica. Refuses a
  // reservation that is not live ("Host KV extent is stale").
  HostKvExtentHandle publish(HostKvExtentReservation& reservation);

  bool is_reservation_live(const HostKvExtentReservation& reservation) const noexcept;
  // Unpins the members, frees memberships and descriptor; clears the
  // reservation. Never throws.
  void release_reservation(HostKvExtentReservation& reservation) noexcept;

  void begin_visit() noexcept;
  bool is_host_replica_releasable(const LogicalKvPageStore& pages,
                                  const LogicalKvPageHandle& page) const noexcept;
  bool mark_page(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page,
                 bool sole_reference) noexcept;
  bool mark_releasable_pages(const LogicalKvPageStore& pages,
                             std::span<const LogicalKvPageHandle> list) noexcept;
  // Whether `request` would fit in the arena once the Host replicas of the
  // pages of `ordinary` and (sole-reference) `sole` are released.
  bool fits_after_page_release(std::span<const HostKvPageRef> ordinary, std::span<const HostKvPageRef> sole,
                               const HostKVRequest& request);

 private:
  friend class HostKvExtentStoreTestAccess;

  bool replica_consistent(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page) const noexcept;

  HostKVArena* arena_;
  std::vector<HostKvExtentDescriptor> descriptors_;
  FreeSlotStack free_descriptors_;
  std::vector<HostKvMembership> memberships_;
  FreeSlotStack free_memberships_;
  std::vector<std::uint32_t> membership_marks_;
  std::vector<std::uint32_t> extent_marks_;
  std::vector<std::uint32_t> touched_;
  std::vector<HostKVRelease> release_requests_;
  std::uint32_t visit_mark_ = 0;
};

}  // namespace drelix::models::qwen3_5
