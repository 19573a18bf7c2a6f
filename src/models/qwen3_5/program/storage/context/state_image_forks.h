// StateImage operations that sequence storage rests on: counted checkpoint
// references, fork binding, abort and commit, execution bindings and the
// releasability test of an image once a holder's references are gone. A
// Checkpoint is never executed: a sequence continues from one through a
// fork, an Active image that pins the checkpoint until its first committed
// round.
//
// Free functions over the StateImageStore; every handle is checked first
// (std::invalid_argument "StateImage handle is stale") and every refusal
// happens before any change. Scheduler thread only.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/program/storage/context/sequence_records.h"
#include "models/qwen3_5/state/host_state_pool.h"

namespace drelix::models::qwen3_5 {

// checkpoint_references + 1 of a Checkpoint below 2^32 - 1; else
// std::logic_error "StateImage checkpoint reference is not retainable".
void retain_checkpoint_reference(StateImageStore& store, const StateImageHandle& h);
// checkpoint_references - 1 of a Checkpoint with references; else
// std::logic_error "StateImage checkpoint reference is not releasable".
void release_checkpoint_reference(StateImageStore& store, const StateImageHandle& h);

// Binds a Reserved destination with a Device replica as an Active, bound fork
// of a Checkpoint with a Device replica (one more pin on the source); else
// std::logic_error "StateImage fork binding is invalid".
ExecutionSlots bind_fork(StateImageStore& store, const StateImageHandle& source,
                         const StateImageHandle& destination);
// Undoes a fork before its first round: the source loses its pin and the
// destination is Reserved again (identity 0, Device slot kept); else
// std::logic_error "StateImage fork abort is invalid".
void abort_fork(StateImageStore& store, const StateImageHandle& source, const StateImageHandle& destination);
// After the fork's first committed round: the source loses its pin and the
// destination is no longer bound; else std::logic_error "StateImage fork
// commit is invalid".
void commit_fork(StateImageStore& store, const StateImageHandle& source, const StateImageHandle& destination);
// The test abort_fork makes. Never throws.
bool is_restorable_pair(const StateImageStore& store, const StateImageHandle& first,
                        const StateImageHandle& second) noexcept;
// The Device slots a round reads and writes: in place for an unpinned,
// unbound Active image, or from a pinned Checkpoint into its bound fork; else
// std::logic_error "StateImage execution binding is invalid".
ExecutionSlots bind_execution(const StateImageStore& store, const StateImageHandle& source,
                              const StateImageHandle& destination);
// Whether the image could be freed once the caller's n checkpoint
// references are gone; a Host replica must resolve in the pool
// (std::invalid_argument "HostStatePool handle is stale").
bool is_releasable_with(const StateImageStore& store, const HostStatePool* pool, const StateImageHandle& h,
                        std::uint32_t n);

}  // namespace drelix::models::qwen3_5
