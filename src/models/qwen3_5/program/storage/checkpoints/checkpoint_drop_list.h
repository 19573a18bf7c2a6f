// The list of checkpoints a pressure action drops from a private owner: kept
// sorted by kind, frontier and ordinal, with a fingerprint that names the
// action whatever order the caller listed the drops in. Plain functions, no
// state; scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/planning/checkpoint_keys.h"

namespace drelix::models::qwen3_5 {

// The keys sorted; empty for an empty list or one that names a key twice.
std::optional<std::vector<CheckpointKey>> sorted_drop_list(std::span<const CheckpointKey> keys);

// Whether `key` is in the sorted list (binary search). Never throws.
bool checkpoint_key_listed(std::span<const CheckpointKey> sorted, const CheckpointKey& key) noexcept;

// FNV-style fold of the sorted keys from the seed "DROPCHKP"; never 0. Kind,
// frontier and ordinal are mixed at shifts 56, 16 and 0, so the bits of a
// frontier and an ordinal overlap: compare drop lists, never fingerprints,
// to tell two actions apart.
std::uint64_t drop_list_fingerprint(std::span<const CheckpointKey> sorted) noexcept;

}  // namespace drelix::models::qwen3_5
