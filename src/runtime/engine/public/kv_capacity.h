// KV capacity records: the engine option that asks for an explicit or an
// automatic KV capacity, the planner's capacity curve, and the resolved
// capacity the engine keeps for its statistics and start-up reports (the
// resolution: runtime/engine/kv_capacity.h).
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace drelix {

enum class KvCapacityMode : std::uint8_t {
  Explicit = 0,
  Automatic = 1,
};

struct KvCapacityPolicy {
  KvCapacityMode mode = KvCapacityMode::Explicit;
  std::uint32_t tokens = 2048;       // explicit capacity in tokens
  std::uint64_t headroom_bytes = 0;  // automatic: device bytes to leave free
};

// Device memory the runtime needs as an affine function of the page groups.
struct SequenceCapacityCurve {
  std::uint32_t page_tokens = 0;
  std::uint32_t min_pages = 0;
  std::uint32_t max_pages = 0;
  std::uint64_t bytes_at_min = 0;
  std::uint64_t bytes_per_page = 0;

  // std::invalid_argument unless the curve is usable.
  void validate() const {
    if (page_tokens == 0 || min_pages == 0 || min_pages > max_pages || bytes_at_min == 0) {
      throw std::invalid_argument("sequence capacity curve is invalid");
    }
    if (min_pages < max_pages && bytes_per_page == 0) {
      throw std::invalid_argument("expandable sequence capacity curve has zero byte stride");
    }
  }
  // Device bytes the runtime needs at `pages` page groups: std::invalid_argument
  // outside [min_pages, max_pages], std::overflow_error beyond 64 bits.
  std::uint64_t bytes_for_pages(std::uint32_t pages) const {
    constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
    validate();
    if (pages < min_pages || pages > max_pages) {
      throw std::invalid_argument("Main KV page count is outside the target capacity curve");
    }
    const std::uint64_t extra_pages = pages - min_pages;
    if (extra_pages != 0 && bytes_per_page > kU64Max / extra_pages) {
      throw std::overflow_error("sequence capacity increment overflows size_t");
    }
    const std::uint64_t increment = bytes_per_page * extra_pages;
    if (bytes_at_min > kU64Max - increment) {
      throw std::overflow_error("sequence capacity reservation overflows size_t");
    }
    return bytes_at_min + increment;
  }
};

struct ResolvedKvCapacity {
  std::uint8_t kv_capacity_mode = 0;
  std::uint32_t kv_capacity_page_groups = 0;
  std::uint32_t kv_capacity_max_page_groups = 0;
  std::uint32_t kv_capacity_tokens = 0;
  std::uint64_t minimum_runtime_reservation_bytes = 0;
  std::uint64_t kv_capacity_increment_bytes = 0;
  std::uint64_t runtime_reservation_bytes = 0;
  std::uint64_t available_after_weights_bytes = 0;
  std::uint64_t available_after_startup_bytes = 0;
  std::uint64_t kv_capacity_headroom_bytes = 0;
  std::uint64_t planned_slack_bytes = 0;
};

}  // namespace drelix
