/*
 * Answers what a pressure action leaves of a continuation. Nearly everything goes through
 * for_each_checkpoint, so the endpoint, the rewrite checkpoint and the long anchors are treated
 * alike. One part tallies the KV that the survivors need, and the other compares the checkpoints
 * before and after an action by key.
 */
#include "runtime/planning/checkpoint_summary.h"

#include <algorithm>

namespace drelix::models::qwen3_5 {

void accumulate_pressure_action(PressureActionTally& tally, const CheckpointSummary& checkpoint) noexcept {
  if (std::find(tally.victims.begin(), tally.victims.end(), checkpoint.key) != tally.victims.end()) {
    ++tally.hits;
    // Returning here keeps a dropped checkpoint out of the maxima.
    return;
  }
  tally.survivor = true;
  RetainedKvExtent& m = tally.maxima;
  // Each maximum is taken on its own, so the four may come from different checkpoints: main and
  // backend frontiers of 100 and 20, then 80 and 50, give 100 and 50.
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
  for_each_checkpoint(summary, [&](const CheckpointSummary& c) { accumulate_pressure_action(tally, c); });
  // Hits count checkpoints, not list entries. Victims A and A against a single A give 1 hit for a
  // size of 2, so a repeated victim is refused just like an unknown one. Backend maxima may be 0.
  if (tally.hits != victims.size() || !tally.survivor || tally.maxima.main_kv_tokens == 0 ||
      tally.maxima.main_kv_pages == 0) {
    return std::nullopt;
  }
  return tally.maxima;
}

namespace {

bool stays(std::uint8_t disposition) { return disposition == 0 || disposition == 2 || disposition == 3; }

}  // namespace

std::uint32_t checkpoint_count(const ContinuationSummary& summary) noexcept {
  const std::uint64_t n = summary.long_anchors.size() + (summary.endpoint ? 1u : 0u) + (summary.rewrite ? 1u : 0u);
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

bool contains(const ContinuationSummary& summary, const CheckpointKey& key) noexcept {
  bool found = false;
  for_each_checkpoint(summary, [&](const CheckpointSummary& c) { found = found || c.key == key; });
  return found;
}

bool covers(const ContinuationSummary& before, const ContinuationSummary* after, std::uint8_t disposition,
            std::span<const CheckpointKey> victims) noexcept {
  if (disposition == 1) return after == nullptr && victims.size() == checkpoint_count(before);
  if (!stays(disposition) || after == nullptr) return false;
  // Widening to 64 bits keeps the sum from wrapping. With A, B and C before, victim B and A and C
  // after, 3 equals 2 + 1; an extra checkpoint afterwards would break the balance.
  if (checkpoint_count(before) != std::uint64_t{checkpoint_count(*after)} + victims.size()) return false;
  bool ok = true;
  for_each_checkpoint(before, [&](const CheckpointSummary& c) {
    const bool victim = std::find(victims.begin(), victims.end(), c.key) != victims.end();
    // Each earlier checkpoint must be in exactly one place, the victim list or the continuation
    // afterwards.
    ok = ok && victim != contains(*after, c.key);
  });
  for (const CheckpointKey& v : victims) ok = ok && contains(before, v);
  return ok;
}

std::uint32_t count_missing(const ContinuationSummary& before, const ContinuationSummary* after,
                            std::uint8_t disposition) noexcept {
  if (disposition == 1) return checkpoint_count(before);
  if (after == nullptr) return 0;
  std::uint32_t missing = 0;
  for_each_checkpoint(before, [&](const CheckpointSummary& c) { missing += contains(*after, c.key) ? 0 : 1; });
  return missing;
}

std::vector<CheckpointKey> checkpoint_keys(const ContinuationSummary& summary) {
  std::vector<CheckpointKey> keys;
  for_each_checkpoint(summary, [&](const CheckpointSummary& c) { keys.push_back(c.key); });
  return keys;
}

}  // namespace drelix::models::qwen3_5
