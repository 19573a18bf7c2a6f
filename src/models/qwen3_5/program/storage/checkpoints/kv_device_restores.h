// KV Device restores: Host-only logical pages of a prefix that a lane is
// about to attend over get a Device page again. Planning takes one pending
// Device page per Host-only page out of a reservation and marks the page in
// transfer; issuing copies runs of consecutive Host extent positions Host to
// Device on the transfer stream; publication (after the copies completed)
// makes the pending pages the Device replicas; abort gives them back.
//
// Free functions over the stores; the restore list belongs to the caller's
// transaction. Scheduler thread only, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "backend/runtime_handles.h"
#include "core/host_kv_arena.h"
#include "core/paged_kv_cache.h"
#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/kv_address_spaces.h"

namespace drelix::models::qwen3_5 {

struct KvRestoreRow {
  LogicalKvPageHandle page;
  HostKvExtentHandle extent;
  std::uint32_t position = 0;  // the page's position inside the extent
};

// One list per KV kind: the rows and, at the same index, the pending Device
// page (borrowed) each row restores into.
struct KvDeviceRestores {
  std::vector<KvRestoreRow> rows;
  std::vector<PagedKVPageHandle> destinations;
  bool empty() const { return rows.empty(); }
};

// Whether every Host-only page among the first ceil(frontier / 64) members
// could be restored now: a current Host replica, no restore or copy pending.
// Never throws.
bool kv_prefix_restorable(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                          std::uint32_t frontier, bool has_host_extents) noexcept;

// Plans the restores of the Host-only pages among the first ceil(frontier /
// 64) members (all mapped members without a frontier). With `reserve` the
// reservation is first set to their count (std::bad_alloc when the cache
// cannot hold them); otherwise it must already cover them.
// std::invalid_argument "KV address-space handle is stale", "logical KV page
// handle is stale"; std::logic_error "KV activation frontier exceeds address
// membership", "checkpoint KV page has no restorable replica", "logical KV
// Device restore is not reservable". Pages planned before a failure stay in
// `out`; abort_kv_device_restores gives them back.
void plan_kv_device_restores(KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                             std::optional<std::uint32_t> frontier, bool reserve, bool has_host_extents,
                             PagedKVReservation& reservation, KvDeviceRestores& out);

// One Host-to-Device copy per run of consecutive positions of one extent.
// std::logic_error "KV restore bookkeeping is not row aligned";
// std::invalid_argument "Host KV extent is stale".
void issue_kv_device_restores(const HostKvExtentStore& extents, const HostKVArena& arena, PagedKVCache& cache,
                              const KvDeviceRestores& restores, cudaStream_t stream);

// The copy operations of the restores: per extent run, the runs of
// consecutive Device pages. std::logic_error "KV restore observation is not
// row aligned".
std::uint32_t count_kv_restore_operations(const KvDeviceRestores& restores, const PagedKVCache& cache);

// Whether every row can be published, before any is: its page live
// (std::invalid_argument "logical KV page handle is stale"), without a
// Device replica yet, holding its pending Device page and restore lease,
// with a Host replica of the page's current contents (std::logic_error
// "logical KV Device restore is not publishable").
void check_kv_device_restores(const LogicalKvPageStore& pages, const KvDeviceRestores& restores);
// After the copies completed and the check above: each pending page becomes
// its page's Device replica and the page leaves transfer. The list is
// emptied. A row whose page lost its pending restore since is a broken
// invariant: the process ends.
void publish_kv_device_restores(LogicalKvPageStore& pages, KvDeviceRestores& restores) noexcept;

// Gives every pending Device page still held back into `reservation` and
// empties the list. Never throws.
void abort_kv_device_restores(LogicalKvPageStore& pages, KvDeviceRestores& restores,
                              PagedKVReservation& reservation) noexcept;

}  // namespace drelix::models::qwen3_5
