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
