// Prompt-cache options of the OpenAI families (Chat Completions, Responses):
// validation of the top-level cache keys, per-part explicit breakpoints, and
// the finishing step that caps the breakpoints and places the request-level
// automatic one. Pure; the parser's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

// Result of parse_prompt_cache_options.
enum class PromptCacheMode : std::uint8_t { Unspecified = 0, Implicit = 1, Explicit = 2 };

// Checks prompt_cache_key, safety_identifier, user, prompt_cache_retention
// and prompt_cache_options; stores nothing and returns the mode.
PromptCacheMode parse_prompt_cache_options(const Json& body);

// Whether `item` carries prompt_cache_breakpoint {mode:"explicit"}; any other
// non-null value is refused with code "invalid_cache_breakpoint".
bool parse_prompt_cache_breakpoint(const Json& item, const std::string& param);

// The frontend accepts at most this many cache markers per prompt.
inline constexpr std::size_t kMaxCacheBreakpoints = 4;

// Keeps at most four breakpoints (the latest ones), adds the request-level
// automatic breakpoint unless the mode is explicit, and clears
// automatic_cache_markers. Called after tools and messages are parsed.
void finish_chat_request(GenerationRequest& request, PromptCacheMode mode);

// Removes the earliest engaged breakpoints (in prompt order: tools, then per
// message its parts and the message itself) until at most four remain; the
// kept ones are left as they are.
void keep_latest_cache_breakpoints(GenerationRequest& request);

}  // namespace drelix::serve
