/*
 * Builds the merge-rule hash table by linear probing in a power-of-two array. With no more inserts
 * than the constructor's rule count, at least half the slots stay empty, so every probe ends.
 */
#include "models/qwen3_5/frontend/tokenizer_merge_table.h"

#include <stdexcept>

namespace drelix::models::qwen3_5::frontend {

MergeTable::MergeTable(std::uint64_t rule_count) {
  // Three rules need 6 slots, so length becomes 8 and mask_ 7.
  std::uint64_t length = 1;
  while (length < 2 * rule_count) length <<= 1;
  slots_.assign(length, MergeSlot{});
  mask_ = length - 1;
}

void MergeTable::insert(TokenId left, TokenId right, std::int32_t rank, TokenId merged_id) {
  const std::uint64_t pair = make_pair(left, right);
  std::uint64_t index = mix(pair) & mask_;
  while (slots_[index].merged_id >= 0) {
    if (slots_[index].pair == pair) {
      throw std::invalid_argument("duplicate merge pair in model.merges");
    }
    index = (index + 1) & mask_;
  }
  slots_[index] = MergeSlot{pair, rank, merged_id};
}

}  // namespace drelix::models::qwen3_5::frontend
