/*
 * Builds plain values that describe a pressure action before it runs and its outcome afterwards.
 * Disposition 1 means a whole release, for which the builders work out the victims from the
 * owner's own checkpoints. Both result builders share one rule for the disposition they report, so
 * private and shared owners follow the same rule.
 */
#include "runtime/engine/action_results.h"

#include <utility>

namespace drelix::runtime {

namespace q = models::qwen3_5;

namespace {

// Release is tested first and wins even when committed is false. An action chosen with disposition
// 2 reports 1 if released, 2 if only committed and 0 if neither.
std::uint8_t reported_disposition(const PressureActionChoice& action, bool committed, bool released) {
  if (released) return 1;
  return committed ? action.disposition : 0;
}

}  // namespace

PressureActionChoice private_pressure_action(std::uint32_t id, const OwnerKey& key, std::uint8_t disposition,
                                             const q::ContinuationSummary* summary,
                                             std::span<const q::CheckpointKey> drops) {
  PressureActionChoice action{id, key, disposition, {}, {}};
  if (summary != nullptr) action.owner_summary = *summary;
  if (disposition != 1) {
    action.victims.assign(drops.begin(), drops.end());
    return action;
  }
  // Without a summary there are no checkpoints to name, so a whole release leaves the victims
  // empty; `drops` is ignored here.
  if (summary == nullptr) return action;
  q::for_each_checkpoint(*summary, [&](const q::CheckpointSummary& c) { action.victims.push_back(c.key); });
  return action;
}

PressureActionChoice shared_pressure_action(std::uint32_t id, const OwnerKey& key, std::uint8_t disposition,
                                            const q::CheckpointSummary& checkpoint) {
  PressureActionChoice action{id, key, disposition, {}, {}};
  if (disposition == 1) action.victims.push_back(checkpoint.key);
  return action;
}

PressureOwnerResult private_action_result(const PressureActionChoice& action, bool committed, bool released,
                                          std::optional<q::ContinuationSummary> after) {
  return {action.owner_id, reported_disposition(action, committed, released), committed, std::move(after)};
}

SharedOwnerResult shared_action_result(const PressureActionChoice& action, bool committed, bool released,
                                       std::optional<q::CheckpointSummary> after) {
  return {action.owner_id, reported_disposition(action, committed, released), committed, std::move(after)};
}

}  // namespace drelix::runtime
