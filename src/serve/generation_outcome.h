// The API-neutral result of one generation as the generation service returns
// it, copied from the engine's GenerationResult. Every response renderer
// (Chat Completions, Anthropic Messages, Responses), the console lines and
// the request log read it. A plain value; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/engine/generation.h"

namespace drelix::serve {

// Server-side durations in seconds. ttft and total count the server's own
// preparation time in place of the engine's.
struct OutcomeTimings {
  double prepare = 0;
  double ttft = 0;
  double vision = 0;
  double prefill = 0;
  double decode = 0;
  double prompt = 0;
  double predicted = 0;
  double total = 0;
  double queue_wait = 0;
};

// The scheduler time charged to the request, copied whole from the engine's
// result for the request log.
struct OutcomeEngineTiming {
  double queue_wait_seconds = 0;
  double engine_boundary_seconds = 0;
  double program_submit_seconds = 0;
  double program_post_seconds = 0;
  double commit_output_seconds = 0;
  double maintenance_seconds = 0;
  double device_wait_seconds = 0;
  double decode_member_host_seconds = 0;
  double decode_member_device_wait_seconds = 0;
  std::uint64_t prefill_units = 0;
  std::uint64_t decode_rounds = 0;
  std::uint64_t control_rounds = 0;
};

struct GenerationOutcome {
  std::string content;
  std::string reasoning;
  std::vector<drelix::ToolCall> tool_calls;  // decoded calls in order; arguments are JSON text
  // How tool-call markup was decoded; its error code is the fallback reason
  // (0 none, 1 malformed structure, 2 duplicate parameter, 3 invalid tool
  // name, 4 undeclared tool, 5 trailing content).
  ToolCallParseSummary tool_call_parse;
  std::int32_t prompt_tokens = 0;
  std::int32_t completion_tokens = 0;  // generated token ids, all channels
  std::int32_t reasoning_tokens = 0;
  std::optional<std::uint32_t> thinking_budget;
  std::uint32_t model_thinking_tokens = 0;
  std::uint32_t thinking_control_tokens = 0;
  bool thinking_control_applied = false;
  FinishReason finish_reason = FinishReason::OutputLimit;
  std::optional<std::string> matched_stop;
  OutcomeTimings timings;
  OutcomeEngineTiming engine_timing;
  // From admission to the first output, and from the first to the latest.
  double observed_first_output_seconds = 0;
  double observed_decode_seconds = 0;
  SpeculativeStats speculative;
  std::uint32_t reused_prompt_tokens = 0;  // prompt tokens served from the context cache
  std::uint8_t prefix_reuse_path = 0;      // 0 root .. 5 shared stable prefix
  MaterializationSummary materialization;
};

}  // namespace drelix::serve
