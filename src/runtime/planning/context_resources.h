// ContextResources: the one vector in which the context cache counts what it
// spends (active lanes, Device StateImages, Main and Backend KV pages, Host
// StateImages, Host KV bytes): a capacity, a usage, a requirement, a release
// or a shortfall. Plain values with checked arithmetic; used on the scheduler
// thread, allocation-free.
#pragma once

#include <cstdint>

namespace drelix::models::qwen3_5 {

struct ContextResources {
  std::uint32_t lanes = 0;
  std::uint32_t state_images = 0;
  std::uint32_t main_kv_pages = 0;
  std::uint32_t backend_kv_pages = 0;
  std::uint32_t host_state_images = 0;
  std::uint64_t host_kv_bytes = 0;

  bool operator==(const ContextResources&) const = default;
};

// a + b per field. The fields are tested in the order Host KV bytes, lanes,
// StateImages, Main KV, Backend KV, Host StateImages; the first that would
// overflow throws std::overflow_error naming it ("Qwen3.5 Main KV resource
// sum overflow", ...). Nothing is returned on failure.
ContextResources add_context_resources(const ContextResources& a, const ContextResources& b);

// a - b per field; std::logic_error "Qwen3.5 resource subtraction underflow"
// when any field of b exceeds a's (checked before anything is subtracted).
ContextResources subtract_context_resources(const ContextResources& a, const ContextResources& b);

// Per field a - b where a > b, else 0. Never throws.
constexpr ContextResources resource_shortfall(const ContextResources& a, const ContextResources& b) noexcept {
  auto gap = [](auto x, auto y) { return x > y ? x - y : decltype(x){0}; };
  return {gap(a.lanes, b.lanes),
          gap(a.state_images, b.state_images),
          gap(a.main_kv_pages, b.main_kv_pages),
          gap(a.backend_kv_pages, b.backend_kv_pages),
          gap(a.host_state_images, b.host_state_images),
          gap(a.host_kv_bytes, b.host_kv_bytes)};
}

// a + b per field, each field saturating at its largest value. Never throws.
ContextResources saturating_sum(const ContextResources& a, const ContextResources& b) noexcept;

// What need + wanted still lacks once have + freed is there, per field: the
// sums saturate in 64 bits, and each u32 field of the result is capped at
// its largest value. Never throws.
ContextResources shortfall_after(const ContextResources& need, const ContextResources& wanted,
                                 const ContextResources& have, const ContextResources& freed) noexcept;

// True when every field of a is at most b's.
constexpr bool resources_within(const ContextResources& a, const ContextResources& b) noexcept {
  return resource_shortfall(a, b) == ContextResources{};
}

// The class byte (0 StateImage, 1 Main KV, 2 Backend KV) as an index;
// std::invalid_argument "unknown context resource class" otherwise.
std::uint32_t context_resource_class_index(std::uint8_t resource_class);

}  // namespace drelix::models::qwen3_5
