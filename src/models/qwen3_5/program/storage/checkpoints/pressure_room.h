// The Host room a transaction's moves take, and what gives it. Both
// transactions release their victims that go whole and apply the
// checkpoint drops of the others before any move is issued, and pressure
// planning fits the moves to the Host as those leave it. Free functions
// over the storage; scheduler thread only, no locks.
#pragma once

#include <span>
#include <vector>

#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"

namespace drelix::models::qwen3_5 {

// The Host copies of the pages that lose every reference with the victims
// released whole and the suffixes the other private victims' checkpoint
// drops give up, with the references that go (each once, Main then
// Backend).
std::vector<HostKvPageRef> pressure_victims_host_release(
    const SequenceStorage& storage, std::span<const PressureVictim> victims,
    std::span<const SharedPressureVictim> shared_victims);

// Whether the victims' KV moves can be placed in the Host KV arena as the
// transaction issues them (the shared victims' first, each owner's Main
// then Backend pages), once the Host copies their actions give back and
// those pressure_victims_host_release lists are released: the exact
// placement, not a byte count. True when nothing moves; false when an
// action no longer applies or moves have no Host KV store.
bool pressure_victim_moves_place(const SequenceStorage& storage, std::span<const PressureVictim> victims,
                                 std::span<const SharedPressureVictim> shared_victims,
                                 const KvSourcePages& source = {});

// Whether the victims' KV actions can be carried out together: no page
// one victim's move or Host copy release takes is mapped by another victim.
// (A page several owners map moves, or gives up its Host copy, for all of
// them at once: only while the others stay as they are.) Victims that are
// stale or act on nothing are left to the other checks.
bool pressure_victim_pages_apart(const SequenceStorage& storage, std::span<const PressureVictim> victims,
                                 std::span<const SharedPressureVictim> shared_victims,
                                 const KvSourcePages& source = {});

// Whether `requirement` (a capture's) fits once the victims gave way:
// every victim can act now, no two act on one page, the requirement and
// the victims' own needs fit the capacity once what they release (what
// only they share, too) is back, and their moves can be placed in the
// Host KV arena.
bool fits_after_pressure_victims(const SequenceStorage& storage, const ContextResources& requirement,
                                 std::span<const PressureVictim> victims,
                                 std::span<const SharedPressureVictim> shared_victims);

// What a transaction names its victims' changes by.
struct PressureVictimMessages {
  const char* shared_changed;         // a shared victim stale or read
  const char* shared_not_releasable;  // one that goes whole cannot
  const char* private_changed;        // a retained continuation that goes whole is stale
  const char* private_not_releasable;
  const char* shared_release_changed;  // a whole release freed other than it held
};

// Checks every shared victim not yet committed, as it stands (std::logic_error
// messages.shared_changed, messages.shared_not_releasable).
void check_shared_pressure_victims(const SequenceStorage& storage, std::span<const SharedPressureWork> shared,
                                   const PressureVictimMessages& messages);

// The first step of a transaction's victims, before any victim changes:
// checks every shared victim and every retained continuation that goes
// whole, then plans every move's KV actions (`source`: the pages the
// transaction reuses). std::logic_error with `messages`, and those of
// plan_shared_pressure_kv and plan_pressure_owner_kv.
void check_and_plan_pressure_victims(const SequenceStorage& storage, std::span<SharedPressureWork> shared,
                                     std::span<PressureOwnerWork> owners, const KvSourcePages& source,
                                     const PressureVictimMessages& messages);

// Then, before any move is issued, shared victims first: those that go
// whole go, the Host copies the others release go (a move's planned Host
// releases among them; their Device copies stay) and the checkpoint drops
// are applied, so that any move may take their room. std::logic_error
// messages.shared_release_changed, and those of
// release_shared_pressure_host_copies and release_pressure_owner_host_copies.
void release_pressure_victims_ahead_of_moves(SequenceStorage& storage, std::span<SharedPressureWork> shared,
                                             std::span<PressureOwnerWork> owners,
                                             const PressureVictimMessages& messages);

// Applies the checkpoint drops of every owner that stays and has not yet
// applied them, marking them applied (an abort then reports the owner
// changed), and gives the Host KV arena back what lost every reference.
// Returns whether any owner dropped. Call after the Host copies that go were
// given back (which checked the drops). A broken invariant ends the process.
bool apply_pressure_checkpoint_drops(SequenceStorage& storage, std::span<PressureOwnerWork> owners) noexcept;

}  // namespace drelix::models::qwen3_5
