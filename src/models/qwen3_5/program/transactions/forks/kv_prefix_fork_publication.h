// The KV side that finishes a request's materialization: publishing a
// prepared prefix fork into its destination space (the lane's execution row
// then maps the shared full pages and the copied tail page), and checking a
// selected private KV frontier of a space that is cut back in place, which
// may make the Host copy of its new tail page stale.
//
// Scheduler thread only, no locks; the block-table upload runs on the
// compute stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "backend/runtime_handles.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/transactions/forks/kv_prefix_fork.h"

namespace drelix::models::qwen3_5 {

// Host replicas of tail pages a shortened prefix no longer matches, collected
// over the Main and Backend spaces of one materialization and released
// together.
struct StaleHostKvTails {
  struct Entry {
    LogicalKvPageStore* pages = nullptr;
    LogicalKvPageHandle page;
  };
  std::array<Entry, 2> entries{};
  std::uint32_t count = 0;
};

// Makes the destination live and active with the shared full pages (one more
// reference and protection of a whole page each) and the tail destination as
// its writable last page, hands it the fork's reservation and row, writes the
// row's block table, drops the source pins and empties the record. Checks
// before any change: std::logic_error "KV prefix-fork reservation is stale",
// "KV prefix-fork destination changed before publication", "KV prefix-fork
// source changed before publication", "KV prefix-fork tail destination is
// stale"; std::invalid_argument "logical KV page handle is stale".
void publish_prefix_fork(KvAddressSpaceTable& table, KvPrefixForkReservation& fork, cudaStream_t stream);

// std::invalid_argument "KV address-space handle is stale".
std::uint32_t kv_committed_frontier(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h);

// Checks that the inactive space can be cut back to `frontier` in place and
// collects the stale Host copy of its new tail page. Nothing to do without a
// frontier or when the space already ends there. std::invalid_argument "KV
// address-space handle is stale"; std::out_of_range "KV logical page is
// outside the address space"; std::logic_error "stale Host KV tail replica is
// not releasable" (no Host KV extent store, or a third stale tail), "selected
// private KV frontier is not destructively materializable".
void prepare_private_kv_frontier(StaleHostKvTails& tails, bool has_host_kv_extents,
                                 KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                 std::optional<std::uint32_t> frontier);

}  // namespace drelix::models::qwen3_5
