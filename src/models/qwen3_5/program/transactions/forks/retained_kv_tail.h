// Retained KV tails: when a cached owner's prefix is forked in two stages,
// the owner keeps its partial tail page but gives up the Device copy of it,
// so that the fork can take that Device page for the new lane. The tail is
// recorded when the fork is prepared, copied into a one-page Host KV extent
// once the fork's own tail copy is done, and then published to Host while
// its Device page is dropped and the fork's reservation grows.
//
// Free functions over the stores; the tail record belongs to the caller's
// transaction, one per KV kind. Scheduler thread only, no locks.
#pragma once

#include <optional>

#include "backend/runtime_handles.h"
#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/transactions/forks/kv_prefix_fork.h"

namespace drelix::models::qwen3_5 {

struct RetainedKvTail {
  LogicalKvPageHandle page;  // the source's tail page, empty when none
  // Present while the tail waits for its Device-to-Host copy; it pins the
  // page.
  std::optional<HostKvExtentReservation> reservation;

  bool empty() const { return page.empty() && !reservation; }
};

// Records the source tail of a staged fork and, unless it already has a Host
// replica, reserves a one-page Host extent for it. Does nothing for an
// unstaged fork. std::logic_error "retained KV tail changed before staged
// release" (the tail is shared, has no Device copy or is being written),
// "retained KV tail has no Host extent store"; std::bad_alloc when no Host
// extent is free. `tail` is unchanged on failure.
void stage_retained_tail(const KvAddressSpaceTable& table, HostKvExtentStore* extents,
                         const KvPrefixForkReservation& fork, RetainedKvTail& tail);

// Copies a reserved tail's Device page into its Host extent on `stream`;
// true when a copy was issued, false when no reservation is held.
// std::logic_error "retained KV tail Host reservation changed", "Host KV
// extent reservation is stale".
bool copy_retained_tail_to_host(HostKvExtentStore* extents, PagedKVCache& cache, const RetainedKvTail& tail,
                                cudaStream_t stream);

// After the tail's copy (if any) completed: publishes the Host copy, settles
// the fork's tail, drops the tail's Device page and grows the fork to its
// whole entitlement. An unstaged fork only checks that it holds no tail.
// std::logic_error "unstaged KV prefix fork owns a retained tail release",
// "staged KV prefix-fork tail identity changed", "retained KV tail Host
// store disappeared", "retained KV tail Device replica is not releasable",
// and the publication's, settlement's and growth's own errors (growth:
// std::bad_alloc, after the tail is already Host-only).
void release_retained_tail(KvAddressSpaceTable& table, HostKvExtentStore* extents,
                           KvPrefixForkReservation& fork, RetainedKvTail& tail);

// Gives back a reservation still held and empties the record. Never throws.
void abort_retained_tail(HostKvExtentStore* extents, RetainedKvTail& tail) noexcept;

}  // namespace drelix::models::qwen3_5
