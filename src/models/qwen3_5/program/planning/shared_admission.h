// Admission of a request from a live shared prefix: the request keeps the
// prefix in place and forks it into the lane (the lane's KV shares the
// prefix's full pages read-only and gets a copy of its partial tail page;
// the lane runs on a fork of the prefix's checkpoint image), so only the
// rest of its prompt is prefilled. The prompt must equal the prefix's tokens
// and resident identity over the whole prefix; prefix hashes never decide
// reuse. Reads the Program, never changes it; scheduler thread.
#pragma once

#include <cstdint>
#include <optional>

#include "models/qwen3_5/program/planning/admission_assessment.h"
#include "models/qwen3_5/program/planning/retained_admission.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {

// The assessment record of `plan` in `lane` from the shared prefix in
// `shared_slot` at its checkpoint, or nothing when the prefix cannot serve
// the prompt: the request takes no part in the context cache, the prompt
// differs from the prefix, nothing of the prompt would remain to prefill,
// or the fork cannot be made now (complete_fork_admission). A prefix image
// or Main pages on the Host are brought back for the fork.
//
// std::out_of_range "request lane is out of range"; std::logic_error
// "admission inspection requires a free active lane", "request base plan is
// empty", "catalog shared-prefix summary disagrees with Program state" (the
// selector is not the prefix's checkpoint or the prefix is not live),
// "retained prefix exceeds its active KV entitlement".
std::optional<AdmissionAssessmentRecord> inspect_shared_admission(
    const AssessmentContext& program, std::uint32_t lane, bool lane_free,
    const PreparedPromptContents& prompt, const RequestPlan& plan, const SequenceStorage& storage,
    std::uint32_t shared_slot, const CheckpointSelector& checkpoint);

}  // namespace drelix::models::qwen3_5
