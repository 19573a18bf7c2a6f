// The Program's recovery assessment of whole pressure targets, as the
// pressure search's planning session asks for it: every owner of the
// pressure inputs (a retained continuation with the entry chosen for it, a
// shared prefix released or kept) is assessed together with the others, for
// the admission candidate the target serves, at that candidate's epoch. The
// assessment's records come back under the session's owner IDs. Scheduler
// thread, under the execution lock (the same call that plans the admission).
#pragma once

#include <span>

#include "models/qwen3_5/program/facade/program.h"
#include "runtime/engine/pressure_inputs.h"

namespace drelix::runtime {

// Installs the assessment on `inputs.problem`. `candidates` are the
// assessments of the problem's candidates in candidate order (the root
// first); they, `program`, and the handles named by `cached` and `shared`
// must outlive the search. The inputs' owner entries are copied.
// std::invalid_argument "pressure candidate assessments do not match the
// problem" when the counts differ.
void bind_target_recovery(
    PressureInputs& inputs, models::qwen3_5::Program& program,
    std::span<const models::qwen3_5::IdentityMaterializationAssessment* const> candidates,
    std::span<const CachedContinuationView> cached, std::span<const SharedOwnerView> shared);

}  // namespace drelix::runtime
