#pragma once
// Tracing ranges: the engine's NVTX profiling ranges in the process-wide
// domain "drelix", with 13 named categories (one colour each) and a fixed table
// of 63 registered range names. The engine, the model program, the execution
// code, graph capture and the GPU operations open them on whichever thread does
// the work. With no profiling tool attached (always so on the host backend)
// the domain is null and every range does nothing. Tracing never throws and
// never changes behaviour.
//
// Thread-safety: the domain and the string handles are created once, on first
// use, under an internal mutex; afterwards a range reads them lock-free.
// Ranges of one thread nest strictly.

#include <cstdint>
#include <string_view>

#include "runtime/engine/public/trace_tool.h"

namespace drelix {

enum class TraceCategory : std::uint32_t {
  Runtime = 1,
  Prefill = 2,
  Decode = 3,
  Mtp = 4,
  Dflash = 5,
  Attention = 6,
  Gdn = 7,
  PostMixer = 8,
  Moe = 9,
  Control = 10,
  CudaGraph = 11,
  Vision = 12,
  Scoring = 13,
};

// Index into the registered string table.
enum class TraceMessage : std::uint32_t {
  Generate = 0,
  Prefill = 1,
  Decode = 2,
  EngineBoundary = 3,
  ProgramSubmit = 4,
  DeviceWait = 5,
  ProgramPost = 6,
  EngineCommitOutput = 7,
  EngineMaintenance = 8,
  EngineAdmissionPolicy = 9,
  EngineContextProgress = 10,
  EngineStatsPublication = 11,
  DecodeMtpRound = 12,
  DecodeOrdinaryRound = 13,
  DecodeMtpSubmit = 14,
  DecodeMtpWait = 15,
  DecodeDflashRound = 16,
  DecodeDflashSubmit = 17,
  DecodeDflashWait = 18,
  DecodeOrdinarySubmit = 19,
  DecodeOrdinaryWait = 20,
  PrefillMtpChunk = 21,
  PrefillLayerFull = 22,
  VerifyLayerFull = 23,
  PrefillAttention = 24,
  VerifyAttention = 25,
  PrefillPostMixer = 26,
  VerifyPostMixer = 27,
  PrefillLayerGdn = 28,
  VerifyLayerGdn = 29,
  PrefillGdn = 30,
  VerifyGdn = 31,
  PrefillChunk = 32,
  SparseMoePrefill = 33,
  SparseMoeSmallT = 34,
  SparseMoeDecode = 35,
  EngineLoad = 36,
  FrontendPrepare = 37,
  Score = 38,
  EngineControlBatch = 39,
  CudaGraphPrepare = 40,
  CudaGraphCapture = 41,
  CudaGraphInstantiate = 42,
  CudaGraphUpdate = 43,
  CudaGraphUpload = 44,
  CudaGraphLaunch = 45,
  DecodeEager = 46,
  VisionEncode = 47,
  VisionPatchEmbedding = 48,
  VisionLayer = 49,
  VisionAttention = 50,
  VisionMlp = 51,
  VisionMerge = 52,
  MtpForward = 53,
  MtpProposal = 54,
  DecodeMtpTarget = 55,
  DecodeMtpDraft = 56,
  DflashContextAppend = 57,
  DflashProposal = 58,
  DflashLayer = 59,
  DflashAttention = 60,
  DflashMlp = 61,
  DecodeDflashTarget = 62,
};

inline constexpr std::uint32_t kTraceMessageCount = 63;

// The registered name of a range ("cuda_graph.capture"); empty past the table.
std::string_view trace_message_name(TraceMessage message) noexcept;
// The registered name of a category ("cuda-graph"); empty when unregistered.
std::string_view trace_category_name(std::uint32_t category) noexcept;
// The ARGB colour of a category; grey 0xFF9C9C9C for any unregistered value.
std::uint32_t trace_category_color(std::uint32_t category) noexcept;

// The process-wide domain "drelix", created on first use together with the
// names of categories 1 to 13; null when no tool is attached.
TraceDomainHandle trace_domain() noexcept;

// The event attributes of one range. The first call registers the 63 range
// names in the domain (in index order) and later calls reuse the handles.
TraceEventAttributes trace_event_attributes(TraceMessage message, std::uint32_t category,
                                            std::uint64_t payload) noexcept;

// A scoped push/pop range on the calling thread.
class TraceRange {
 public:
  TraceRange(TraceMessage message, TraceCategory category, std::uint64_t payload = 0) noexcept;
  ~TraceRange();
  TraceRange(const TraceRange&) = delete;
  TraceRange& operator=(const TraceRange&) = delete;

 private:
  TraceDomainHandle domain_;
};

// A push/pop range that may be ended early and opened again (phase scopes).
class OptionalTraceRange {
 public:
  OptionalTraceRange() = default;
  ~OptionalTraceRange() { end(); }
  OptionalTraceRange(const OptionalTraceRange&) = delete;
  OptionalTraceRange& operator=(const OptionalTraceRange&) = delete;

  // Ends the open range, if any, then opens a new one.
  void begin(TraceMessage message, TraceCategory category, std::uint64_t payload = 0) noexcept;
  // Pops the range when one is open.
  void end() noexcept;
  bool is_open() const noexcept { return open_; }

 private:
  TraceDomainHandle domain_ = nullptr;
  bool open_ = false;
};

// A start/end range that may end on another thread than the one that started
// it (a request's "generate" range). Movable; ends when destroyed.
class CrossThreadTraceRange {
 public:
  CrossThreadTraceRange() = default;
  CrossThreadTraceRange(TraceMessage message, TraceCategory category, std::uint64_t payload = 0) noexcept;
  ~CrossThreadTraceRange() { end(); }
  CrossThreadTraceRange(CrossThreadTraceRange&& other) noexcept;
  CrossThreadTraceRange& operator=(CrossThreadTraceRange&& other) noexcept;

  void end() noexcept;

 private:
  TraceDomainHandle domain_ = nullptr;
  TraceRangeId id_ = 0;
  bool open_ = false;
};

}  // namespace drelix
