// The work a materialization does on the shared prefixes that give way to it
// under memory pressure. A publication no request reads is released whole,
// or stays published while its KV pages (Main and Backend) move to Host, the Host copies
// of pages it keeps on Device go (alone, or first, to make room for its
// moves), or its checkpoint image moves to the Host
// state pool, gives up its Device copy or its Host copy (StateImage actions
// 7, 8, 9). As for retained continuations, the publications that go whole
// are released and the Host copies that go given back before any copy is
// issued; the publications that stay change only once every copy
// completed, so an abort before that leaves each of them as it was. Free
// functions over the storage; scheduler thread only, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"

namespace drelix::models::qwen3_5 {

struct SharedPressureWork {
  SharedPrefixHandle handle;
  std::uint8_t disposition = 1;  // as SharedPressureVictim's
  std::vector<std::uint8_t> state_actions;
  std::uint32_t kv_pages = UINT32_MAX;  // the most Main KV pages its KV action takes
  std::uint64_t kv_host_bytes = 0;      // with a move: the Host copies released first
  std::uint32_t backend_kv_pages = UINT32_MAX;  // with a move: the most Backend KV pages it moves
  // A move's KV actions, planned before the first victim changes, as
  // PressureOwnerWork's.
  std::optional<OwnerKvActions> planned_moves;
  KvPlaneWork main_kv;
  KvPlaneWork backend_kv;
  std::vector<PressureStateTransfer> state_transfers;
  bool committed = false;
  bool released = false;  // committed by releasing the publication whole
  // The Host copy of its image was released ahead of the moves, so it
  // changed even when the transaction aborts.
  bool host_states_released = false;
};

SharedPressureWork shared_pressure_work(const SharedPressureVictim& victim);

// Checks the StateImage actions of a shared victim against its publication
// as it stands: at most one, of kinds 7-9, naming its live checkpoint image
// that nothing reads, binds or copies; 7 (give up the Device copy) needs
// both replicas and the publication's one checkpoint reference, 8 (move to
// the Host state pool) a Device-only image, that one reference and a Host
// state pool, 9 (release the Host copy) both replicas. Empty when an action
// does not apply; never throws.
std::optional<PressureStateEffect> check_shared_state_actions(const SequenceStorage& storage,
                                                              const SharedPrefix& s,
                                                              std::span<const std::uint8_t> kinds);

// The lesser actions a live publication could take now, for pressure
// planning: the size of its KV move to Host (both planes), and each StateImage
// action that applies (kinds 7-9) with its effect; `state_restore_bytes` is
// what bringing a Host-only image back copies.
struct SharedPressureOptions {
  KvHostMoveSize move;
  struct StateAction {
    std::uint8_t kind = 0;
    PressureStateEffect effect;
  };
  std::vector<StateAction> state_actions;
  std::uint64_t state_restore_bytes = 0;
};
SharedPressureOptions shared_pressure_options(const SequenceStorage& storage, const SharedPrefix& s);

// The KV actions (Main, Backend) a lesser action of disposition 0 (move to
// Host) or 2 (release the Host copies of pages kept on Device) takes on the
// publication now, at most `max_pages` of the highest pages of each plane
// (a release: Main pages' worth of Host bytes), and their size; a move with
// `host_release_bytes` first releases the Host copies worth that much
// (plan_owner_kv_moves). Empty when it takes none.
std::optional<PressureVictimKvActions> shared_victim_kv(const SequenceStorage& storage, const SharedPrefix& s,
                                                        std::uint8_t disposition,
                                                        const KvPlaneBounds& max_pages,
                                                        const KvSourcePages& source = {},
                                                        std::uint64_t host_release_bytes = 0);

// Adds to `effect` what the shared victims give back and need, as they
// stand now; `source`: the materialization's shared source slot. Returns 0
// when every victim can act, 1 when one cannot act now (stale, read by a
// request, not releasable, an action that no longer applies), 2 when the
// list is malformed (a slot out of range or named twice, the source, a
// disposition above 3, a whole release with actions, disposition 3 without
// one).
std::uint8_t project_shared_pressure_victims(const SequenceStorage& storage,
                                             std::span<const SharedPressureVictim> victims,
                                             std::optional<std::uint32_t> source,
                                             PressureVictimEffect& effect, const KvSourcePages& reused = {});

// Whether the shared victim can still act as planned (the checks of the
// projection for this one victim); one already committed has acted.
bool shared_victim_can_act(const SequenceStorage& storage, const SharedPressureWork& owner);

// Before any victim changes: plans the KV actions of every move, as
// plan_pressure_owner_kv does for retained continuations. std::logic_error
// "shared pressure owner changed before its release".
void plan_shared_pressure_kv(const SequenceStorage& storage, std::span<SharedPressureWork> owners,
                             const KvSourcePages& source = {});

// First step, before any move is issued: checks every shared victim again
// and gives back the Host copies (KV pages and images) the lesser ones
// release; their Device copies stay. std::logic_error "shared pressure
// owner changed before its release".
void release_shared_pressure_host_copies(SequenceStorage& storage, std::span<SharedPressureWork> owners);

// Second step: issues the moves' copies (KV pages and images), in order.
// True when a copy was issued (the caller records its completion).
// std::logic_error "shared pressure owner changed before its release";
// std::bad_alloc when the Host arena or state pool cannot hold a move's
// copies (the publication's copies are given back and nothing replaces the
// move).
bool issue_shared_pressure_moves(SequenceStorage& storage, const PressureStreams& streams,
                                 std::span<SharedPressureWork> owners);

// After every copy completed: each publication not yet committed (those
// that go whole went in the first step) gets its actions applied and is
// marked committed.
// Returns the KV pages (Main and Backend) moved to Host. A broken invariant
// ends the process.
MovedKvPages commit_shared_pressure_work(SequenceStorage& storage, std::span<SharedPressureWork> owners) noexcept;

// Before the commit (the caller has waited for the copies): every pending
// Host reservation is given back; the publications keep every Device copy.
void abort_shared_pressure_work(SequenceStorage& storage, std::span<SharedPressureWork> owners) noexcept;

}  // namespace drelix::models::qwen3_5
