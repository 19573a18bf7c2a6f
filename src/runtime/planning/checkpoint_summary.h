// What the context-cache planner knows of a cached owner's checkpoints: the
// prefix key of a checkpoint, its summary (where it ends, where its state
// lives, what KV it covers, what rebuilding it costs), the summaries of a
// private continuation and of a shared prefix, and the KV a private owner
// must keep when some of its checkpoints are dropped.
//
// Plain values; the Program fills them, the planners read them. Scheduler
// thread only; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/planning/checkpoint_keys.h"
#include "runtime/planning/context_resources.h"
#include "runtime/planning/context_work.h"

namespace drelix::models::qwen3_5 {

// 128-bit identity of the first `frontier` prompt positions, the frontier and
// the configuration tag (decode backend, two execution-option bytes, 0; the
// first in the low byte).
struct PrefixKey {
  std::uint64_t identity_h0 = 0;
  std::uint64_t identity_h1 = 0;
  std::uint32_t frontier = 0;
  std::uint32_t config_tag = 0;

  bool operator==(const PrefixKey&) const = default;
};

struct CheckpointSummary {
  CheckpointKey key;
  bool shared = false;
  PrefixKey prefix;
  std::uint8_t residency = 0;  // 0 Device only, 1 Host only, 2 both
  std::uint32_t main_kv_frontier = 0;
  std::uint32_t backend_kv_frontier = 0;
  std::uint32_t main_kv_pages = 0;
  std::uint32_t backend_kv_pages = 0;
  std::uint32_t reserved = 0;
  PrefillWork rebuild_work;
};

struct ContinuationSummary {
  std::optional<CheckpointSummary> endpoint;
  std::optional<CheckpointSummary> rewrite;
  std::vector<CheckpointSummary> long_anchors;  // reserved by the owner
  std::uint32_t bound = 0;                      // 1 while bound to a lane
};

struct SharedPrefixSummary {
  CheckpointSummary checkpoint;
  std::uint32_t pin_count = 0;
};

// The KV the surviving checkpoints of a private owner still need.
struct RetainedKvExtent {
  std::uint32_t main_kv_tokens = 0;
  std::uint32_t backend_kv_tokens = 0;
  std::uint32_t main_kv_pages = 0;
  std::uint32_t backend_kv_pages = 0;

  bool operator==(const RetainedKvExtent&) const = default;
};

struct PressureActionTally {
  std::span<const CheckpointKey> victims;
  std::uint64_t hits = 0;
  bool survivor = false;
  RetainedKvExtent maxima;
};

// A checkpoint whose key is a victim counts a hit; any other survives and
// raises the maxima.
void accumulate_pressure_action(PressureActionTally& tally, const CheckpointSummary& checkpoint) noexcept;

// The maxima over the checkpoints that are not dropped; empty for an empty
// victim list, a victim that matches no checkpoint (or a repeated victim), no
// survivor, or a Main KV token or page maximum of 0.
std::optional<RetainedKvExtent> summarize_owner_pressure_actions(
    const ContinuationSummary& summary, std::span<const CheckpointKey> victims) noexcept;

// The checkpoints of a continuation before and after a pressure action.
// `after` null: the owner no longer exists. Dispositions: 1 the whole owner
// went; 0, 2 and 3 it stays (its KV, Host copies or state images changed,
// or checkpoints dropped).
std::uint32_t checkpoint_count(const ContinuationSummary& summary) noexcept;
// Calls `f` on each checkpoint of `summary`: the endpoint, the rewrite
// checkpoint, then the long anchors in order.
template <typename F>
void for_each_checkpoint(const ContinuationSummary& summary, F&& f) {
  if (summary.endpoint) f(*summary.endpoint);
  if (summary.rewrite) f(*summary.rewrite);
  for (const CheckpointSummary& anchor : summary.long_anchors) f(anchor);
}
bool contains(const ContinuationSummary& summary, const CheckpointKey& key) noexcept;
// The keys of every checkpoint of `summary`, in the order above.
std::vector<CheckpointKey> checkpoint_keys(const ContinuationSummary& summary);
// Whether `after` is `before` less exactly `victims`: gone with every
// checkpoint a victim (disposition 1), or still there holding each
// checkpoint of `before` that is not a victim, and nothing else.
bool covers(const ContinuationSummary& before, const ContinuationSummary* after, std::uint8_t disposition,
            std::span<const CheckpointKey> victims) noexcept;
// The checkpoints of `before` an action lost: all of them when the owner
// went whole, none when it no longer exists otherwise, else those `after`
// does not hold.
std::uint32_t count_missing(const ContinuationSummary& before, const ContinuationSummary* after,
                            std::uint8_t disposition) noexcept;

}  // namespace drelix::models::qwen3_5
