// KV prefix forks: a lane's new address space takes a cached owner's logical
// pages for every full 64-token page of a prefix (shared, read-only) and, when
// the prefix ends inside a page, a fresh tail page that receives a
// Device-to-Device copy of the source's partial tail page.
//
// The fork record owns what preparation took: the source pins, the Device
// page reservation, the destination's execution row and the tail destination
// page. Destroying or replacing a record that was not published aborts it:
// the pins still held are dropped, the tail destination goes back into the
// reservation, the reservation and the row are released.
//
// Scheduler thread only, no locks.
#pragma once

#include <cstdint>

#include "core/paged_kv_cache.h"
#include "core/paged_kv_execution_tables.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/logical_kv_pages.h"

namespace drelix::models::qwen3_5 {

class KvPrefixForkReservation {
 public:
  KvPrefixForkReservation() = default;
  ~KvPrefixForkReservation() { abort(); }
  KvPrefixForkReservation(KvPrefixForkReservation&& other) noexcept;
  KvPrefixForkReservation& operator=(KvPrefixForkReservation&& other) noexcept;
  KvPrefixForkReservation(const KvPrefixForkReservation&) = delete;
  KvPrefixForkReservation& operator=(const KvPrefixForkReservation&) = delete;

  // Undoes an unpublished fork; an empty record stays empty. Never throws.
  void abort() noexcept;
  bool empty() const { return table == nullptr; }

  KvAddressSpaceTable* table = nullptr;  // null when empty
  KvAddressSpaceHandle source;
  KvAddressSpaceHandle destination;
  std::uint32_t prefix_tokens = 0;
  std::uint32_t tail_page = 0;    // prefix_tokens / 64
  std::uint32_t tail_tokens = 0;  // prefix_tokens % 64; 0 for a page-aligned fork
  std::uint32_t entitlement = 0;
  PagedKVReservation reservation;
  PagedKVExecutionRow row_binding;       // bound while the record holds the row
  LogicalKvPageHandle tail_destination;  // empty for a page-aligned fork
  bool staged = false;
  bool tail_settled = false;
};

// Prepares a fork of the first `prefix_tokens` of the inactive `source` into
// the empty `destination`. Checks, in order, before any change:
// std::invalid_argument "KV address-space handle is stale"; std::logic_error
// "KV retained-prefix source is still active", "KV retained-prefix
// destination is not empty", "KV retained-prefix frontier is unavailable";
// std::invalid_argument "KV retained-prefix entitlement is invalid", "staged
// KV prefix fork has no partial tail", "logical KV page handle is stale";
// std::logic_error "KV retained-prefix source is not stable". Then reserves
// entitlement - full pages (1 for a staged fork; std::bad_alloc), binds the
// execution row, materializes the tail destination (std::invalid_argument
// "logical KV transfer destination is invalid" with no free page slot) and
// pins every source page of the prefix; a failure there unwinds.
KvPrefixForkReservation prepare_prefix_fork(KvAddressSpaceTable& table, const KvAddressSpaceHandle& source,
                                            const KvAddressSpaceHandle& destination,
                                            std::uint32_t prefix_tokens, std::uint32_t entitlement,
                                            std::uint32_t row, bool staged);

// std::logic_error "KV prefix-fork reservation is stale" unless the record
// belongs to `table` and both its spaces are live.
void check_prefix_fork_reservation(const KvAddressSpaceTable& table, const KvPrefixForkReservation& fork);

// The tail destination's Device page; std::logic_error "page-aligned KV prefix
// fork has no tail destination".
PagedKVPageHandle prefix_fork_tail_destination(const KvAddressSpaceTable& table,
                                               const KvPrefixForkReservation& fork);
// The source page holding the partial tail, and its Device page;
// std::logic_error "page-aligned KV prefix fork has no logical tail source" /
// "page-aligned KV prefix fork has no tail source".
LogicalKvPageHandle prefix_fork_tail_page(const KvAddressSpaceTable& table,
                                          const KvPrefixForkReservation& fork);
PagedKVPageHandle prefix_fork_tail_source(const KvAddressSpaceTable& table,
                                          const KvPrefixForkReservation& fork);

// Drops the fork's pin on the source tail page of a staged fork with a
// partial tail, once its copy is done, and marks the tail settled.
// std::logic_error "KV prefix-fork reservation is stale", "KV prefix-fork
// tail is not stage-releasable" (unstaged, page-aligned or already settled),
// "KV prefix-fork tail source changed before settlement" (the page is not
// live, not pinned or has no Device replica).
void settle_prefix_fork_tail(KvAddressSpaceTable& table, KvPrefixForkReservation& fork);

// After the staged source tail moved to Host: grows the reservation to
// entitlement - ceil(prefix / 64) pages. std::logic_error "KV prefix-fork
// staged release is incomplete", "KV prefix-fork retained tail was not moved
// to Host"; std::bad_alloc when the cache cannot hold the pages.
void finish_staged_prefix_fork(KvAddressSpaceTable& table, KvPrefixForkReservation& fork);

}  // namespace drelix::models::qwen3_5
