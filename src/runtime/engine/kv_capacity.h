// KV capacity records: the engine option that asks for an explicit or an
// automatic KV capacity, the planner's capacity curve, and the resolved
// capacity the engine keeps for its statistics and start-up reports.
#pragma once

#include <cstdint>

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
  void validate() const;
  // Device bytes the runtime needs at `pages` page groups: std::invalid_argument
  // outside [min_pages, max_pages], std::overflow_error beyond 64 bits.
  std::uint64_t bytes_for_pages(std::uint32_t pages) const;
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

// The page groups the policy asks for within the curve and the free device
// memory `free_bytes` after the weights; automatic mode takes as many page
// groups as leave the headroom free, capped at the curve's maximum. Every
// refusal is an exception (std::invalid_argument, std::overflow_error).
// Pure, called once at start-up.
ResolvedKvCapacity resolve_kv_capacity(const KvCapacityPolicy& policy, const SequenceCapacityCurve& curve,
                                       std::uint64_t free_bytes);

}  // namespace drelix
