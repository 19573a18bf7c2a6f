// The work a context transaction (a materialization or a capture) does on
// the retained continuations that give way to it under memory pressure: each
// victim is released whole, or keeps its slot while its KV pages (Main and
// Backend) move to Host, its Host copies go, its state images move to the Host state pool or
// some of its checkpoints are dropped, alone or with a move of what it keeps
// (the KV pages below those the drops release, the images of the
// checkpoints they leave); a move may first release Host copies of pages
// that keep their Device copy, to make room for its own moves or others'.
// Both transactions plan every move's KV actions before any victim
// changes, then release the owners that go whole, give back the Host
// copies that go and apply the checkpoint drops before any copy is
// issued; the
// other changes to an owner that stays are committed only once every copy
// completed, so an abort before the commit leaves each of them as its
// drops left it (its Host reservations given back). Free functions over
// the storage; scheduler thread only, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cuda_event.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {

// One retained continuation a transaction acts on under memory pressure.
struct PressureOwnerWork {
  ContinuationHandle handle;
  // 1 released whole, 0 KV moved to Host, 2 its Host replicas released,
  // 3 its KV stays.
  std::uint8_t disposition = 0;
  KvPlaneWork main_kv;
  KvPlaneWork backend_kv;
  // The most Main KV pages a move takes, or the Main pages' worth of Host
  // bytes a Host-copy release gives back.
  std::uint32_t kv_pages = UINT32_MAX;
  std::uint32_t backend_kv_pages = UINT32_MAX;  // with a move: the most Backend KV pages it moves
  // With a move: the Host KV bytes of Host copies released first (the
  // pages keep their Device copy), so that moves may take their room.
  std::uint64_t kv_host_bytes = 0;
  // A move's KV actions, planned once before the first victim changes:
  // its Host releases, which the first step takes out and runs, then its
  // Device releases and moves, which the second step issues (a page whose
  // Host copy went is not moved back).
  std::optional<OwnerKvActions> planned_moves;
  std::vector<std::uint8_t> state_actions;
  std::vector<PressureStateTransfer> state_transfers;
  std::vector<CheckpointKey> checkpoint_drops;
  bool committed = false;
  bool released = false;  // committed by releasing the whole owner
  // Its checkpoint drops were applied ahead of the moves.
  bool drops_applied = false;
  // Host copies of its state images were released ahead of the moves.
  bool host_states_released = false;
  // Changed ahead of the moves, so changed even when the transaction aborts.
  bool changed_ahead() const noexcept { return drops_applied || host_states_released; }
};

PressureOwnerWork pressure_owner_work(const PressureVictim& victim);

// The KV pages of each plane a victim's KV actions act on: every page
// (UINT32_MAX) when it drops nothing, else the pages kept after its drops.
// Empty when a drop takes away an image one of its StateImage actions acts
// on, or its drops cannot be projected: the transaction would refuse it.
std::optional<KvPlaneBounds> pressure_victim_kept_pages(const SequenceStorage& storage,
                                                        const PrivateContinuation& c, const PressureVictim& v);

// What a list of victims gives back and what their actions need, as they
// stand now. `code`: 0 every victim can act; 1 one cannot act now (stale,
// not retained, not releasable, nothing to move); 2 the list is malformed (a
// disposition above 3, a slot out of range or named twice, the protected
// slot, actions that cannot go together).
struct PressureVictimEffect {
  std::uint8_t code = 0;
  ContextResources released;
  ContextResources required;
};
PressureVictimEffect project_pressure_victims(const SequenceStorage& storage,
                                              std::span<const PressureVictim> victims,
                                              std::optional<std::uint32_t> protected_slot,
                                              const KvSourcePages& source = {});

// The owners a choice gives up together, as SequenceStorage's joint
// release reads them: the private and shared owners released whole and the
// private owners that drop checkpoints, with the pages each keeps.
struct JointVictimOwners {
  std::vector<std::uint32_t> private_slots;
  std::vector<std::uint32_t> shared_slots;
  std::vector<TruncatedKvOwner> truncated;

  std::size_t size() const { return private_slots.size() + shared_slots.size() + truncated.size(); }
};
JointVictimOwners joint_victim_owners(const SequenceStorage& storage, std::span<const PressureVictim> victims,
                                      std::span<const SharedPressureVictim> shared_victims);

// Adds to `effect` what the victims released whole, and the pages the
// victims that drop checkpoints give up, free together beyond what each
// frees alone: the KV pages only they share
// (SequenceStorage::joint_owner_release). Requires victims the projections
// above accepted.
void add_joint_victim_release(const SequenceStorage& storage, std::span<const PressureVictim> victims,
                              std::span<const SharedPressureVictim> shared_victims,
                              PressureVictimEffect& effect);

