// The resolution of a request's sampling overrides against the model's
// defaults into the device record ops::SamplingConfig (the records:
// public/sampling.h). Pure functions, any thread.
#pragma once

#include "ops/sampling_config.h"
#include "runtime/engine/public/sampling.h"

namespace drelix {

// Picks the default set, applies the overrides (seed 0 without one), maps a
// top_k of 0 to 20 and validates the result.
ops::SamplingConfig resolve_sampling(const SamplingDefaults& defaults, bool use_non_thinking_defaults,
                                     const SamplingOverrides& overrides);

// std::invalid_argument with the first failing check: finiteness, then the
// ranges of temperature, top_k, top_p, min_p and the two penalties.
void validate_sampling(const ops::SamplingConfig& config);

}  // namespace drelix
