// The planning side of pressure KV actions: which runs of one inactive
// address space a cached owner gives up so that a number of Device pages
// and Host KV bytes are freed (the projection), whether a list of chosen
// actions still applies to the pages as they are now (the validation), and
// which Host KV replicas a list releases and which Host KV room it asks for
// (the collection, which the Host fit against the extent store reads).
// Pages a materialization reuses from its source are protected: no Device
// release or move touches them, though their Host copies may go.
// The projection is the one place that chooses an owner's pages: the moves
// and Host releases of pressure_kv_actions.h are projections too.
// Free functions over the stores; they change nothing. Scheduler thread
// only, no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/host_kv_arena.h"
#include "models/qwen3_5/program/host_kv_extents.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

struct KvPressureProjection {
  std::vector<PressureKvAction> actions;   // in the order chosen
  std::vector<ContextTransfer> transfers;  // one Device-to-Host record per move
  std::uint32_t device_pages_released = 0;
  std::uint64_t host_bytes_released = 0;
  std::uint64_t host_bytes_required = 0;
  std::uint64_t host_bytes_still_needed = 0;
};

struct KvPressureRequest {
  std::optional<std::uint32_t> retained;  // only the pages below it are considered
  std::uint32_t device_pages = 0;         // Device pages to free
  std::uint64_t host_bytes = 0;           // Host KV bytes to free
  ContextResourceClass plane = ContextResourceClass::MainKv;
};

// The actions on `space` beside `existing` (actions already chosen on it)
// that free up to `request`'s Device pages and Host bytes, highest pages
// first: Host copies released first while Host bytes are wanted, then
// Device copies given up where a current Host copy holds the bytes, then,
// when `host_moves` and every wanted Host byte was found, pages without a
// Host copy moved to Host. A Device copy goes only where no lane, lease or
// restore holds the page (is_host_movable), and an active space gives
// nothing up. A request that cannot be met in full is met in part.
// `extents` may be null (no Host KV). std::invalid_argument "KV
// address-space handle is stale"; std::logic_error "existing pressure KV
// action is outside the retained target", "existing pressure KV actions
// overlap", "pressure KV actions overlap"; std::overflow_error "pressure
// Host KV release size overflow", "pressure Host KV extent size overflow",
// "pressure KV transfer size overflow".
KvPressureProjection project_kv_pressure(const KvAddressSpaceTable& table, const HostKvExtentStore* extents,
                                         bool host_moves, const KvAddressSpaceHandle& space,
                                         const KvPressureRequest& request,
                                         std::span<const PressureKvAction> existing,
                                         const std::optional<KvSourceProtection>& source);

// Whether `actions` still apply to `space` (absent: the owner has no space
// of this plane) within the mapped pages, or below `retained` when given:
// each action non-empty with a kind, no page named twice, none written or
// pinned; Host releases need both copies and a releasable Host copy; Device
// releases and moves need an inactive page outside the source's, a Device
// release a current Host copy, a move a Device copy without a Host copy and
// Host KV (`extents` and `host_arena`). An empty list applies. Never throws
// for a page that fails; std::invalid_argument "logical KV page handle is
// stale" for a dead membership entry.
bool kv_actions_apply(const KvAddressSpaceTable* table, const std::optional<KvAddressSpaceHandle>& space,
                      std::span<const PressureKvAction> actions, std::optional<std::uint32_t> retained,
                      const HostKvExtentStore* extents, bool host_arena,
                      const std::optional<KvSourceProtection>& source);

// What a list of actions asks of the Host KV extent store: the pages whose
// Host copies the Host releases give back, and the room each move takes
// (its layout, owned by `layouts`, and its page count).
struct HostKvPressure {
  std::vector<HostKvPageRef> releases;
  std::vector<std::unique_ptr<HostKVPageLayout>> layouts;
  std::vector<HostKVRequest> requests;
};

// Appends `actions`' part to `out`. std::invalid_argument "KV address-space
// handle is stale"; std::logic_error "materialization Host KV release region
// is invalid".
void collect_host_kv_pressure(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                              std::span<const PressureKvAction> actions, HostKvPressure& out);

}  // namespace drelix::models::qwen3_5
