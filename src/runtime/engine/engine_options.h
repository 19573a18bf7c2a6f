// The pure checks that complete and validate EngineOptions before anything
// is loaded (the records: public/engine_options.h).
#pragma once

#include "runtime/engine/public/engine_options.h"

namespace drelix {

// Completes the options: a causal-scoring engine is reduced to one plain
// lane, and the context-cache capacities are checked and filled. Throws
// std::invalid_argument or std::overflow_error with the first failure.
EngineOptions normalize_engine_options(EngineOptions options);

// Checks the completed options; std::invalid_argument with the first failure.
void validate_engine_options(const EngineOptions& options);

}  // namespace drelix
