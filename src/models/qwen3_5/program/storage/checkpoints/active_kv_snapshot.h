// Active KV snapshots: a sequence's active KV address space is kept at its
// committed frontier without copying whole prefixes. Full 64-token pages
// become shared by reference; only a partial tail page, which the sequence
// goes on writing, is copied into a fresh page. At publication the fresh
// space (full pages by reference, the tail copy) takes over the sequence's
// execution row and reservation and becomes its active space, while the old
// space is frozen as the captured prefix.
//
// Between reservation and publication the caller copies the tail page
// (snapshot_tail_source_page to snapshot_tail_destination_page) on the
// transfer stream and waits for the copy. Used for the Main and the Backend
// KV alike, each on its own table. Scheduler thread only, no locks.
#pragma once

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/paged_kv_cache.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/logical_kv_pages.h"

namespace drelix::models::qwen3_5 {

struct ActiveKvSnapshotShape {
  std::uint32_t full_pages = 0;         // frontier / 64
  std::uint32_t shared_full_pages = 0;  // full pages without a writer
  std::uint32_t unique_full_pages = 0;  // full pages referenced only by the source
  std::uint32_t tail_tokens = 0;        // frontier % 64; 0 when page-aligned
  bool operator==(const ActiveKvSnapshotShape&) const = default;
};

// What reservation took: source pins, the tail destination page (in flight)
// and the one-page reservation it came from. Destroying or replacing an
// unpublished record cancels it: the pins are dropped, the tail page goes
// back into the reservation, the reservation is released.
class ActiveKvSnapshotReservation {
 public:
  ActiveKvSnapshotReservation() = default;
  ~ActiveKvSnapshotReservation() { cancel(); }
  ActiveKvSnapshotReservation(ActiveKvSnapshotReservation&& other) noexcept;
  ActiveKvSnapshotReservation& operator=(ActiveKvSnapshotReservation&& other) noexcept;
  ActiveKvSnapshotReservation(const ActiveKvSnapshotReservation&) = delete;
  ActiveKvSnapshotReservation& operator=(const ActiveKvSnapshotReservation&) = delete;

  // Never throws; an empty record stays empty.
  void cancel() noexcept;
  bool empty() const { return table == nullptr; }
  bool has_tail() const { return !tail_destination.empty(); }

  KvAddressSpaceTable* table = nullptr;  // null once published or cancelled
  KvAddressSpaceHandle source;
  KvAddressSpaceHandle destination;
  std::uint32_t frontier = 0;
  ActiveKvSnapshotShape shape;
  std::uint32_t page_budget = 0;  // source mapped + reserved pages at reservation
  PagedKVReservation reservation;
  LogicalKvPageHandle tail_destination;  // empty for a page-aligned frontier
};

// Read-only check of the source at `frontier`. std::invalid_argument "KV
// address-space handle is stale", "logical KV page handle is stale";
// std::logic_error "KV address space is not active", "active KV snapshot
// frontier is invalid", "active KV snapshot frontier is not fully
// materialized", "active KV snapshot full page is not stable", "active KV
// snapshot page ownership is not ordered", "active KV snapshot full page
// ownership is invalid", "active KV snapshot tail is not a unique writer".
ActiveKvSnapshotShape plan_active_snapshot(const KvAddressSpaceTable& table,
                                           const KvAddressSpaceHandle& source, std::uint32_t frontier);

// Pins every source page and makes the tail destination page. Besides the
// plan's refusals: std::logic_error "active KV snapshot endpoints are
// invalid", "active KV snapshot source has untrimmed suffix pages";
// std::invalid_argument "logical KV transfer destination is invalid";
// std::bad_alloc when the cache has no page. A failure gives back what it
// took.
ActiveKvSnapshotReservation reserve_active_snapshot(KvAddressSpaceTable& table,
                                                    const KvAddressSpaceHandle& source,
                                                    const KvAddressSpaceHandle& destination,
                                                    std::uint32_t frontier);

// std::logic_error "active KV snapshot reservation is stale" unless the
// record belongs to `table` and both its spaces are live.
void check_active_snapshot(const KvAddressSpaceTable& table, const ActiveKvSnapshotReservation& snapshot);
// The Device pages of the tail copy; std::logic_error "page-aligned active KV
// snapshot has no tail source" / "... has no tail destination".
PagedKVPageHandle snapshot_tail_source_page(const KvAddressSpaceTable& table,
                                            const ActiveKvSnapshotReservation& snapshot);
PagedKVPageHandle snapshot_tail_destination_page(const KvAddressSpaceTable& table,
                                                 const ActiveKvSnapshotReservation& snapshot);

// Consumes the record: the destination becomes the sequence's active space
// on the source's execution row; the source is frozen at the frontier. Every
// check precedes any change: std::logic_error "active KV snapshot changed
// before publication", "active KV snapshot source changed before
// publication", "active KV snapshot tail destination is stale", and the
// plan's refusals.
void publish_active_snapshot(KvAddressSpaceTable& table, ActiveKvSnapshotReservation& snapshot,
                             cudaStream_t stream);

}  // namespace drelix::models::qwen3_5
