// The owners an admission's chosen pressure plan acts on, as its
// transaction takes them: per acting owner entry its cell, its disposition,
// its StateImage actions and the checkpoints it gives up. The checkpoints
// come from the plan's checkpoint verdicts, which must name every
// checkpoint of each acting owner exactly once and agree with the action
// chosen for it. Pure; scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "models/qwen3_5/program/planning/pressure_inputs.h"
#include "runtime/planning/checkpoint_summary.h"
#include "runtime/planning/pressure/pressure_search.h"

namespace drelix::runtime {

struct ChosenVictim {
  std::uint32_t cell = 0;
  std::uint8_t disposition = 0;  // as in PressureInputs::owner_dispositions
  std::vector<std::uint8_t> state_actions;
  // The checkpoints it drops while it stays (empty when it goes whole).
  std::vector<models::qwen3_5::CheckpointKey> checkpoint_drops;
  std::uint32_t kv_pages = UINT32_MAX;  // with a KV move: the most pages it moves
};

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

// The victims of `plan` over the owner entries of `inputs`, in the plan's
// order; `cached` holds the summary of every owner's cell.
// std::logic_error "pressure plan acts twice on one owner" (two entries of
// one cell, or the candidate's own source) / "selected pressure outcome has
// no logical owner record" / the errors of checkpoint_victims.
std::vector<ChosenVictim> chosen_victims(const PressurePlan& plan, const PressureInputs& inputs,
                                         std::span<const CachedContinuationView> cached,
                                         std::optional<std::uint32_t> source_cell);

}  // namespace drelix::runtime
