// Frontend: the Qwen3.5 prompt frontend, one immutable object per loaded
// model. It turns prompt inputs into prepared prompts (chat-template render,
// tokenisation, positions, tool-call contract, context-cache plan), counts
// prompt tokens, completes each request's stop rules and supplies the
// model's sampling defaults and the tokenizer its output sessions decode
// with.
//
// The model instance constructs it once while the engine starts; copies share
// one implementation. Every operation but construction is const and may run
// on any number of threads at once: prepare and count_tokens on the
// requests' own threads (never the scheduler thread). Nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "models/qwen3_5/frontend/chat_template.h"
#include "models/qwen3_5/frontend/frontend_options.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/frontend/frontend_resources.h"
#include "models/qwen3_5/frontend/media_cache_stats.h"
#include "models/qwen3_5/frontend/processor_limits.h"
#include "models/qwen3_5/frontend/prompt_input.h"
#include "models/qwen3_5/frontend/tokenizer.h"
#include "runtime/engine/public/request_options.h"
#include "runtime/engine/public/sampling.h"

namespace drelix::models::qwen3_5 {

// The canonical text that closes a reasoning section when a request's
// thinking budget is used up (119 bytes).
inline constexpr std::string_view kThinkingControlSuffix =
    "\n\n Considering the limited time by the user, I have to give the solution based on the thinking "
    "directly "
    "now.\n</think>\n\n";

class Frontend {
 public:
  struct Impl;

  // Throws std::invalid_argument (or the configuration readers' errors) on
  // any failure; nothing of a failed construction survives.
  Frontend(const FrontendResources& resources, FrontendOptions options);

  // Thinking preset first, non-thinking second.
  const SamplingDefaults& sampling_defaults() const;
  // All zeros without a media cache.
  frontend::MediaCacheStats media_cache_stats() const;

  // Renders, tokenizes and plans one request's prompt. The control is
  // consulted between phases and during the render.
  frontend::FrontendPrompt prepare(PromptInput input, const PreparationControl& control) const;
  // The prompt's token count; never compared with max_context.
  std::uint32_t count_tokens(PromptInput input, const PreparationControl& control) const;

  // The tokenizer the prompts are encoded with and outputs decoded with.
  const std::shared_ptr<const frontend::Tokenizer>& tokenizer() const;

  const frontend::CompiledChatTemplate& chat_template() const;
  const frontend::ProcessorLimits& limits() const;
  const StopPolicy& default_stops() const;
  const ControlSuffix& thinking_control_suffix() const;
  std::uint32_t max_context() const;
  bool vision_enabled() const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// The session's stop rules: the model's end-of-sequence ids (when the request
// keeps the default stops) and the request's ids, then its stop strings, in
// first-occurrence order without duplicates. std::invalid_argument for an id
// outside the vocabulary, an empty or non-UTF-8 stop string.
StopPolicy build_stop_policy(const frontend::Tokenizer& tokenizer, const StopPolicy& stop_conditions);

}  // namespace drelix::models::qwen3_5
