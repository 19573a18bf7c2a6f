/*
 * Puts drop lists into one canonical order, which makes repeated keys neighbours, allows lookup by
 * binary search and frees the fingerprint from the caller's order.
 */
#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop_list.h"

#include <algorithm>

namespace drelix::models::qwen3_5 {

std::optional<std::vector<CheckpointKey>> sorted_drop_list(std::span<const CheckpointKey> keys) {
  if (keys.empty()) return std::nullopt;
  std::vector<CheckpointKey> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  return sorted;
}

bool checkpoint_key_listed(std::span<const CheckpointKey> sorted, const CheckpointKey& key) noexcept {
  return std::binary_search(sorted.begin(), sorted.end(), key);
}

std::uint64_t drop_list_fingerprint(std::span<const CheckpointKey> sorted) noexcept {
  constexpr std::uint64_t kSeed = 0x44524F5043484B50ull;  // "DROPCHKP"
  constexpr std::uint64_t kPrime = 0x100000001B3ull;
  std::uint64_t h = kSeed;
  for (const CheckpointKey& key : sorted) {
    // Multiplication after each key, modulo 2^64, makes the result depend on position, so the
    // input must be sorted.
    h = (h ^ (std::uint64_t{key.kind} << 56) ^ (std::uint64_t{key.frontier} << 16) ^ key.ordinal) * kPrime;
  }
  // Leaves 0 to mean no target, the default of CheckpointDropProjection::target_id.
  return h == 0 ? 1 : h;
}

}  // namespace drelix::models::qwen3_5
