#pragma once
// The host reference of the draft context's merge, under a name the renames
// of emulated_runs.h leave alone, for tests that also call the emulated run.

#include "backend/runtime_handles.h"
#include "ops/softmax_attention/common/context_query.h"

namespace drelix::emulation {

void host_context_query_merge(const ops::detail::ContextQueryRun& run, cudaStream_t stream);

}  // namespace drelix::emulation
