#pragma once

// The BPE merge rules as a flat open-addressing hash table keyed by the pair of
// symbol ids. Built once at load, then read-only; a lookup allocates nothing.

#include <cstdint>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer_types.h"

namespace drelix::models::qwen3_5::frontend {

struct MergeSlot {
  std::uint64_t pair = 0;  // (left id << 32) | right id
  std::int32_t rank = 0;   // position of the rule; lower merges first
  TokenId merged_id = -1;  // -1 marks an empty slot
};
static_assert(sizeof(MergeSlot) == 16);

class MergeTable {
 public:
  // An empty table of the smallest power-of-two length that is at least
  // 2 * rule_count (one slot for no rules).
  explicit MergeTable(std::uint64_t rule_count = 0);

  // Inserts a rule; throws std::invalid_argument "duplicate merge pair in
  // model.merges" when the pair is already present. Requires fewer rules than
  // the count given at construction.
  void insert(TokenId left, TokenId right, std::int32_t rank, TokenId merged_id);

  // The slot holding the pair, or nullptr. Never allocates.
  const MergeSlot* find(TokenId left, TokenId right) const noexcept {
    const std::uint64_t pair = make_pair(left, right);
    std::uint64_t index = mix(pair) & mask_;
    for (;;) {
      const MergeSlot& slot = slots_[index];
      if (slot.merged_id < 0) return nullptr;
      if (slot.pair == pair) return &slot;
      index = (index + 1) & mask_;
    }
  }

  std::uint64_t slot_count() const noexcept { return slots_.size(); }

 private:
  static std::uint64_t make_pair(TokenId left, TokenId right) noexcept {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
           static_cast<std::uint32_t>(right);
  }
  // SplitMix64 finaliser.
  static std::uint64_t mix(std::uint64_t z) noexcept {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  std::vector<MergeSlot> slots_;
  std::uint64_t mask_ = 0;
};

}  // namespace drelix::models::qwen3_5::frontend
