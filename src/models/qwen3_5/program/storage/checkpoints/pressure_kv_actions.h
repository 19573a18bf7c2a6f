// Pressure KV actions: what a context transaction does to a cached owner's
// KV pages when a materialization or capture needs their memory. Each action
// names a run of the owner's address space and one operation:
//   1 evict the Device copies (a current Host copy already holds the bytes),
//   2 move to Host (copy into a new Host KV extent, then evict the Device
//     copies),
//   3 release the Host copies (the Device copies stay).
// A transaction builds one transfer record per action, prepares every record
// (kind 2 reserves its extent, pins the pages and issues the copy; kind 3
// selects the Host copies), and commits only after every copy completed. An
// abort before the commit returns every pending Host page and changes no
// Device page, so both copies stay consistent.
//
// Free functions over the stores. Scheduler thread only, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/runtime_handles.h"
#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// The transfer record of one action. It owns its Host extent reservation:
// destroying or resetting the record gives the reserved pages back.
class PressureKvTransfer {
 public:
  PressureKvTransfer() = default;
  PressureKvTransfer(PressureKvTransfer&& other) noexcept;
  PressureKvTransfer& operator=(PressureKvTransfer&& other) noexcept;
  PressureKvTransfer(const PressureKvTransfer&) = delete;
  PressureKvTransfer& operator=(const PressureKvTransfer&) = delete;
  ~PressureKvTransfer() { abort(); }

  // The action's pages as the space held them when the record was built.
  const std::vector<LogicalKvPageHandle>& pages() const { return pages_; }
  bool holds_reservation() const { return reservation_.has_value(); }
  bool host_released() const { return host_released_; }
  // Returns a held reservation's pages (unpinned, their memberships and arena
  // bytes freed). Never throws.
  void abort() noexcept;

 private:
  friend void build_pressure_kv_transfers(const KvAddressSpaceTable&,
                                          const std::optional<KvAddressSpaceHandle>&,
                                          std::span<const PressureKvAction>,
                                          std::vector<PressureKvTransfer>&);
  friend void prepare_pressure_kv_transfer(KvAddressSpaceTable&, HostKvExtentStore*,
                                           const KvAddressSpaceHandle&, const PressureKvAction&,
                                           PressureKvTransfer&, cudaStream_t);
  friend std::uint64_t release_pressure_host_duplicates(KvAddressSpaceTable&, HostKvExtentStore*,
                                                        const KvAddressSpaceHandle&, const PressureKvAction&,
                                                        PressureKvTransfer&);
  friend void commit_pressure_kv_action(LogicalKvPageStore&, HostKvExtentStore*, const PressureKvAction&,
                                        PressureKvTransfer&) noexcept;

  std::vector<LogicalKvPageHandle> pages_;
  std::vector<PagedKVPageHandle> device_sources_;  // kind 2, filled when prepared
  std::optional<HostKvExtentReservation> reservation_;
  HostKvExtentStore* extents_ = nullptr;  // of the reservation
  bool host_released_ = false;
};

// One record per action, in order, into `out` (replacing its contents).
// std::logic_error "pressure KV action has no operation kind", "pressure KV
// action has no typed address space", "pressure KV action range is invalid";
// std::invalid_argument "KV address-space handle is stale".
void build_pressure_kv_transfers(const KvAddressSpaceTable& table,
                                 const std::optional<KvAddressSpaceHandle>& space,
                                 std::span<const PressureKvAction> actions,
                                 std::vector<PressureKvTransfer>& out);

// Re-checks the action's pages against the space and prepares it: kind 2
// reserves an extent and issues the Device-to-Host copy on `transfer` (the
// caller orders it after the pages' last writes); kind 3 checks that the Host
// copies are releasable; kind 1 only checks. A count of 0, or a kind-3 record
// already released, does nothing. std::logic_error "pressure KV action has
// no operation kind", "pressure KV region changed before transfer",
// "pressure KV replica changed before transfer", "pressure KV membership
// changed before transfer", "Host KV extent store is unavailable", "pressure
// Host KV replicas are no longer releasable"; std::invalid_argument for stale
// handles; std::bad_alloc when the Host arena cannot hold the copies.
void prepare_pressure_kv_transfer(KvAddressSpaceTable& table, HostKvExtentStore* extents,
                                  const KvAddressSpaceHandle& space, const PressureKvAction& action,
                                  PressureKvTransfer& transfer, cudaStream_t stream);

// Releases a kind-3 action's Host copies at once (before any move completes)
// and marks the record; returns the bytes given back, one Host page stride
// per page. std::logic_error "pressure Host KV release region changed",
// "pressure Host KV release membership changed", "pressure Host KV duplicates
// are no longer releasable"; std::overflow_error "pressure Host KV release
// size overflow".
std::uint64_t release_pressure_host_duplicates(KvAddressSpaceTable& table, HostKvExtentStore* extents,
                                               const KvAddressSpaceHandle& space,
                                               const PressureKvAction& action, PressureKvTransfer& transfer);

