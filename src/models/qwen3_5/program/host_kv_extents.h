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
  // In a sole-reference list: the references that go with the release (the
  // page must hold exactly these).
  std::uint32_t references = 1;
};

// One run of consecutive members of an extent being partitioned, all kept or
// all released.
struct HostKvPartition {
  std::uint32_t first_position = 0;
  std::uint32_t first_membership = kNoMembership;
  std::uint32_t last_membership = kNoMembership;
  std::uint32_t page_count = 0;
  bool released = false;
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
  // std::invalid_argument "Host KV page store has no arena layout" when the
  // arena cannot hold the store's pages.
  std::optional<HostKvExtentReservation> reserve(LogicalKvPageStore& pages,
                                                 std::span<const LogicalKvPageHandle> members);
  // After the Device-to-Host copy: the extent becomes live, every member gets
  // its Host replica and loses the pin its reservation took. All members are
  // checked before anything changes: std::logic_error "Host KV extent
  // reservation is stale"; std::invalid_argument "logical KV page handle is
  // stale"; std::logic_error "logical KV Host replica is not publishable" (a
  // member rewritten or replicated since it was reserved), "logical KV source
  // is not pinned". The reservation is consumed.
  HostKvExtentHandle publish_extent(HostKvExtentReservation& reservation);
  // The members' Device pages (borrowed), in extent order, into `out`, which
  // must hold exactly the extent's page count. std::logic_error "Host KV
  // extent reservation is stale"; std::invalid_argument "Host KV
  // device-source output has the wrong size".
  void device_sources(const HostKvExtentReservation& reservation, std::span<PagedKVPageHandle> out) const;
  // The Host view of a reserved extent's pages; std::logic_error "Host KV
  // extent reservation is stale".
  HostKVView reservation_view(const HostKvExtentReservation& reservation) const;
  // The arena's page layout for the store's pages; std::invalid_argument
  // "Host KV page store has no arena layout".
  const HostKVPageLayout& arena_layout(const LogicalKvPageStore& pages) const;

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
  // Begins a release selection and selects the Host replica of each listed
  // page (each must be releasable and listed once). False at the first page
  // that fails, or a page without a store; the selection then holds what was
  // marked before it. Never throws.
  bool select_release_pages(std::span<const HostKvPageRef> pages) noexcept;

  // Releases the selected members of a live extent: their Host replicas are
  // dropped and their bytes go back to the arena, while each run of kept
  // members becomes an extent of its own (the first keeps the descriptor,
  // with a new generation). Returns the bytes released. Everything is checked
  // before anything changes: std::logic_error "Host KV partition extent
  // index is out of range", "Host KV extent is not partitionable", "Host KV
  // extent membership is truncated", "Host KV extent membership is stale",
  // "Host KV extent membership disagrees with its replica", "Host KV
  // partition contains an unreleasable page", "Host KV extent membership
  // exceeds its page count", "Host KV partition descriptor capacity is
  // exhausted"; std::overflow_error "Host KV released byte count overflow".
  std::uint64_t partition(std::uint32_t extent);
  // As partition, releasing every member whose page has no references and
  // no pins (held by the extent alone).
  std::uint64_t partition_unprotected(std::uint32_t extent);
  // Partitions every extent the current selection touched, in order.
  std::uint64_t partition_pending();
  // Partitions every live extent by partition_unprotected; the total bytes.
  std::uint64_t release_unprotected();

  // Whether `request` would fit in the arena once the Host replicas of the
  // pages of `ordinary` and `sole` are released. A page of `sole` goes with
  // every reference to it: it must hold exactly its entry's references and
  // no pin, and may have no Device replica.
  bool fits_after_page_release(std::span<const HostKvPageRef> ordinary, std::span<const HostKvPageRef> sole,
                               const HostKVRequest& request);
  // The same for several requests taken together.
  bool fits_after_page_release(std::span<const HostKvPageRef> ordinary, std::span<const HostKvPageRef> sole,
                               std::span<const HostKVRequest> requests);

 private:
  friend class HostKvExtentStoreTestAccess;

  bool replica_consistent(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page) const noexcept;
  // mark_page with the sole-reference test asking for exactly `references`
  // (0: the ordinary test).
  bool mark_page_with(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page,
                      std::uint32_t references) noexcept;
  const HostKvExtentDescriptor& live_reservation(const HostKvExtentReservation& reservation) const;
  // Phase 1 of a partition (validation into partitions_); the released
  // bytes, 0 when nothing is released.
  std::uint64_t plan_partition(std::uint32_t extent, bool unprotected);
  void commit_partition(std::uint32_t extent) noexcept;
  std::uint64_t partition_with(std::uint32_t extent, bool unprotected);

  HostKVArena* arena_;
  std::vector<HostKvExtentDescriptor> descriptors_;
  FreeSlotStack free_descriptors_;
  std::vector<HostKvMembership> memberships_;
  FreeSlotStack free_memberships_;
  std::vector<std::uint32_t> membership_marks_;
  std::vector<std::uint32_t> extent_marks_;
  std::vector<std::uint32_t> touched_;
  std::vector<HostKVRelease> release_requests_;
  std::vector<HostKvPartition> partitions_;
  std::vector<std::uint32_t> scratch_extents_;
  std::uint32_t visit_mark_ = 0;
};

}  // namespace drelix::models::qwen3_5
