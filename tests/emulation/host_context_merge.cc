// Compiled without emulated_runs.h, so the call below reaches the host
// reference.
#include "emulation/host_context_merge.h"

#if defined(run_context_query_merge)
#error "compiled after emulated_runs.h: the merge below would be the emulated kernel"
#endif

namespace drelix::emulation {

void host_context_query_merge(const ops::detail::ContextQueryRun& run, cudaStream_t stream) {
  ops::detail::run_context_query_merge(run, stream);
}

}  // namespace drelix::emulation
