#pragma once
// The profiler seam of the tracing ranges: the NVTX entry points the engine
// uses, as a table of function pointers. A null table (or a null entry) means
// no profiling tool is attached and the call is skipped.
//
// The device backend supplies the process's default table (`attached_trace_tool`):
// the host backend has no profiler and returns null; the cuda backend forwards
// to the NVTX library, which itself does nothing unless an injection library
// is attached. Tests install a recording table with `install_trace_tool`.

#include <cstdint>

namespace drelix {

using TraceDomainHandle = void*;
using TraceStringHandle = void*;
using TraceRangeId = std::uint64_t;

// The NVTX version-3 event attribute record, laid out byte for byte.
struct TraceEventAttributes {
  std::uint16_t version = 0;
  std::uint16_t size = 0;
  std::uint32_t category = 0;
  std::int32_t color_type = 0;
  std::uint32_t color = 0;
  std::int32_t payload_type = 0;
  std::int32_t reserved0 = 0;
  std::uint64_t payload = 0;
  std::int32_t message_type = 0;
  TraceStringHandle message = nullptr;
};
static_assert(sizeof(TraceEventAttributes) == 48, "NVTX event attributes are 48 bytes");

inline constexpr std::uint16_t kTraceAttributesVersion = 3;
inline constexpr std::int32_t kTraceColorArgb = 1;
inline constexpr std::int32_t kTracePayloadUnsigned64 = 1;
inline constexpr std::int32_t kTraceMessageRegistered = 3;

// The NVTX entry points, each optional.
struct TraceTool {
  TraceDomainHandle (*domain_create)(const char* name) = nullptr;
  void (*domain_name_category)(TraceDomainHandle, std::uint32_t category, const char* name) = nullptr;
  TraceStringHandle (*domain_register_string)(TraceDomainHandle, const char* text) = nullptr;
  int (*domain_range_push)(TraceDomainHandle, const TraceEventAttributes*) = nullptr;
  int (*domain_range_pop)(TraceDomainHandle) = nullptr;
  TraceRangeId (*domain_range_start)(TraceDomainHandle, const TraceEventAttributes*) = nullptr;
  void (*domain_range_end)(TraceDomainHandle, TraceRangeId) = nullptr;
};

// The backend's table for this process; null when no profiler can attach.
const TraceTool* attached_trace_tool();

// Replaces the tool used from now on and forgets the cached domain and string
// handles, so the next range creates them again through the new tool. Passing
// null restores `attached_trace_tool()`. For tests: requires that no range is
// open and no other thread traces meanwhile.
void install_trace_tool(const TraceTool* tool);

}  // namespace drelix
