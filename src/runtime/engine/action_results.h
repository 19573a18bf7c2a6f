// The pressure actions a transaction takes and the Program's report of what
// each did, in the resource manager's words: an action names its owner by
// ID and key, with the owner's checkpoints when the transaction began and
// the checkpoints the action gives up; a result says what happened to the
// owner (gone whole, or staying with its final checkpoints). Pure;
// scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/planning/checkpoint_summary.h"
#include "runtime/planning/resource_manager.h"

namespace drelix::runtime {

// A private owner's action. `summary`: its checkpoints now (null when the
// engine holds none for it); `drops`: those a lesser action gives up. A
// whole release gives up every checkpoint.
PressureActionChoice private_pressure_action(std::uint32_t id, const OwnerKey& key, std::uint8_t disposition,
                                             const models::qwen3_5::ContinuationSummary* summary,
                                             std::span<const models::qwen3_5::CheckpointKey> drops);
// A shared publication's action; a whole release gives up its one
// checkpoint, a lesser action none.
PressureActionChoice shared_pressure_action(std::uint32_t id, const OwnerKey& key, std::uint8_t disposition,
                                            const models::qwen3_5::CheckpointSummary& checkpoint);

// What the Program reports of an action: `committed` (it took effect),
// `released` (the owner went whole) and the owner's checkpoints afterwards.
// A released owner reports disposition 1; an action that did not take
// effect, disposition 0; any other, the action's.
PressureOwnerResult private_action_result(const PressureActionChoice& action, bool committed, bool released,
                                          std::optional<models::qwen3_5::ContinuationSummary> after);
SharedOwnerResult shared_action_result(const PressureActionChoice& action, bool committed, bool released,
                                       std::optional<models::qwen3_5::CheckpointSummary> after);

}  // namespace drelix::runtime
