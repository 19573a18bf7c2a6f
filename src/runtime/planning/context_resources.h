// The resource vector of the context cache and the small value operations on
// it: checked sum and difference, shortfall, the resource-class index, the
// pressure State action codes, checkpoint keys, the long-anchor set check and
// the 64-way rounding of token counts. Every planner and context transaction
// counts what it needs, frees and has available in one ContextResources.
//
// Plain values and free functions; no allocation, no locks. Used on the
// scheduler thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// Fields in class order; the same vector is a capacity, a usage, a
// requirement, a release or a shortfall.
struct ContextResources {
  std::uint32_t active_lanes = 0;
  std::uint32_t state_images = 0;  // Device StateImage slots
  std::uint32_t main_kv_pages = 0;
  std::uint32_t backend_kv_pages = 0;
  std::uint32_t host_state_images = 0;
  std::uint64_t host_kv_bytes = 0;

  bool operator==(const ContextResources&) const = default;
};

// Componentwise sum; the first component (tested in the order Host KV bytes,
// lanes, StateImages, Main KV, Backend KV, Host StateImages) whose sum does
// not fit throws std::overflow_error "Qwen3.5 <class> resource sum overflow".
ContextResources add_context_resources(const ContextResources& a, const ContextResources& b);
// Componentwise difference; any component of b above a's throws
// std::logic_error "Qwen3.5 resource subtraction underflow".
ContextResources subtract_context_resources(const ContextResources& a, const ContextResources& b);
// Componentwise a - b where a > b, else 0. Never throws.
ContextResources resource_shortfall(const ContextResources& a, const ContextResources& b) noexcept;

// 0, 1 or 2 for those class bytes; std::logic_error "unknown context resource
// class" for any other.
std::uint32_t context_resource_class_index(std::uint8_t resource_class);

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
