// Host backend: no profiler can attach to the reference runtime, so every
// tracing range is a no-op.
#include "runtime/engine/public/trace_tool.h"

namespace drelix {

const TraceTool* attached_trace_tool() { return nullptr; }

}  // namespace drelix
