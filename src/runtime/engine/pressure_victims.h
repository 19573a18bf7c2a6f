// The checkpoints an owner acting in a chosen pressure plan gives up, from
// the plan's checkpoint verdicts, which must name every checkpoint of the
// owner exactly once and agree with the action chosen for it. Pure;
// scheduler thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/planning/checkpoint_summary.h"
#include "runtime/planning/pressure/pressure_search.h"

namespace drelix::runtime {

// The keys the verdicts of `owner` drop, in verdict order. `whole`: the
// action evicts the owner, so every checkpoint must be dropped;
// `victim_count`: how many the action drops.
// std::logic_error "selected checkpoint outcome is unknown or duplicated"
// (a verdict names a key the owner does not hold, or one key twice) /
// "selected checkpoint outcome is incomplete" (a checkpoint without a
// verdict, another number of drops, or a whole eviction keeping one).
std::vector<models::qwen3_5::CheckpointKey> checkpoint_victims(
    std::uint32_t owner, bool whole, std::uint32_t victim_count, std::span<const CheckpointVerdict> verdicts,
    const models::qwen3_5::ContinuationSummary& summary);

}  // namespace drelix::runtime
