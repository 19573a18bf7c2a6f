// Pressure StateImage actions: what a context transaction does to the state
// images of a retained private continuation when an admission needs their
// StateImage slots or Host state slots. Each action names one image (the
// continuation's endpoint image, kinds 1-3, or its rewrite-checkpoint image,
// kinds 4-6) and one operation:
//   1/4 give up the Device copy (a Host copy already holds the state),
//   2/5 move the image to the Host state pool (copy, then give up the Device
//       copy),
//   3/6 release the Host copy (the Device copy stays).
// As with the KV actions, a transaction releases Host copies first, then
// issues every copy, and settles only after every copy completed; an abort
// before the settle gives every pending Host slot back and leaves every
// image with its Device copy, so nothing is lost. The continuation stays
// resumable: a resume brings a Host-only image back into a Device slot.
//
// Free functions over the stores. Scheduler thread only, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/runtime_handles.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "runtime/planning/context_resources.h"

namespace drelix::models::qwen3_5 {

// One action's record in a transaction.
struct PressureStateTransfer {
  std::uint8_t kind = 0;
  StateImageHandle image;
  std::optional<StateImageBinding> binding;  // kinds 2/5 while the copy is open
  bool host_released = false;                // kinds 3/6 once released
};

// What a list of actions gives back and needs.
struct PressureStateEffect {
  ContextResources released;  // StateImages (1/4, 2/5), Host StateImages (3/6)
  ContextResources required;  // Host StateImages (2/5)
};

// Checks `kinds` against the continuation as it stands: each kind 1-6 at
// most once per image, naming a live checkpoint image that nothing reads,
// binds or copies, with the replicas its operation needs (1/4: both, and
// every checkpoint reference the continuation's own; 2/5: Device only, the
// references the continuation's own and a Host state pool; 3/6: both).
// Empty when an action does not apply; never throws.
std::optional<PressureStateEffect> check_pressure_state_actions(const SequenceStorage& storage,
                                                                const PrivateContinuation& c,
                                                                std::span<const std::uint8_t> kinds);

// One record per action, in order, with its image resolved.
// std::logic_error "pressure StateImage action is invalid" and the errors
// of pressure_state_action_target.
std::vector<PressureStateTransfer> build_pressure_state_transfers(const PrivateContinuation& c,
                                                                  std::span<const std::uint8_t> kinds);

// Kinds 3/6: releases the Host copies at once (their Device copies stay).
// std::logic_error "pressure Host State duplicate is no longer releasable".
void release_pressure_state_duplicates(StateImageStore& images, std::span<PressureStateTransfer> records);
// Whether any of `records` released its image's Host copy.
bool released_state_duplicates(std::span<const PressureStateTransfer> records) noexcept;

// Kinds 2/5: opens each Device-to-Host copy on `stream` (the caller orders it
// after the images' last writes). std::logic_error "pressure State transfer
// was prepared more than once", "pressure State transfer has no source";
// std::bad_alloc when the Host state pool has no free slot. Records opened
// before a failure stay open for the abort.
void issue_pressure_state_moves(StateImageStore& images, HostStatePool* pool, const StateImageSlots& slots,
                                std::span<PressureStateTransfer> records, cudaStream_t stream);

// After every copy completed: a move publishes its Host copy and gives its
// Device slot back; kinds 1/4 give their Device slot back. Returns the
// images that went to Host. A broken invariant ends the process.
std::uint32_t settle_pressure_state_actions(StateImageStore& images,
                                            std::span<PressureStateTransfer> records) noexcept;

// The lesser pressure actions on a retained continuation that keep its KV
// as it is, for pressure planning.
struct ContinuationPressureOptions {
  // Giving up the Device slots of its endpoint and rewrite images: the
  // Device copy of an owned image with a Host copy beside it (kinds 1 and
  // 4), the move of a Device-only one to the Host state pool (2 and 5).
  // What that gives back and needs, and the bytes resuming from one of them
  // copies back (each move also copies them now).
  std::vector<std::uint8_t> state_moves;
  PressureStateEffect state_effect;
  std::uint64_t state_restore_bytes = 0;
  // Releasing the Host copies of its endpoint and rewrite images that keep
  // a Device copy (kinds 3 and 6), for a shortfall of Host state slots:
  // what that gives back.
  std::vector<std::uint8_t> state_releases;
  PressureStateEffect state_release_effect;
  // Dropping one of its checkpoints (endpoint, rewrite checkpoint or a long
  // anchor; the others stay): what each frees. A drop may go with moves of
  // what the continuation keeps: its KV pages (Main and Backend) below the
  // ones the drop releases (`kept_move`, sized as kv_host_moves.h sizes a whole move), and
  // its state images whose checkpoint the drop leaves in place
  // (`state_moves`, a subset of the list above, with their effect), or the
  // Host copies of those images released (`state_releases`, likewise).
  // A drop may also extend the drops of an option already taken: `keys`
  // lists every checkpoint it drops, `key` (the one it adds) last; what it
  // frees, keeps and moves is that of all of them together.
  struct Drop {
    CheckpointKey key;
    ContextResources freed;
    KvHostMoveSize kept_move;
    std::vector<std::uint8_t> state_moves;
    PressureStateEffect state_effect;
    std::vector<CheckpointKey> keys;
    std::vector<std::uint8_t> state_releases;
    PressureStateEffect state_release_effect;
  };
  std::vector<Drop> drops;
};
ContinuationPressureOptions continuation_pressure_options(const SequenceStorage& storage,
                                                          const PrivateContinuation& c);

// The drop of `taken` and `key` together (`key` not among `taken`), with
// the moves of what they keep, as continuation_pressure_options lists a
// single drop. Empty when the drops cannot be projected (a key is unknown or
// repeated, or no checkpoint would remain). Changes nothing.
std::optional<ContinuationPressureOptions::Drop> continuation_drop_option(const SequenceStorage& storage,
                                                                          const PrivateContinuation& c,
                                                                          std::span<const CheckpointKey> taken,
                                                                          const CheckpointKey& key);

// Whether a StateImage action may go with a checkpoint drop: the drop of
// the endpoint (kind 0) leaves no endpoint image to act on (actions 1-3),
// the drop of the rewrite checkpoint (kinds 1, 2) no rewrite image (4-6).
inline bool state_action_survives_drop(std::uint8_t action, const CheckpointKey& drop) noexcept {
  if (drop.kind == 0) return action > 3;
  if (drop.kind == 1 || drop.kind == 2) return action < 4;
  return true;
}

// The images a list of private actions copies to the Host now (kinds 2/5).
std::uint32_t pressure_state_copies(std::span<const std::uint8_t> kinds) noexcept;

// Whether a list of private actions leaves the endpoint image (`rewrite`
// false) or the rewrite image on the Host alone (kinds 1/2 or 4/5), so a
// resume from it copies it back.
bool pressure_state_leaves_host_only(std::span<const std::uint8_t> kinds, bool rewrite) noexcept;

// Gives back every open copy's pending Host slot; the caller has waited for
// the copies. Never throws.
void abort_pressure_state_transfers(StateImageStore& images, std::span<PressureStateTransfer> records) noexcept;

}  // namespace drelix::models::qwen3_5
