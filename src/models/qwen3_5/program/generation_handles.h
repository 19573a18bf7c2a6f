// The generation-stamped slot scheme shared by the Program's stores (logical
// KV pages, KV address spaces, Host KV extents, StateImages): a handle names
// its owning store, a u32 slot and the u32 generation the slot had when the
// handle was made. Generations start at 1, advance when a slot is freed and
// skip 0 when they wrap, so a handle made before a free never matches again.
// Free slots sit on a stack that hands out slot 0 first and reuses the most
// recently freed slot first. Plain values; no locks.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

namespace drelix::models::qwen3_5 {

template <class Owner>
struct GenerationHandle {
  const Owner* owner = nullptr;  // null in an empty handle
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;

  bool empty() const { return owner == nullptr; }
  bool operator==(const GenerationHandle&) const = default;
};

// The generation after g: 0xFFFFFFFF is followed by 1, never by 0.
constexpr std::uint32_t next_generation(std::uint32_t g) { return g == 0xFFFFFFFFu ? 1u : g + 1u; }

// The 64-bit identity counters (content versions, StateImage identities,
// binding ids) advance the same way: 2^64 - 1 is followed by 1.
constexpr std::uint64_t next_counter(std::uint64_t v) { return v == ~std::uint64_t{0} ? 1u : v + 1u; }

// Stack of free slot indices, filled so that slot 0 is on top. The storage is
// sized once; push and pop never allocate.
class FreeSlotStack {
 public:
  explicit FreeSlotStack(std::uint32_t capacity) : entries_(capacity), count_(capacity) {
    for (std::uint32_t i = 0; i < capacity; ++i) entries_[i] = capacity - 1 - i;
  }

  std::uint32_t count() const { return count_; }
  std::uint32_t capacity() const { return static_cast<std::uint32_t>(entries_.size()); }
  // Entry `depth` below the top (0 is the top); requires depth < count().
  std::uint32_t peek(std::uint32_t depth = 0) const { return entries_[count_ - 1 - depth]; }
  // Requires count() > 0.
  std::uint32_t pop() { return entries_[--count_]; }
  // Drops the n top entries; requires n <= count().
  void drop(std::uint32_t n) { count_ -= n; }
  // Requires count() < capacity(); a push beyond it is a broken invariant.
  void push(std::uint32_t slot) {
    if (count_ >= entries_.size()) std::terminate();
    entries_[count_++] = slot;
  }

 private:
  std::vector<std::uint32_t> entries_;
  std::uint32_t count_ = 0;
};

}  // namespace drelix::models::qwen3_5
