// Shared capture selection: the engine's planner picks which of an
// admission's shared capture opportunities to publish. A selected frontier
// becomes a planned prefill boundary (a private-list entry marked shared),
// the unselected ones are dropped, and the step count and remaining prefill
// work are recomputed. Changes only the record it is given; scheduler
// thread only.
#pragma once

#include <cstdint>
#include <span>

#include "models/qwen3_5/program/facade/program_records.h"
#include "models/qwen3_5/program/planning/admission_assessment.h"

namespace drelix::models::qwen3_5 {

// std::logic_error "shared capture selection observes a stale admission
// candidate" unless the record carries `epoch` (non-zero);
// std::invalid_argument "selected shared capture frontiers must be ordered
// unique", "selected shared capture frontier is unavailable";
// std::logic_error "selected shared capture Vision use is invalid";
// std::overflow_error "selected shared capture Vision work exceeds uint64".
// A failure may leave the record partly changed.
void select_shared_capture(AdmissionAssessmentRecord& record, const PreparedPromptContents& prompt,
                           std::span<const std::uint32_t> selection, std::uint32_t prefill_chunk,
                           ProgramEpoch epoch);

// The remaining prefill work the selection would leave, on a copy of the
// record; std::logic_error "shared capture projection observes a stale
// admission candidate" for a record of another epoch.
PrefillWork project_shared_capture(const AdmissionAssessmentRecord& record,
                                   const PreparedPromptContents& prompt,
                                   std::span<const std::uint32_t> selection, std::uint32_t prefill_chunk,
                                   ProgramEpoch epoch);

}  // namespace drelix::models::qwen3_5
