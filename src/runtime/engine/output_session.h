// OutputSession: turns the token ids one request generates into its output.
// It decodes tokens through the tokenizer, assembles valid UTF-8, splits the
// text into reasoning and content at "</think>", matches stop strings per
// channel and stop tokens, applies the output limit and the thinking budget,
// injects the thinking-control suffix when the budget is used up, and at the
// end yields the tool calls found in the content.
//
// The engine creates a session when a request is queued; afterwards only
// the scheduler thread uses it, in a two-step protocol: a preview computes a
// round's effect on a copy of the state and reports how many tokens the
// output policy accepts, and commit makes that copy the state and hands out
// the round's text. No locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer.h"
#include "models/qwen3_5/frontend/tool_call_contract.h"
#include "runtime/engine/generation.h"
#include "runtime/engine/output_channels.h"
#include "runtime/engine/request_options.h"

namespace drelix::models::qwen3_5 {
class Frontend;
namespace frontend {
class FrontendPrompt;
}
}  // namespace drelix::models::qwen3_5

namespace drelix {

struct RoundPreview {
  std::uint32_t accepted_tokens = 0;  // the prefix of the round the output policy accepts
  std::uint8_t finish_reason = 0;     // 0 continue, else the FinishReason that ends the request
  std::uint8_t control_pending = 0;   // the thinking budget was used up exactly
  // 1-based position of the token whose text completed "\n</think>\n\n" at
  // its last byte.
  std::optional<std::uint32_t> thinking_end;
};

struct ThinkingSummary {
  std::optional<std::uint32_t> budget;
  std::uint32_t model_thinking_tokens = 0;
  std::uint32_t control_tokens = 0;
  bool control_applied = false;
};

using RoundOutput = runtime::RoundOutput;

class OutputSession {
 public:
  struct Impl;

  OutputSession();
  explicit OutputSession(std::unique_ptr<Impl> impl);
  OutputSession(OutputSession&&) noexcept;
  OutputSession& operator=(OutputSession&&) noexcept;
  OutputSession(const OutputSession&) = delete;
  OutputSession& operator=(const OutputSession&) = delete;
  ~OutputSession();

  bool empty() const noexcept { return impl_ == nullptr; }

  // Unless stated otherwise, an empty session fails with std::logic_error
  // "output session is empty".

  // Refuses (std::invalid_argument) an output capacity that cannot hold the
  // control suffix and one more model token after the thinking budget.
  void check_effective_capacity(std::uint32_t capacity) const;
  // How many of n model tokens the thinking budget allows next (n when empty).
  std::uint32_t licensed_model_tokens(std::uint32_t n) const;
  // The control suffix while it is pending, else empty (also when empty).
  std::span<const TokenId> pending_control_span() const;

  // `remaining_budget`: tokens the request may still generate; `limit_reason`
  // (1 output limit or 2 context capacity) applies when the round uses them all.
  RoundPreview preview_round(std::span<const TokenId> tokens, std::uint32_t remaining_budget,
                             std::uint8_t limit_reason);
  RoundPreview preview_thinking_control(std::span<const TokenId> control_tokens,
                                        std::uint32_t remaining_budget);
  // Ends the stream between rounds with reason 1, 2 or 5.
  RoundPreview terminate_between_rounds(std::uint8_t reason);
  // Makes the preview the committed state and returns the round's text, with
  // tool-call markup withheld from the content; the final commit finishes the
  // tool-call decoder.
  RoundOutput commit();

  // Absent when empty.
  std::optional<std::string> matched_stop() const;
  // Empty / zero when the session is empty.
  std::vector<ToolCall> take_tool_calls();
  ToolCallParseSummary tool_call_parse() const;
  std::uint32_t reasoning_tokens() const;
  ThinkingSummary thinking_summary() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds a session. A present thinking budget of 0 is refused with
// std::invalid_argument "thinking budget must be positive".
OutputSession make_output_session(
    std::shared_ptr<const models::qwen3_5::frontend::Tokenizer> tokenizer, StopPolicy stop_policy,
    DecodeOptions decode_options, bool prompt_thinking, std::optional<std::uint32_t> thinking_budget,
    ControlSuffix control_suffix,
    std::shared_ptr<const models::qwen3_5::frontend::ToolCallOutputContract> contract);

// The output session of one queued request `prompt` that `frontend`
// prepared; `stop_conditions` are the request's resolved stop rules, which
// the frontend completes with the model's (build_stop_policy) and of which
// the output options' raw_output forces the stop-token text to be kept.
// std::invalid_argument "prepared prompt is empty", then the refusals of the
// stop rules and of make_output_session.
OutputSession create_output_session(const models::qwen3_5::Frontend& frontend,
                                    const models::qwen3_5::frontend::FrontendPrompt& prompt,
                                    const StopPolicy& stop_conditions, const DecodeOptions& output_options,
                                    std::optional<std::uint32_t> thinking_budget);

}  // namespace drelix
