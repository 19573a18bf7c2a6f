#include "runtime/planning/checkpoint_summary.h"

#include <algorithm>

namespace drelix::models::qwen3_5 {

void accumulate_pressure_action(PressureActionTally& tally, const CheckpointSummary& checkpoint) noexcept {
  if (std::find(tally.victims.begin(), tally.victims.end(), checkpoint.key) != tally.victims.end()) {
    ++tally.hits;
    return;
  }
  tally.survivor = true;
  RetainedKvExtent& m = tally.maxima;
  m.main_kv_tokens = std::max(m.main_kv_tokens, checkpoint.main_kv_frontier);
  m.backend_kv_tokens = std::max(m.backend_kv_tokens, checkpoint.backend_kv_frontier);
  m.main_kv_pages = std::max(m.main_kv_pages, checkpoint.main_kv_pages);
  m.backend_kv_pages = std::max(m.backend_kv_pages, checkpoint.backend_kv_pages);
}

std::optional<RetainedKvExtent> summarize_owner_pressure_actions(
    const ContinuationSummary& summary, std::span<const CheckpointKey> victims) noexcept {
  if (victims.empty()) return std::nullopt;
  PressureActionTally tally;
  tally.victims = victims;
  if (summary.endpoint) accumulate_pressure_action(tally, *summary.endpoint);
  if (summary.rewrite) accumulate_pressure_action(tally, *summary.rewrite);
  for (const CheckpointSummary& anchor : summary.long_anchors) accumulate_pressure_action(tally, anchor);
  if (tally.hits != victims.size() || !tally.survivor || tally.maxima.main_kv_tokens == 0 ||
      tally.maxima.main_kv_pages == 0) {
    return std::nullopt;
  }
  return tally.maxima;
}

}  // namespace drelix::models::qwen3_5
