// The engine's two statistics records: EngineStatistics, a memory and
// capacity snapshot taken on demand, and EngineRuntimeStatistics, the
// cumulative counters the scheduler publishes after every phase that changes
// them. Plain values; copies are taken under the engine's locks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace drelix {

struct MemoryRegionUsage {
  std::uint64_t capacity_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t peak_used_bytes = 0;
};

struct VisionWorkspaceStatistics {
  std::uint32_t aggregate_prompt_tokens = 0;  // capped at 32768
  std::uint32_t max_item_tokens = 0;
  std::uint64_t general_capacity_bytes = 0;
  std::uint64_t encode_peak_bytes = 0;
  std::uint64_t handoff_offset_bytes = 0;
  std::uint64_t handoff_capacity_bytes = 0;
  std::uint64_t handoff_active_bytes = 0;
  std::uint64_t handoff_peak_bytes = 0;
};

struct EngineStatistics {
  std::int32_t device = 0;
  std::uint32_t max_context = 0;
  std::uint8_t kv_capacity_mode = 0;  // 1 automatic, otherwise explicit
  std::uint32_t kv_capacity = 0;
  std::uint32_t kv_capacity_page_groups = 0;
  std::uint32_t kv_capacity_max_page_groups = 0;
  std::uint8_t kv_cache = 0;  // 0 bf16, 1 int8, 2 fp8, 3 nvfp4, 4 k8v4
  MemoryRegionUsage weights;
  MemoryRegionUsage sequence;
  MemoryRegionUsage workspace;
  std::optional<VisionWorkspaceStatistics> vision_workspace;
  std::uint64_t minimum_runtime_reservation_bytes = 0;
  std::uint64_t kv_capacity_increment_bytes = 0;
  std::uint64_t runtime_reservation_bytes = 0;
  std::uint64_t available_after_weights_bytes = 0;
  std::uint64_t available_after_startup_bytes = 0;
  std::uint64_t kv_capacity_headroom_bytes = 0;
  std::uint64_t planned_slack_bytes = 0;
  std::uint64_t cuda_graph_allowance_bytes = 0;
  // Decode rounds that ran eagerly because a graph update was refused.
  std::uint64_t cuda_graph_update_fallbacks = 0;
  std::uint64_t kv_payload_bytes = 0;
  std::uint32_t host_state_capacity_slots = 0;
  std::uint32_t host_state_occupied_slots = 0;
  std::uint64_t host_kv_capacity_bytes = 0;
  std::uint64_t host_kv_occupied_bytes = 0;
};

// Per-direction transfer counters: index 0 device to host, 1 host to device,
// 2 device to device.
template <typename T>
using TransferTriple = std::array<T, 3>;

struct EngineRuntimeStatistics {
  std::uint64_t engine_boundary_ns = 0;
  std::uint64_t program_submit_ns = 0;
  std::uint64_t program_post_ns = 0;
  std::uint64_t engine_commit_output_ns = 0;
  std::uint64_t engine_maintenance_ns = 0;
  std::uint64_t device_wait_ns = 0;
  std::uint64_t decode_host_ns = 0;
  std::uint64_t decode_device_wait_ns = 0;
  std::uint64_t prefill_host_ns = 0;
  std::uint64_t prefill_device_wait_ns = 0;
  std::uint64_t control_host_ns = 0;
  std::uint64_t control_device_wait_ns = 0;
  std::uint64_t prefill_chunks = 0;
  std::uint64_t control_rounds = 0;
  std::uint64_t admission_policy_ns = 0;
  std::uint64_t context_progress_ns = 0;
  std::uint64_t stats_publication_ns = 0;
  std::uint64_t admission_policy_invocations = 0;
  std::uint64_t context_progress_invocations = 0;
  std::uint64_t stats_publication_invocations = 0;
  std::uint64_t computed_prefill_tokens = 0;
  std::uint64_t committed_decode_tokens = 0;
  std::uint64_t decode_rounds = 0;
  std::uint64_t decode_row_rounds = 0;
  std::uint32_t running = 0;
  std::uint32_t prefilling = 0;
  std::uint32_t decode_ready = 0;
  std::uint32_t waiting = 0;
  std::uint32_t materializing = 0;
  std::uint32_t capture_pending = 0;
  std::uint32_t terminal_pending = 0;
  std::uint64_t captures_completed = 0;
  std::uint64_t captures_aborted = 0;
  // root, private_endpoint, private_turn_closure, private_response_replay,
  // private_long_anchor, shared_stable_prefix
  std::array<std::uint64_t, 6> selections{};
  std::uint64_t reused_prompt_tokens = 0;
  std::uint32_t last_selection_frontier_tokens = 0;
  std::uint64_t state_moves = 0;
  std::uint64_t state_forks = 0;
  std::uint64_t state_restores = 0;
  TransferTriple<std::uint64_t> state_transfer_count{};
  TransferTriple<std::uint64_t> state_transfer_bytes{};
  TransferTriple<double> state_transfer_seconds{};
  TransferTriple<std::uint64_t> main_kv_transfer_pages{};
  TransferTriple<std::uint64_t> main_kv_transfer_bytes{};
  TransferTriple<double> main_kv_transfer_seconds{};
  TransferTriple<std::uint64_t> backend_kv_transfer_pages{};
  TransferTriple<std::uint64_t> backend_kv_transfer_bytes{};
  TransferTriple<double> backend_kv_transfer_seconds{};
  std::uint64_t spill_pages = 0;
  std::uint64_t partial_tail_cow_pages = 0;
  std::uint32_t device_state_slots = 0;
  std::uint32_t host_state_slots = 0;
  std::uint32_t device_main_kv_pages = 0;
  std::uint32_t device_backend_kv_pages = 0;
  std::uint64_t host_kv_bytes = 0;
  std::uint64_t private_owners_degraded = 0;
  std::uint64_t private_owners_evicted = 0;
  std::uint64_t shared_owners_degraded = 0;
  std::uint64_t shared_owners_evicted = 0;
  std::uint64_t checkpoints_dropped = 0;
  std::uint64_t searches = 0;
  std::uint64_t search_budget_exhaustions = 0;
  std::uint64_t maximal_fallback_selections = 0;
  std::uint32_t shared_active_references = 0;
  std::uint64_t historical_fork_hits = 0;
  double actual_transfer_seconds = 0;
  // Admissions that had two or more candidates ready without pressure on
  // cached owners (a choice among them to make).
  std::uint64_t several_ready_admissions = 0;

  friend bool operator==(const EngineRuntimeStatistics&, const EngineRuntimeStatistics&) = default;
};

}  // namespace drelix
