// The Host room a transaction's moves take, and the owners that go whole to
// give it. Whole releases wait for the commit, so that an abort keeps their
// owners; but pressure planning counts the Host room they hold (KV pages
// and state images kept on Host) as free for the moves of the same
// transaction. When the moves need more Host room than is free, the owners
// that go whole go ahead of the moves, as they would have at the commit.
// Free functions over the storage; scheduler thread only, no locks.
#pragma once

#include <span>

#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"

namespace drelix::models::qwen3_5 {

// The Host KV bytes and Host StateImages the moves of the owners not yet
// committed take (the other fields 0). Call after the Host copies that go
// were given back, before any move is issued.
ContextResources pressure_move_host_need(const SequenceStorage& storage,
                                         std::span<const PressureOwnerWork> owners,
                                         std::span<const SharedPressureWork> shared);

// When the moves need more Host room than is free now, releases every
// owner and publication that goes whole and is not yet committed, and
// marks each committed and released; an abort then reports them released.
// Returns whether any went. Call where pressure_move_host_need may be.
// std::logic_error "pressure owner changed before its transfer" for an
// owner that can no longer go.
bool release_whole_victims_for_moves(SequenceStorage& storage, std::span<PressureOwnerWork> owners,
                                     std::span<SharedPressureWork> shared);

}  // namespace drelix::models::qwen3_5