// After every copy of the transaction completed: kinds 1 and 2 publish the
// extent (kind 2) and evict the Device copies; kind 3 releases the Host
// copies unless already released. A broken invariant ends the process.
void commit_pressure_kv_action(LogicalKvPageStore& pages, HostKvExtentStore* extents,
                               const PressureKvAction& action, PressureKvTransfer& transfer) noexcept;

// The pages of one plane a materialization reuses from its source: the
// first `pages` pages of `space` in `table`.
struct KvSourceProtection {
  const KvAddressSpaceTable* table = nullptr;
  KvAddressSpaceHandle space;
  std::uint32_t pages = 0;
};

// Whether page `index` of a space of `table` (holding `page`) is one the
// source reuses: below the protected count, in the source's own live space
// of this table, which maps that many pages and holds `page` there. False
// without a source.
bool is_source_protected_page(const std::optional<KvSourceProtection>& source,
                              const KvAddressSpaceTable& table, std::uint32_t index,
                              const LogicalKvPageHandle& page);

// The actions that move an inactive space to Host: each run of consecutive
// movable pages (kv_host_moves.h) becomes one action, kind 1 where a current
// Host copy exists and kind 2 where the pages need a copy. Empty for a stale
// or active space. `host_bytes` receives the Host KV bytes the kind-2 pages
// take (one page stride each). Only the pages below `page_limit` are
// considered (the pages an owner keeps when it also drops checkpoints), and
// of those at most `max_pages` (a move sized to what an admission lacks):
// first the highest pages whose Device copy can go at once (kind 1, no copy
// and no Host room), over every considered page, then the highest pages
// that need a copy. A page `source` reuses never moves: the materialization
// reads it from the Device.
std::vector<PressureKvAction> plan_kv_host_move_actions(
    const KvAddressSpaceTable& table, const HostKvExtentStore& extents, const KvAddressSpaceHandle& space,
    std::uint64_t& host_bytes, std::uint32_t page_limit = UINT32_MAX, std::uint32_t max_pages = UINT32_MAX,
    const std::optional<KvSourceProtection>& source = {});

// The same moves after the Host copies worth `wanted` bytes are released
// (kind 3, the highest pages that keep their Device copy, a page whole for
// any part of it); the pages that need Host room move only once every
// wanted byte was found. `wanted` is left with what the releases did not
// cover (for the owner's next plane) and `host_bytes` receives the Host KV
// bytes the kind-2 pages take (size_pressure_kv_actions gives what kind 3
// gives back). With nothing wanted it plans what plan_kv_host_move_actions
// does.
std::vector<PressureKvAction> plan_kv_host_pressure_actions(
    const KvAddressSpaceTable& table, const HostKvExtentStore& extents, const KvAddressSpaceHandle& space,
    std::uint64_t& wanted, std::uint64_t& host_bytes, std::uint32_t page_limit = UINT32_MAX,
    std::uint32_t max_pages = UINT32_MAX, const std::optional<KvSourceProtection>& source = {});

// The actions that release the Host copies of an inactive space's pages
// that keep their Device copy: each run of consecutive pages with both
// copies, no writer, no pins and a releasable Host copy becomes one kind-3
// action (other spaces, active ones too, may map them). Empty for a stale
// or active space. `host_bytes` receives the Host KV bytes they give
// back (one page stride each). Only the pages below `page_limit` are
// considered, and of those at most `max_pages`, the highest ones (a release
// sized to the Host KV bytes an admission lacks).
std::vector<PressureKvAction> plan_kv_host_release_actions(const KvAddressSpaceTable& table,
                                                           const HostKvExtentStore& extents,
                                                           const KvAddressSpaceHandle& space,
                                                           std::uint64_t& host_bytes,
                                                           std::uint32_t page_limit = UINT32_MAX,
                                                           std::uint32_t max_pages = UINT32_MAX);

// The same, sized by Host bytes: the highest pages whose Host copies give
// back `wanted` bytes (a page whole for any part of it), and `wanted` left
// with what they did not cover, for the owner's next plane.
std::vector<PressureKvAction> plan_kv_host_release_bytes(const KvAddressSpaceTable& table,
                                                         const HostKvExtentStore& extents,
                                                         const KvAddressSpaceHandle& space,
                                                         std::uint64_t& wanted, std::uint64_t& host_bytes,
                                                         std::uint32_t page_limit = UINT32_MAX);

// The pages a list of KV actions covers.
std::uint32_t pressure_action_pages(std::span<const PressureKvAction> actions);

// Host KV bytes one page of `pages` takes in the arena (its page stride).
std::uint64_t pressure_host_page_bytes(const HostKvExtentStore& extents, const LogicalKvPageStore& pages);

// A victim's KV actions (Main, Backend) and what they give back and take.
// Of one plane's actions, one Host page stride (`stride`) per page: the
// Device pages of kinds 1 and 2, the Host bytes of kind 2, the Host bytes
// kind 3 gives back, and the bytes a later restore of the pages whose
// Device copy goes copies back.
struct PressureVictimKvActions {
  std::vector<PressureKvAction> actions;
  std::vector<PressureKvAction> backend_actions;
  KvHostMoveSize size;
};
KvHostMoveSize size_pressure_kv_actions(std::span<const PressureKvAction> actions, std::uint64_t stride) noexcept;

}  // namespace drelix::models::qwen3_5
