// Cuda backend: the tracing seam forwards to the NVTX library, which does
// nothing (and returns null handles) unless a profiler's injection library is
// attached to the process.
#include <nvtx3/nvToolsExt.h>

#include <cstring>

#include "runtime/engine/public/trace_tool.h"

namespace drelix {
namespace {

// Only the sizes are compared. The order and offsets of the fields must agree as well, because
// to_nvtx copies the raw bytes.
static_assert(sizeof(nvtxEventAttributes_t) == sizeof(TraceEventAttributes));

// Copying with memcpy avoids reading one struct type through a pointer to another, which the
// aliasing rules forbid.
nvtxEventAttributes_t to_nvtx(const TraceEventAttributes* a) {
  nvtxEventAttributes_t out;
  std::memcpy(&out, a, sizeof(out));
  return out;
}

TraceDomainHandle create(const char* name) { return nvtxDomainCreateA(name); }
void name_category(TraceDomainHandle d, std::uint32_t category, const char* name) {
  nvtxDomainNameCategoryA(static_cast<nvtxDomainHandle_t>(d), category, name);
}
TraceStringHandle register_string(TraceDomainHandle d, const char* text) {
  return nvtxDomainRegisterStringA(static_cast<nvtxDomainHandle_t>(d), text);
}
int push(TraceDomainHandle d, const TraceEventAttributes* a) {
  const nvtxEventAttributes_t attributes = to_nvtx(a);
  return nvtxDomainRangePushEx(static_cast<nvtxDomainHandle_t>(d), &attributes);
}
int pop(TraceDomainHandle d) { return nvtxDomainRangePop(static_cast<nvtxDomainHandle_t>(d)); }
// Unlike push and pop, which nest per thread, a started range is closed by its id, so ranges may
// overlap or end on another thread.
TraceRangeId start(TraceDomainHandle d, const TraceEventAttributes* a) {
  const nvtxEventAttributes_t attributes = to_nvtx(a);
  return nvtxDomainRangeStartEx(static_cast<nvtxDomainHandle_t>(d), &attributes);
}
void end(TraceDomainHandle d, TraceRangeId id) {
  nvtxDomainRangeEnd(static_cast<nvtxDomainHandle_t>(d), id);
}

// The initialiser is positional, so the entries must follow the field order of TraceTool.
const TraceTool kNvtx{create, name_category, register_string, push, pop, start, end};

}  // namespace

// The pointer is never null here, even when no profiler is attached, and it stays valid for the
// life of the process.
const TraceTool* attached_trace_tool() { return &kNvtx; }

}  // namespace drelix
