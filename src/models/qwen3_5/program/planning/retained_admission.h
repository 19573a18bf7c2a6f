// Admission of a request that forks a retained private continuation while
// the continuation stays cached for its own session: the lane runs on a fork
// of the checkpoint's state image, and its new KV spaces share the prefix's
// full pages and receive a copy of its partial tail page. Reads the
// Program, never changes it; scheduler thread.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/planning/admission_assessment.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {

// Completes `r` (its resume frontier already applied) as the fork of the
// checkpoint `selected` on `path` of the continuation in `source_slot`,
// resuming `backend_tokens` of its Backend KV. False when the fork cannot be
// made now: the checkpoint's image or a prefix page is not on the Device
// (no restore from Host memory for a fork), the Backend KV would be empty or
// the plan's Backend entitlement disagrees with the source, or the prefix
// and the request's own pages would not fit the KV cache together. When
// they overfill it by exactly the source's partial Main tail page, which
// the source holds alone, the record plans that page's move to Host
// (`main_tail_backed_up`): the fork is then staged and takes its Device
// page.
// std::logic_error "retained source has no KV address space", "retained
// prefix exceeds its active KV entitlement".
bool complete_retained_private_admission(AdmissionAssessmentRecord& r, const SequenceStorage& storage,
                                         std::uint32_t source_slot, std::uint8_t path,
                                         const SelectedCheckpoint& selected, std::uint32_t backend_tokens);

}  // namespace drelix::models::qwen3_5
