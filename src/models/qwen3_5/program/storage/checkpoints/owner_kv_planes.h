// The KV planes of a cached owner under memory pressure: its Main space (the
// target model's KV) and, when the decode backend keeps KV of its own (the
// MTP KV, the DFlash draft's Full KV), its Backend space. A move to Host or a
// release of Host copies acts on both planes alike, each over its own page
// store, with one list of actions and one list of transfer records per
// plane. Free functions over the storage; scheduler thread only, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/runtime_handles.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {

// The pages of each plane the actions stay within (the pages an owner keeps
// when it also drops checkpoints).
struct KvPlaneBounds {
  std::uint32_t main = UINT32_MAX;
  std::uint32_t backend = UINT32_MAX;
};

// The actions of both planes and the Host KV bytes their copies (or their
// releases) take or give back; what the Host releases of a move that
// releases Host copies first give back is size_owner_kv_actions'.
struct OwnerKvActions {
  std::vector<PressureKvAction> main;
  std::vector<PressureKvAction> backend;
  std::uint64_t host_bytes = 0;
  bool empty() const { return main.empty() && backend.empty(); }
  // The Host releases (kind 3) taken out, the Device releases and moves
  // left.
  OwnerKvActions take_host_releases();
};

// Pages an owner's KV moves copied to Host, per plane.
struct MovedKvPages {
  std::uint64_t main = 0;
  std::uint64_t backend = 0;
  std::uint64_t total() const { return main + backend; }
  MovedKvPages& operator+=(const MovedKvPages& other) {
    main += other.main;
    backend += other.backend;
    return *this;
  }
};

// One plane's actions in flight, with their transfer records.
struct KvPlaneWork {
  std::vector<PressureKvAction> actions;
  std::vector<PressureKvTransfer> transfers;
};

// Whether the owner's KV can act: the Program has Host KV extents, the
// bundle is present, and a Backend space has its table.
bool owner_kv_actionable(const SequenceStorage& storage, const KvAddressBundle& bundle) noexcept;

// The KV a materialization reuses from its source (none without one): the
// first pages of each plane of `bundle`'s spaces, up to its resumed Main and
// Backend tokens. No pressure move takes them.
struct KvSourcePages {
  const KvAddressBundle* bundle = nullptr;
  std::uint32_t main_tokens = 0;
  std::uint32_t backend_tokens = 0;
};

// The KV a materialization resuming at `resume_frontier` reuses from its
// private source (slot `private_slot`) or its shared source (`shared_slot`):
// the Main pages up to the frontier, the Backend pages up to the frontier
// the decode backend keeps (one token less under MTP, none without Backend
// KV). None without a source.
KvSourcePages materialization_source_pages(const SequenceStorage& storage,
                                           std::optional<std::uint32_t> private_slot,
                                           std::optional<std::uint32_t> shared_slot,
                                           std::uint32_t resume_frontier);

// The moves to Host of both planes (plan_kv_host_move_actions over each
// space), each plane taking at most its `max_pages` of its highest pages
// and none `source` reuses. With `host_release_bytes`, the Host copies worth
// that much are released first (plan_kv_host_pressure_actions), the Main
// plane's highest pages first, then the Backend plane's for what the Main
// one left. Empty when the owner's KV cannot act.
OwnerKvActions plan_owner_kv_moves(const SequenceStorage& storage, const KvAddressBundle& bundle,
                                   const KvPlaneBounds& kept, const KvPlaneBounds& max_pages = {},
                                   const KvSourcePages& source = {}, std::uint64_t host_release_bytes = 0);
// The releases of Host copies of both planes (plan_kv_host_release_bytes):
// the Host bytes of `max_pages` Main pages, the Main plane's highest pages
// first, then the Backend plane's for what the Main one did not cover.
OwnerKvActions plan_owner_kv_releases(const SequenceStorage& storage, const KvAddressBundle& bundle,
                                      const KvPlaneBounds& kept, std::uint32_t max_pages = UINT32_MAX);

// size_kv_host_move over both planes: the Backend pages in
// `backend_device_pages`, the bytes summed. Zero when the owner's KV cannot
// act. Never throws.
KvHostMoveSize size_owner_kv_move(const SequenceStorage& storage, const KvAddressBundle& bundle) noexcept;
// The size of planned actions: Device pages per plane, Host bytes taken by
// the kind-2 pages and given back by the kind-3 ones, and what a restore of
// the moved pages copies back.
KvHostMoveSize size_owner_kv_actions(const SequenceStorage& storage, const OwnerKvActions& actions);

// Builds the transfer records of `actions` after those already in `main`
// and `backend`, then gives back their Host copies at once (kind 3), both
// planes. The Device copies stay.
void release_owner_kv_host_copies(SequenceStorage& storage, const KvAddressBundle& bundle,
                                  OwnerKvActions actions, KvPlaneWork& main, KvPlaneWork& backend);
// A move's planned Host releases (taken out of `planned`, which keeps its
// Device releases and moves) given back as release_owner_kv_host_copies
// does: those a move releases first. Nothing without a plan.
void release_planned_kv_host_copies(SequenceStorage& storage, const KvAddressBundle& bundle,
                                    std::optional<OwnerKvActions>& planned, KvPlaneWork& main,
                                    KvPlaneWork& backend);
// Builds the transfer records of `actions` after those already in `main`
// and `backend` (an owner's Host releases) and issues their Device-to-Host
// copies on `transfer`, both planes (the caller has ordered the stream).
void issue_owner_kv_moves(SequenceStorage& storage, const KvAddressBundle& bundle, OwnerKvActions actions,
                          KvPlaneWork& main, KvPlaneWork& backend, cudaStream_t transfer);
// Once the copies completed: commits every Main KV action and then every
// Backend KV action, emptying the transfer records. Returns the pages the
// moves copied to Host. A broken invariant ends the process.
MovedKvPages commit_owner_kv(SequenceStorage& storage, KvPlaneWork& main, KvPlaneWork& backend) noexcept;

}  // namespace drelix::models::qwen3_5