// The pages of a consumed source's resumed prefix that it shares with other
// owners, with the references each victim holds on them: those it gives up
// when it goes whole, and those its checkpoint drops give up. Recorded when
// the transaction begins, while every victim is still in place.
struct SourcePageShare {
  bool backend = false;
  std::uint32_t index = 0;
  std::uint32_t references = 0;
  // One per victim, the private ones first.
  std::vector<std::uint32_t> whole;
  std::vector<std::uint32_t> dropped;
};
// `main_tokens` and `backend_tokens` are the resumed frontiers of the
// source's Main and Backend spaces. Requires victims the projections above
// accepted.
std::vector<SourcePageShare> source_page_shares(const SequenceStorage& storage,
                                                const PrivateContinuation& source, std::uint32_t main_tokens,
                                                std::uint32_t backend_tokens,
                                                std::span<const PressureVictim> victims,
                                                std::span<const SharedPressureVictim> shared_victims);

// The shared pages the victims leave to the source alone, once each gave
// up what `removal` says (one per victim, as above: 1 it went whole, 2 its
// checkpoint drops were applied, 0 neither): `units` counts each as one KV
// page of its plane whatever its replicas, plus its Host bytes; `footprint`
// counts the Device pages among them, plus the same Host bytes.
struct SourceExclusivePages {
  ContextResources units;
  ContextResources footprint;
};
SourceExclusivePages source_pages_left_by_victims(const SequenceStorage& storage,
                                                  const PrivateContinuation& source,
                                                  std::span<const SourcePageShare> shares,
                                                  std::span<const std::uint8_t> removal);

// Whether `need` fits beside `used` less `released`, class by class.
bool fits_after_release(const ContextResources& need, const ContextResources& used,
                        const ContextResources& released, const ContextResources& capacity);

// Where the copies run: the transfer stream waits for the work last queued
// on the compute stream (through `compute_done` when given). Without a
// device nothing is ordered.
struct PressureStreams {
  bool device = false;
  cudaStream_t compute = nullptr;
  cudaStream_t transfer = nullptr;
  CudaCompletionEvent* compute_done = nullptr;
};

// Shared by the work on retained continuations and on shared prefixes.
// The transfer stream waits for the work last queued on the compute stream
// (the rounds that wrote the owners' pages and images).
void order_pressure_copies(const PressureStreams& streams);
// Gives back what an owner's issued copies reserved (pending Host slots and
// extents) and empties its transfer records; its Device copies stay. The
// copies must have completed, or `transfer` (when given) is waited for.
void give_up_pressure_copies(SequenceStorage& storage, cudaStream_t transfer, KvPlaneWork& main_kv,
                             KvPlaneWork& backend_kv, std::vector<PressureStateTransfer>& state_transfers);
// Once an owner's copies completed: settles its StateImage actions and
// commits its Main KV and then its Backend KV actions (Device pages
// evicted, Host copies kept or released), emptying its transfer records.
// Returns the pages its KV actions cover. A broken invariant ends the
// process.
MovedKvPages commit_pressure_copies(SequenceStorage& storage,
                                     std::vector<PressureStateTransfer>& state_transfers, KvPlaneWork& main_kv,
                                     KvPlaneWork& backend_kv) noexcept;

// Before any victim changes (the shared victims' too): plans the KV actions
// of every move over the pages its drops keep (`source`: the pages the
// materialization reuses), its Host releases first when it has
// kv_host_bytes. std::logic_error "pressure Host release owner changed
// before publication", "pressure owner has no KV address space", "pressure
// owner has no Backend KV address space".
void plan_pressure_owner_kv(const SequenceStorage& storage, std::span<PressureOwnerWork> owners,
                            const KvSourcePages& source = {});

// First step: checks every victim that stays again and gives back the
// Host copies that go (KV pages and state images, a move's planned Host
// releases among them); their Device copies stay. std::logic_error
// "pressure Host release owner changed before publication" (stale, or its
// actions no longer apply), "pressure Host release owner has no KV
// bundle", "pressure Host Backend KV release has no typed store".
void release_pressure_owner_host_copies(SequenceStorage& storage, std::span<PressureOwnerWork> owners);

// Second step: checks every victim not yet committed again and issues the
// moves' copies (KV pages and state images), in order. Changes no owner.
// True when a copy was issued (the caller records its completion); a move
// issues the Device releases and moves planned for it (the Host releases
// among them went in the first step). std::logic_error "pressure work
// source changed before transfer",
// "pressure State bookkeeping is not action aligned" (its Host copies were
// not released first), "pressure owner has no KV address space", "pressure
// owner has no Backend KV address space"; std::bad_alloc when the Host arena or state pool cannot hold a
// move's copies (the plan's fit did not hold: the owner's copies are given back and nothing replaces the
// move).
bool issue_pressure_owner_moves(SequenceStorage& storage, const PressureStreams& streams,
                                std::span<PressureOwnerWork> owners);

// After every copy completed: each owner not yet committed (those that go
// whole went, and the drops were applied, in the first step) gets its
// actions applied (Device pages evicted, images settled) and is marked
// committed. Returns the KV pages (Main and Backend) moved to Host. A
// broken invariant ends the process.
MovedKvPages commit_pressure_owner_work(SequenceStorage& storage, std::span<PressureOwnerWork> owners) noexcept;

// Before the commit (the caller has waited for the copies): every pending
// Host reservation is given back; the owners keep every Device page.
void abort_pressure_owner_work(SequenceStorage& storage, std::span<PressureOwnerWork> owners) noexcept;

}  // namespace drelix::models::qwen3_5
