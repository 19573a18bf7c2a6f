// The Program's memory report, its context-cache capacity totals and the
// timing of its transfers per resource class.
#include <algorithm>
#include <cmath>

#include "core/cuda_check.h"
#include "core/device.h"
#include "models/qwen3_5/program/facade/program_impl.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kVisionAggregatePromptTokens = 32768;

}  // namespace

// Takes the largest handoff among lanes that are not free and have staged vision, not the sum,
// because callers add the result to one shared handoff offset. Empty means no such lane, or no
// storage yet, while a lane whose handoff is zero bytes still yields 0.
std::optional<std::uint64_t> ProgramImpl::active_vision_handoff() const noexcept {
  std::optional<std::uint64_t> largest;
  if (!storage_) return largest;
  for (std::uint32_t i = 0; i < storage_->config().lanes; ++i) {
    const RequestLane& lane = storage_->lane(i);
    if (lane.state == LaneState::free || !lane.staged || !lane.staged->vision) continue;
    largest = std::max(largest.value_or(0), lane.staged->vision->handoff_bytes());
  }
  return largest;
}

// The device, KV, model and arena members are read without a test, so they must exist before this
// is called. Storage, rounds and the host pools may be absent, and their figures are then left at
// their defaults or zero.
EngineStatistics ProgramImpl::memory_report() const noexcept {
  EngineStatistics report;
  report.device = device_->device_id();
  report.max_context = inputs_.max_context;
  report.kv_capacity = kv_->main().pool().physical_pages() * kKvPageTokens;
  report.kv_cache = inputs_.kv_dtype;
  const std::uint64_t weights = model_->statistics.device_capacity;
  report.weights = {weights, weights, weights};
  report.sequence = {persistent_arena_->capacity(), persistent_arena_->offset(), persistent_arena_->peak()};
  // Steps carve from the text workspace at the start of the workspace
  // allocation; whichever arena reached further is what was used.
  report.workspace.capacity_bytes = workspace_arena_->capacity();
  report.workspace.used_bytes = std::max(workspace_arena_->offset(), text_workspace_->offset());
  const std::optional<std::uint64_t> handoff = active_vision_handoff();
  // A handoff sits at a fixed offset outside the arenas' own count, so its end is the offset plus
  // its size. With 900 bytes carved, an offset of 1000 and a handoff of 200, the used figure
  // becomes 1200.
  if (workspace_dims_.vision && handoff) {
    report.workspace.used_bytes =
        std::max(report.workspace.used_bytes, workspace_dims_.vision->handoff_offset + *handoff);
  }
  // workspace_peak_ adds the reaches passed to note_workspace_peak, which neither arena's own peak
  // need show.
  report.workspace.peak_used_bytes =
      std::max({workspace_arena_->peak(), text_workspace_->peak(), workspace_peak_});
  if (workspace_dims_.vision) {
    // Prompts may carry up to 32768 tokens of media in all; each item is
    // encoded within the plan's own token limit.
    const execution::VisionRequestWorkspace& vision = *workspace_dims_.vision;
    VisionWorkspaceStatistics stats;
    stats.aggregate_prompt_tokens =
        std::min<std::uint32_t>(inputs_.max_context, kVisionAggregatePromptTokens);
    stats.max_item_tokens = vision.capacity_tokens;
    stats.general_capacity_bytes = vision.handoff_offset;
    stats.encode_peak_bytes = vision.plan_bytes;
    stats.handoff_offset_bytes = vision.handoff_offset;
    stats.handoff_capacity_bytes = vision.handoff_bytes;
    stats.handoff_active_bytes = handoff.value_or(0);
    stats.handoff_peak_bytes = rounds_ ? rounds_->materializations().vision_handoff_peak() : 0;
    report.vision_workspace = stats;
  }
  report.cuda_graph_allowance_bytes = graph_allowance_;
  report.cuda_graph_update_fallbacks =
      ordinary_graphs_.update_fallbacks + mtp_graphs_.update_fallbacks + dflash_graphs_.update_fallbacks;
  report.kv_payload_bytes = persistent_.kv_bytes;
  if (host_state_pool_) {
    report.host_state_capacity_slots = host_state_pool_->slot_count();
    report.host_state_occupied_slots = host_state_pool_->slot_count() - host_state_pool_->free_count();
  }
  if (host_kv_arena_) {
    report.host_kv_capacity_bytes = host_kv_arena_->capacity();
    report.host_kv_occupied_bytes = host_kv_arena_->used_bytes();
  }
  return report;
}

ContextResources ProgramImpl::capacity_totals() const noexcept { return storage_->capacity_totals(); }

// Can raise the peak but not lower it; refresh_memory_peaks is what brings it back down.
void ProgramImpl::note_workspace_peak(std::uint64_t bytes) noexcept {
  workspace_peak_ = std::max(workspace_peak_, bytes);
}

// Starts a new measuring period from what is in use now, so a later report no longer shows earlier
// highs.
void ProgramImpl::refresh_memory_peaks() noexcept {
  persistent_arena_->reset_peak();
  workspace_arena_->reset_peak();
  text_workspace_->reset_peak();
  const std::uint64_t handoff = active_vision_handoff().value_or(0);
  if (rounds_) rounds_->materializations().restart_vision_handoff_peak(handoff);
  // Assigned rather than maximised against the old value, which is what drops the earlier peak.
  // The live handoff is then added back, since it still occupies its range.
  workspace_peak_ = std::max(workspace_arena_->offset(), text_workspace_->offset());
  if (workspace_dims_.vision && handoff != 0) {
    workspace_peak_ = std::max(workspace_peak_, workspace_dims_.vision->handoff_offset + handoff);
  }
}

void ProgramImpl::start_transfer_timer(std::uint8_t resource_class) {
  transfer_timers_[context_resource_class_index(resource_class)]->record_start();
}

void ProgramImpl::stop_transfer_timer(std::uint8_t resource_class) {
  transfer_timers_[context_resource_class_index(resource_class)]->record_stop();
}

// Call after start and stop were recorded for the same class. It blocks the calling thread until
// the transfer stream has drained.
TransferTimingSample ProgramImpl::transfer_timing_sample(std::uint8_t resource_class, std::uint8_t flag,
                                                         const TransferWork& work, std::uint32_t figure,
                                                         std::uint64_t bytes) {
  const std::uint32_t index = context_resource_class_index(resource_class);
  // The timers run on the transfer stream; its stop record must be complete.
  CUDA_CHECK(cudaStreamSynchronize(device_->transfer_stream()));
  const double ns = static_cast<double>(transfer_timers_[index]->elapsed_ms()) * 1e6;
  TransferTimingSample sample;
  sample.resource_class = resource_class;
  sample.flag = flag;
  // Class index 0 reports the caller's byte count; the other classes take theirs from the work
  // record.
  sample.bytes = index == 0 ? bytes : work.bytes;
  sample.figure = figure;
  sample.work = work;
  // The negated comparison also catches NaN, which fails every ordering test. Converting NaN or a
  // value of 2^64 or more to a 64-bit integer is undefined, so both saturate instead.
  if (!(ns < 18446744073709551616.0)) {
    sample.elapsed_ns = ~std::uint64_t{0};
  } else {
    // Rounds to the nearest nanosecond, with negatives raised to zero and a floor of 1. So 1500.6
    // gives 1501, and 0.3 gives 1 rather than 0.
    sample.elapsed_ns = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::max(ns, 0.0) + 0.5));
  }
  return sample;
}

}  // namespace drelix::models::qwen3_5
