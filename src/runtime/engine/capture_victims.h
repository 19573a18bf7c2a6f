// The checkpoints each owner a shared capture's plan acts on gives up, as
// the capture reservation takes them from the plan's checkpoint verdicts.
// The verdicts must name every checkpoint of the owner exactly once (a
// shared publication holds exactly one) and agree with the action chosen
// for it; a plan that does not is refused before any record or owner
// changes. Pure; scheduler thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "runtime/planning/checkpoint_summary.h"
#include "runtime/planning/pressure/capture_planner.h"

namespace drelix::runtime {

// One acting owner of a capture plan, as the reservation found it.
struct CaptureActingOwner {
  std::uint32_t owner_id = 0;  // its pressure owner ID, as the verdicts name it
  bool whole = false;          // the action releases it whole
  std::uint32_t drops = 0;     // the checkpoints a lesser action drops
  // A private owner's checkpoints; a shared publication's one checkpoint.
  const models::qwen3_5::ContinuationSummary* summary = nullptr;
  std::optional<models::qwen3_5::CheckpointKey> shared_checkpoint;
};

// The checkpoints `owner` drops while it stays (empty when it goes whole).
// std::logic_error "selected checkpoint outcome is unknown or duplicated" /
// "selected checkpoint outcome is incomplete" as for an admission's
// victims; "selected pressure outcome has no logical owner record" for an
// owner without checkpoints to check against.
std::vector<models::qwen3_5::CheckpointKey> capture_checkpoint_victims(
    const CaptureActingOwner& owner, std::span<const CaptureCheckpointVerdict> verdicts);

}  // namespace drelix::runtime
