// The lesser actions of retained continuations sized to the shortfall the
// pressure search meets as it goes: once other owners' actions are chosen,
// what the admission still lacks is less (or, with their moves' Host
// copies, other) than what it lacked at the start, so an offered KV move
// or release of Host copies is offered again sized to the goals of that
// shortfall. Scheduler thread, under the execution lock (the same call
// that plans the admission).
#pragma once

#include <span>

#include "models/qwen3_5/program/facade/program.h"
#include "runtime/engine/pressure_inputs.h"
#include "runtime/planning/cost_model.h"

namespace drelix::runtime {

// Installs the sizing on `inputs.problem` for its retained continuations'
// KV moves and releases of Host copies. `program`, `model` and the
// summaries named by `cached` must outlive the search; the inputs' owner
// entries are copied.
void bind_sized_options(PressureInputs& inputs, models::qwen3_5::Program& program, const ContextCostModel& model,
                        std::span<const CachedContinuationView> cached);

}  // namespace drelix::runtime
