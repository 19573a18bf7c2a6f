#include "runtime/planning/context_resources.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

template <class T>
T checked_sum(T a, T b, const char* message) {
  if (a > std::numeric_limits<T>::max() - b) throw std::overflow_error(message);
  return a + b;
}

}  // namespace

ContextResources add_context_resources(const ContextResources& a, const ContextResources& b) {
  ContextResources r;
  r.host_kv_bytes = checked_sum(a.host_kv_bytes, b.host_kv_bytes, "Qwen3.5 Host KV resource sum overflow");
  r.lanes = checked_sum(a.lanes, b.lanes, "Qwen3.5 active-lane resource sum overflow");
  r.state_images = checked_sum(a.state_images, b.state_images, "Qwen3.5 StateImage resource sum overflow");
  r.main_kv_pages = checked_sum(a.main_kv_pages, b.main_kv_pages, "Qwen3.5 Main KV resource sum overflow");
  r.backend_kv_pages =
      checked_sum(a.backend_kv_pages, b.backend_kv_pages, "Qwen3.5 Backend KV resource sum overflow");
  r.host_state_images =
      checked_sum(a.host_state_images, b.host_state_images, "Qwen3.5 Host StateImage resource sum overflow");
  return r;
}

ContextResources subtract_context_resources(const ContextResources& a, const ContextResources& b) {
  if (b.lanes > a.lanes || b.state_images > a.state_images || b.main_kv_pages > a.main_kv_pages ||
      b.backend_kv_pages > a.backend_kv_pages || b.host_state_images > a.host_state_images ||
      b.host_kv_bytes > a.host_kv_bytes) {
    throw std::logic_error("Qwen3.5 resource subtraction underflow");
  }
  return {a.lanes - b.lanes,
          a.state_images - b.state_images,
          a.main_kv_pages - b.main_kv_pages,
          a.backend_kv_pages - b.backend_kv_pages,
          a.host_state_images - b.host_state_images,
          a.host_kv_bytes - b.host_kv_bytes};
}

std::uint32_t context_resource_class_index(std::uint8_t resource_class) {
  if (resource_class > 2) throw std::invalid_argument("unknown context resource class");
  return resource_class;
}

ContextResources saturating_sum(const ContextResources& a, const ContextResources& b) noexcept {
  return {runtime::saturating_add_u32(a.lanes, b.lanes),
          runtime::saturating_add_u32(a.state_images, b.state_images),
          runtime::saturating_add_u32(a.main_kv_pages, b.main_kv_pages),
          runtime::saturating_add_u32(a.backend_kv_pages, b.backend_kv_pages),
          runtime::saturating_add_u32(a.host_state_images, b.host_state_images),
          runtime::saturating_add(a.host_kv_bytes, b.host_kv_bytes)};
}

ContextResources shortfall_after(const ContextResources& need, const ContextResources& wanted,
                                 const ContextResources& have, const ContextResources& freed) noexcept {
  const auto counts = [](const ContextResources& r) {
    return std::array<std::uint64_t, 6>{r.lanes,          r.state_images,      r.main_kv_pages,
                                        r.backend_kv_pages, r.host_state_images, r.host_kv_bytes};
  };
  const auto n = counts(need), w = counts(wanted), h = counts(have), f = counts(freed);
  std::array<std::uint64_t, 6> left{};
  for (std::size_t k = 0; k < 6; ++k) {
    const std::uint64_t needed = runtime::saturating_add(n[k], w[k]);
    const std::uint64_t there = runtime::saturating_add(h[k], f[k]);
    left[k] = needed > there ? needed - there : 0;
  }
  const auto u32 = [&](std::size_t k) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(left[k], std::numeric_limits<std::uint32_t>::max()));
  };
  return {u32(0), u32(1), u32(2), u32(3), u32(4), left[5]};
}

}  // namespace drelix::models::qwen3_5
