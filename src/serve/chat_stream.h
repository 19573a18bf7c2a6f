// The Chat Completions chunk stream of one streaming request: a strict state
// machine that turns engine events into "data: " frames and, at the end,
// checks that what it streamed live is a prefix of the final result before
// it sends the remainder, the finish chunk, usage and "data: [DONE]".
// Owned by the request's stream pump and used only on its worker thread; no
// locks. Every out-of-order event is a std::logic_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/chat_response.h"

namespace drelix::serve {

class OpenAIChatStream {
 public:
  OpenAIChatStream(ChatCompletionIdentity identity, bool include_usage, bool timings_per_token,
                   bool return_progress);

  // The role chunk; first, before the engine runs.
  std::string start();
  void on_generation_start(const GenerationStart& start);
  std::string initial_progress();
  std::string prompt_progress(const PromptProgress& progress);
  void on_timing(const GenerationTimingObservation& timing);
  std::string content_delta(std::string_view text);
  std::string reasoning_delta(std::string_view text);
  // The closing frames, the last being "data: [DONE]\n\n".
  std::vector<std::string> finish(const GenerationOutcome& outcome);

 private:
  std::string render_chunk(SortedJson delta, std::string_view finish_reason, bool with_usage_null,
                           const SortedJson& timings) const;
  std::string progress_chunk(std::uint32_t total, std::uint32_t cache, std::uint32_t processed,
                             std::uint64_t elapsed_ns) const;
  std::string usage_chunk(const GenerationOutcome& outcome, const SortedJson& timings) const;
  SortedJson live_timings() const;

  ChatCompletionIdentity identity_;
  std::string streamed_reasoning_;
  std::string streamed_content_;
  std::optional<GenerationTimingObservation> live_timing_;
  std::uint32_t prompt_tokens_ = 0;
  std::uint32_t cached_tokens_ = 0;
  std::uint32_t progress_processed_ = 0;
  std::uint64_t progress_elapsed_ns_ = 0;
  bool include_usage_;
  bool timings_per_token_;
  bool return_progress_;
  bool started_ = false;
  bool generation_started_ = false;
  bool initial_progress_sent_ = false;
  bool content_streamed_ = false;
  bool finished_ = false;
};

}  // namespace drelix::serve
