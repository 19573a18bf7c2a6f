/*
 * Keeps the queues and per-target flags of one search in vectors whose capacity survives from
 * search to search. reset must run before a search marks or tests targets, since it sizes the flag
 * bytes. Both queues are binary heaps kept by the standard heap algorithms, so each push and pop
 * has to use the same comparator. Reading or popping an empty queue throws instead of returning a
 * default entry.
 */
#include "runtime/planning/pressure/search_ledger.h"

#include <algorithm>
#include <stdexcept>

namespace drelix::runtime {
namespace {

// Heap comparators: "a orders after b", so the least entry is on top.
struct FrontierAfter {
  bool operator()(const PressureFrontierEntry& a, const PressureFrontierEntry& b) const noexcept {
    return compare_frontier_entries(a, b) > 0;
  }
};
struct ExpansionAfter {
  bool operator()(const ExpansionEntry& a, const ExpansionEntry& b) const noexcept {
    return compare_expansion_entries(a, b) > 0;
  }
};

}  // namespace

PressureSearchLedger::PressureSearchLedger() {
  expansion_.reserve(kSearchTargets);
  frontier_.reserve(kSearchTargets);
  identity_.reserve(16);
  // Only capacity is set here. flags_ stays empty, so test_target_bit and mark_target throw for
  // any ordinal until reset has run.
  flags_.reserve(16 + kSearchTargets + 1);
  scratch_.rows.reserve(32);
  scratch_.policies.reserve(32);
  scratch_.checkpoints.reserve(64);
}

void PressureSearchLedger::reset(std::uint32_t candidates) {
  // With 3 candidates this is 4100, so ordinals 0 to 4099 are valid. The 64-bit sum keeps a large
  // candidate count from wrapping.
  const std::uint64_t capacity = static_cast<std::uint64_t>(candidates) + kSearchTargets + 1;
  expansion_.clear();
  frontier_.clear();
  identity_.clear();
  expansion_.reserve(capacity);
  frontier_.reserve(capacity);
  // assign also overwrites the bytes left from the previous search, which a resize would keep.
  flags_.assign(capacity, 0);
}

bool PressureSearchLedger::test_target_bit(std::uint32_t ordinal, std::uint8_t mask) const {
  if (ordinal >= flags_.size())
    throw std::logic_error("Program target ordinal exceeds the bounded search ledger");
  // A mask with several bits tests whether at least one of them is set.
  return (flags_[ordinal] & mask) != 0;
}

void PressureSearchLedger::mark_target(std::uint32_t ordinal, std::uint8_t mask) {
  if (ordinal >= flags_.size())
    throw std::logic_error("Program target ordinal exceeds the bounded search ledger");
  // Bits accumulate; nothing but reset clears them.
  flags_[ordinal] |= mask;
}

void PressureSearchLedger::push_frontier(const PressureFrontierEntry& entry) {
  frontier_.push_back(entry);
  std::push_heap(frontier_.begin(), frontier_.end(), FrontierAfter{});
}

PressureFrontierEntry PressureSearchLedger::pop_frontier() {
  if (frontier_.empty()) throw std::logic_error("pressure assessment queue is empty");
  // pop_heap moves the least entry to the back and restores the heap over the rest, so the copy
  // must be taken before pop_back.
  std::pop_heap(frontier_.begin(), frontier_.end(), FrontierAfter{});
  PressureFrontierEntry out = frontier_.back();
  frontier_.pop_back();
  return out;
}

// The reference is into the heap's storage and stops being valid, or shows another entry, after a
// push, pop or reset.
const PressureFrontierEntry& PressureSearchLedger::top_frontier() const {
  if (frontier_.empty()) throw std::logic_error("pressure assessment queue is empty");
  return frontier_.front();
}

void PressureSearchLedger::push_expansion(const ExpansionEntry& entry) {
  expansion_.push_back(entry);
  std::push_heap(expansion_.begin(), expansion_.end(), ExpansionAfter{});
}

const ExpansionEntry& PressureSearchLedger::top_expansion() const {
  if (expansion_.empty()) throw std::logic_error("pressure expansion queue is empty");
  return expansion_.front();
}

ExpansionEntry PressureSearchLedger::pop_expansion() {
  if (expansion_.empty()) throw std::logic_error("pressure expansion queue is empty");
  std::pop_heap(expansion_.begin(), expansion_.end(), ExpansionAfter{});
  ExpansionEntry out = expansion_.back();
  expansion_.pop_back();
  return out;
}

}  // namespace drelix::runtime
