// Dropping checkpoints of a retained private continuation, the cheapest way
// to free context memory: the continuation keeps its other checkpoints, its
// KV address spaces are cut back to what those still need, and the StateImage
// of a dropped checkpoint is freed when nothing else holds it.
// project_checkpoint_drop answers at planning time what a drop would free,
// changing nothing; drop_private_checkpoint performs one drop.
//
// Scheduler thread only, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "runtime/planning/checkpoint_keys.h"
#include "runtime/planning/context_resources.h"

namespace drelix::models::qwen3_5 {

struct CheckpointDropProjection {
  std::uint64_t target_id = 0;       // drop_list_fingerprint of `drops`
  std::vector<CheckpointKey> drops;  // sorted
  ContextResources freed;            // lanes 0
  std::uint32_t checkpoint_count = 0;
  // Main KV pages the continuation keeps after the drops (the pages below
  // the first one they release); other actions that go with the drops stay
  // within them.
  std::uint32_t main_pages_kept = 0;
  // The same for the Backend KV (0 without a Backend space).
  std::uint32_t backend_pages_kept = 0;
};

// Bytes one Host KV page of the Main and of the Backend store takes.
struct HostKvPageBytes {
  std::uint64_t main = 0;
  std::uint64_t backend = 0;
};

// What dropping `keys` from `c` would free; empty when the continuation has no
// KV bundle, the list is empty or repeats a key, a key names no checkpoint of
// `c` (or one whose StateImage is stale), no checkpoint would remain, or a KV
// space cannot be cut back to what the remaining ones need. Changes nothing;
// throws only std::overflow_error "checkpoint Host KV release size overflow".
std::optional<CheckpointDropProjection> project_checkpoint_drop(const SequenceStorage& storage,
                                                                const PrivateContinuation& c,
                                                                std::span<const CheckpointKey> keys,
                                                                const HostKvPageBytes& page_bytes);

// Drops one checkpoint of a retained continuation: unlinks it, frees its
// StateImage when nothing else holds it, cuts the KV spaces back to the
// frontiers the remaining checkpoints need (setting their checkpoint
// requirements) and lowers the continuation's frontiers. Everything is checked
// before the first change. std::logic_error "checkpoint drop owner has no KV
// bundle", "checkpoint drop release dependencies changed", "endpoint
// checkpoint changed before drop", "rewrite checkpoint changed before drop",
// "long-anchor checkpoint changed before drop", "shared checkpoint cannot be
// dropped from a private owner", "dropped checkpoint StateImage remained
// pinned"; std::invalid_argument "StateImage handle is stale".
void drop_private_checkpoint(SequenceStorage& storage, PrivateContinuation& c, const CheckpointKey& key);

}  // namespace drelix::models::qwen3_5
