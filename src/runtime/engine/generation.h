// The output side of the public interface: what a generation hands back
// (GenerationResult), the events a streaming consumer receives, and the
// OutputSink that receives them on the waiting thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer_types.h"
#include "models/qwen3_5/frontend/tool_call_decoder.h"
#include "runtime/engine/public/finish_reason.h"
#include "runtime/engine/request_options.h"

namespace drelix {

enum class OutputConsumerMode : std::uint8_t {
  Buffered = 0,   // the caller wants the result only; wait takes no sink
  Streaming = 1,  // events reach an OutputSink during wait
};

struct GenerationObservationOptions {
  bool generation_start = false;  // record admission so the result carries observed times
  bool timing = false;            // a timing event before each committed round; implies generation_start
  bool prompt_progress = false;   // a progress event after each prefill unit
};

struct PromptSummary {
  std::uint32_t thinking = 0;  // low byte 1 when rendered with thinking
  std::uint32_t prompt_tokens = 0;
  std::uint32_t has_media = 0;  // bool in a 32-bit slot
};

struct OutputText {
  OutputChannel channel = OutputChannel::Content;
  std::string text;
};

struct GenerationStart {
  PromptSummary prompt;
  std::uint32_t reused_prompt_tokens = 0;
};

struct PromptProgress {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t processed_tokens = 0;
  std::int64_t elapsed_ns = 0;  // since admission
};

struct GenerationTimingObservation {
  std::uint32_t generated_tokens = 0;
  std::int64_t first_output_ns = 0;  // admission to first committed output
  std::int64_t decode_ns = 0;        // first to latest committed output
};

struct ToolCall {
  std::string name;
  std::string arguments;
};

// The tool-call decoder's summary of one request.
struct ToolCallParseSummary {
  models::qwen3_5::frontend::ToolCallDecodeStats stats;
  models::qwen3_5::frontend::ToolCallDecodeError error = models::qwen3_5::frontend::ToolCallDecodeError::None;
};

struct SpeculativeStats {
  std::uint8_t backend = 0;  // 0 none, 1 mtp, 2 dflash, 3 dflash2
  bool present = false;
  std::uint32_t draft_window = 0;
  std::uint64_t rounds = 0;
  std::uint64_t drafted_tokens = 0;
  std::uint64_t accepted_tokens = 0;
  std::uint64_t fallback_steps = 0;
  std::vector<std::uint64_t> accepted_per_position;
};

// The context planner's report on an admission's materialisation plan.
struct MaterializationSummary {
  bool budget_exhausted = false;
  std::optional<std::uint64_t> first_improvement_ns;
  std::uint64_t incumbent_improvements = 0;
  std::uint64_t initial_predicted_total_ns = 0;
  std::uint64_t planning_elapsed_ns = 0;
  std::uint64_t predicted_future_loss_ns = 0;
  std::uint64_t predicted_now_ns = 0;
  std::uint64_t predicted_total_ns = 0;
  std::uint64_t projection_work = 0;
  bool search_boundary_limited = false;
  bool search_discovery_used = false;
  std::uint64_t search_elapsed_ns = 0;
  std::uint64_t search_granted_ns = 0;
  std::uint64_t search_overshoot_ns = 0;
  std::uint64_t search_renewals = 0;
  std::uint8_t search_stop_phase =
      0;  // 0 none, 1 setup, 2 construction, 3 assessment, 4 expansion, 5 refinement
  std::uint64_t search_work = 0;
  std::uint64_t selected_degradation_units = 0;
  bool selected_maximal_fallback = false;
  std::uint8_t stop_reason = 0;  // 0 no_pressure ... 6 work_budget
  std::uint64_t targets_evaluated = 0;
};

struct GenerationResult {
  PromptSummary prompt;
  std::vector<TokenId> token_ids;
  std::string content;
  std::string reasoning;
  std::vector<ToolCall> tool_calls;
  ToolCallParseSummary tool_call_parse;
  std::uint32_t reasoning_tokens = 0;
  FinishReason finish_reason = FinishReason::None;
  std::optional<std::string> matched_stop;
  std::uint32_t reused_prompt_tokens = 0;
  std::uint8_t prefix_reuse_path = 0;  // 0 root ... 5 shared stable prefix
  MaterializationSummary materialization;
  double prepare_seconds = 0;
  double ttft_seconds = 0;
  double vision_seconds = 0;
  double prefill_seconds = 0;
  double decode_seconds = 0;
  double observed_first_output_seconds = 0;
  double observed_decode_seconds = 0;
  double total_seconds = 0;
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
  SpeculativeStats speculative;
  std::optional<std::uint32_t> thinking_budget;
  std::uint32_t model_thinking_tokens = 0;
  std::uint32_t thinking_control_tokens = 0;
  bool thinking_control_applied = false;
};

// Receiver of a streaming generation. Called on the thread that waits on the
// request's handle, never with an engine lock held. An exception thrown here
// cancels the request and is rethrown by wait once it has finished.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void on_generation_start(const GenerationStart& start) = 0;
  virtual void on_prompt_progress(const PromptProgress& progress) = 0;
  virtual void on_timing(const GenerationTimingObservation& timing) = 0;
  virtual void on_text(OutputText text) = 0;
};

}  // namespace drelix
