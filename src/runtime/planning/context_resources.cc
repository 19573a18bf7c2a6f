#include "runtime/planning/context_resources.h"

#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

template <class T>
bool sum_overflows(T a, T b) {
  return a > std::numeric_limits<T>::max() - b;
}

}  // namespace

ContextResources add_context_resources(const ContextResources& a, const ContextResources& b) {
  if (sum_overflows(a.host_kv_bytes, b.host_kv_bytes))
    throw std::overflow_error("Qwen3.5 Host KV resource sum overflow");
  if (sum_overflows(a.active_lanes, b.active_lanes))
    throw std::overflow_error("Qwen3.5 active-lane resource sum overflow");
  if (sum_overflows(a.state_images, b.state_images))
    throw std::overflow_error("Qwen3.5 StateImage resource sum overflow");
  if (sum_overflows(a.main_kv_pages, b.main_kv_pages))
    throw std::overflow_error("Qwen3.5 Main KV resource sum overflow");
  if (sum_overflows(a.backend_kv_pages, b.backend_kv_pages))
    throw std::overflow_error("Qwen3.5 Backend KV resource sum overflow");
  if (sum_overflows(a.host_state_images, b.host_state_images))
    throw std::overflow_error("Qwen3.5 Host StateImage resource sum overflow");
  return ContextResources{a.active_lanes + b.active_lanes,           a.state_images + b.state_images,
                          a.main_kv_pages + b.main_kv_pages,         a.backend_kv_pages + b.backend_kv_pages,
                          a.host_state_images + b.host_state_images, a.host_kv_bytes + b.host_kv_bytes};
}

ContextResources subtract_context_resources(const ContextResources& a, const ContextResources& b) {
  if (b.active_lanes > a.active_lanes || b.state_images > a.state_images ||
      b.main_kv_pages > a.main_kv_pages || b.backend_kv_pages > a.backend_kv_pages ||
      b.host_state_images > a.host_state_images || b.host_kv_bytes > a.host_kv_bytes) {
    throw std::logic_error("Qwen3.5 resource subtraction underflow");
  }
  return ContextResources{a.active_lanes - b.active_lanes,           a.state_images - b.state_images,
                          a.main_kv_pages - b.main_kv_pages,         a.backend_kv_pages - b.backend_kv_pages,
                          a.host_state_images - b.host_state_images, a.host_kv_bytes - b.host_kv_bytes};
}

ContextResources resource_shortfall(const ContextResources& a, const ContextResources& b) noexcept {
  auto minus = [](auto x, auto y) { return x > y ? x - y : decltype(x){0}; };
  return ContextResources{
      minus(a.active_lanes, b.active_lanes),           minus(a.state_images, b.state_images),
      minus(a.main_kv_pages, b.main_kv_pages),         minus(a.backend_kv_pages, b.backend_kv_pages),
      minus(a.host_state_images, b.host_state_images), minus(a.host_kv_bytes, b.host_kv_bytes)};
}

std::uint32_t context_resource_class_index(std::uint8_t resource_class) {
  if (resource_class > 2) throw std::logic_error("unknown context resource class");
  return resource_class;
}

PrefillWork checkpoint_rebuild_work(const PrefillWork& work, std::uint32_t frontier) {
  if (work.tokens != frontier) throw std::logic_error("checkpoint rebuild work does not match its frontier");
  return work;
}

std::int64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  return ns > 0 ? ns : 0;
}

void throw_long_anchor_capacity() { throw std::logic_error("long-anchor set exceeds configured capacity"); }
void throw_long_anchor_ordinal() {
  throw std::logic_error("long-anchor ordinal is outside configured slots");
}
void throw_long_anchor_duplicate() { throw std::logic_error("long-anchor ordinals are not unique"); }

}  // namespace drelix::models::qwen3_5
