// The resolution of what a caller passes to Engine::submit into the
// engine's form (the records: public/request_options.h).
#pragma once

#include "runtime/engine/public/request_options.h"
#include "runtime/engine/sampling.h"

namespace drelix {

// Refuses a present thinking budget of 0 ("thinking budget must be
// positive") before anything else, then resolves the sampling and moves the
// stop policy and decode options out of `options`.
ResolvedRequestOptions resolve_request_options(const SamplingDefaults& defaults,
                                               bool use_non_thinking_defaults, RequestOptions options);

}  // namespace drelix
