// The checkpoint vocabulary shared by the Program and the context planners:
// checkpoint keys, the rebuild work of a checkpoint, the long-anchor set
// check, the pressure State action predicates, the 64-way rounding of token
// counts and the elapsed-time helper.
//
// Plain values and free functions; no allocation, no locks. Used on the
// scheduler thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// Pressure State action codes (0 none; 1-3 private endpoint image, 4-6
// private rewrite image, 7-9 shared image; within a triple: drop the Device
// copy, move to Host, release the Host duplicate).
constexpr bool state_action_moves_to_host(std::uint8_t action) {
  return action == 2 || action == 5 || action == 8;
}
constexpr bool state_action_drops_state(std::uint8_t action) {
  return action == 3 || action == 6 || action == 9;
}

// Checkpoint kinds: 0 endpoint, 1 and 2 rewrite, 3 shared prefix, 4 long
// anchor. Keys compare kind, then frontier, then ordinal.
struct CheckpointKey {
  std::uint8_t kind = 0;
  std::uint32_t frontier = 0;
  std::uint32_t ordinal = 0;  // long-anchor slot, 0 for other kinds

  bool operator==(const CheckpointKey&) const = default;
  auto operator<=>(const CheckpointKey&) const = default;
};

// A checkpoint a private continuation gives up under pressure, named as a
// checkpoint key (kind 3, a shared prefix, is never dropped from one).
using PressureCheckpointDrop = CheckpointKey;

// A copy of `work`; std::logic_error "checkpoint rebuild work does not match
// its frontier" unless its tokens equal the frontier.
PrefillWork checkpoint_rebuild_work(const PrefillWork& work, std::uint32_t frontier);

// ceil(n / 64): 64-bit words of an n-bit set, and 64-token KV pages of n
// tokens.
constexpr std::uint32_t bitset_words(std::uint32_t n) { return n == 0 ? 0 : ((n - 1) >> 6) + 1; }

// Nanoseconds since `start` on the steady clock; 0 when not positive.
std::int64_t elapsed_since(std::chrono::steady_clock::time_point start);

// A view of a continuation's long-anchor records; each record type has a
// u32 `ordinal` (1-based slot number).
template <class Anchor>
struct LongAnchorSet {
  const Anchor* anchors = nullptr;
  std::uint64_t count = 0;

  // std::logic_error "long-anchor set exceeds configured capacity", then per
  // record "long-anchor ordinal is outside configured slots" (0 or above the
  // capacity) and "long-anchor ordinals are not unique".
  void validate(std::uint64_t capacity) const;
};

void throw_long_anchor_capacity();
void throw_long_anchor_ordinal();
void throw_long_anchor_duplicate();

template <class Anchor>
void LongAnchorSet<Anchor>::validate(std::uint64_t capacity) const {
  if (count > capacity) throw_long_anchor_capacity();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t ordinal = anchors[i].ordinal;
    if (ordinal == 0 || ordinal > capacity) throw_long_anchor_ordinal();
    for (std::uint64_t j = 0; j < i; ++j) {
      if (anchors[j].ordinal == anchors[i].ordinal) throw_long_anchor_duplicate();
    }
  }
}

}  // namespace drelix::models::qwen3_5
