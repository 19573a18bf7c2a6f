/*
 * Overlays the KV capacity figures resolved at start-up on a memory report and returns the
 * combined record.
 */
#include "runtime/engine/engine_statistics.h"

namespace drelix::runtime {

// The report is taken by value, so a caller can move it in. Fields not assigned here keep the
// report's values, and kv_capacity_tokens from the capacity record is not carried over.
EngineStatistics with_resolved_capacity(EngineStatistics report, const ResolvedKvCapacity& capacity) {
  report.kv_capacity_mode = capacity.kv_capacity_mode;
  report.kv_capacity_page_groups = capacity.kv_capacity_page_groups;
  report.kv_capacity_max_page_groups = capacity.kv_capacity_max_page_groups;
  report.minimum_runtime_reservation_bytes = capacity.minimum_runtime_reservation_bytes;
  report.kv_capacity_increment_bytes = capacity.kv_capacity_increment_bytes;
  report.runtime_reservation_bytes = capacity.runtime_reservation_bytes;
  report.available_after_weights_bytes = capacity.available_after_weights_bytes;
  report.available_after_startup_bytes = capacity.available_after_startup_bytes;
  report.kv_capacity_headroom_bytes = capacity.kv_capacity_headroom_bytes;
  report.planned_slack_bytes = capacity.planned_slack_bytes;
  return report;
}

}  // namespace drelix::runtime
