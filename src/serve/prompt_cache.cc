/*
 * Validates the caching fields of a request and decides which of its breakpoints survive.
 * parse_prompt_cache_options yields the mode that finish_chat_request takes once tools and
 * messages are filled in; parse_prompt_cache_breakpoint answers for a single item. Both trimming
 * functions work on the list from engaged_breakpoints, whose pointers lead into the request
 * itself, so resetting an entry edits the request in place.
 */
#include "serve/prompt_cache.h"

#include <vector>

#include "serve/api_error.h"
#include "serve/json_fields.h"

namespace drelix::serve {

PromptCacheMode parse_prompt_cache_options(const Json& body) {
  json_string(body, "prompt_cache_key", 64);
  json_string(body, "safety_identifier", 64);
  json_string(body, "user");
  if (const Json* retention = present_member(body, "prompt_cache_retention")) {
    if (!retention->is_string()) {
      throw_invalid_request("prompt_cache_retention must be a string", "prompt_cache_retention");
    }
    const auto& word = retention->get_ref<const std::string&>();
    if (word != "in_memory" && word != "24h") {
      throw_invalid_request("prompt_cache_retention must be 'in_memory' or '24h'", "prompt_cache_retention");
    }
  }
  const Json* options = present_member(body, "prompt_cache_options");
  // Absent options and an empty object differ: the first gives Unspecified, while {} gives
  // Implicit. finish_chat_request records different evidence for the two.
  if (options == nullptr) return PromptCacheMode::Unspecified;
  const std::string param = "prompt_cache_options";
  if (!options->is_object()) throw_invalid_request("prompt_cache_options must be an object", param);
  PromptCacheMode mode = PromptCacheMode::Implicit;
  if (const Json* word = present_member(*options, "mode")) {
    if (!word->is_string()) throw_invalid_request("prompt_cache_options.mode must be a string", param);
    if (*word == "explicit") {
      mode = PromptCacheMode::Explicit;
    } else if (*word != "implicit") {
      throw_invalid_request("prompt_cache_options.mode must be 'implicit' or 'explicit'", param);
    }
  }
  // The ttl is checked but not returned; the mode alone leaves this function.
  if (const Json* ttl = present_member(*options, "ttl")) {
    if (!ttl->is_string() || *ttl != "30m") {
      throw_invalid_request("prompt_cache_options.ttl must be '30m'", param);
    }
  }
  return mode;
}

bool parse_prompt_cache_breakpoint(const Json& item, const std::string& param) {
  const Json* value = present_member(item, "prompt_cache_breakpoint");
  if (value == nullptr) return false;
  // Other members of the object are ignored, so only the mode decides.
  if (value->is_object()) {
    auto mode = value->find("mode");
    if (mode != value->end() && mode->is_string() && *mode == "explicit") return true;
  }
  throw_invalid_request("prompt_cache_breakpoint must be {mode:'explicit'}", param,
                        "invalid_cache_breakpoint");
}

namespace {

// The engaged breakpoints of `request` in prompt order.
std::vector<std::optional<CacheBreakpoint>*> engaged_breakpoints(GenerationRequest& request) {
  // The pointers stay valid only while no tools, messages or content vector of the request is
  // resized.
  std::vector<std::optional<CacheBreakpoint>*> collected;
  for (ToolDefinition& tool : request.tools) {
    if (tool.cache_breakpoint) collected.push_back(&tool.cache_breakpoint);
  }
  for (RequestMessage& message : request.messages) {
    for (ContentPart& part : message.content) {
      if (part.cache_breakpoint) collected.push_back(&part.cache_breakpoint);
    }
    if (message.cache_breakpoint) collected.push_back(&message.cache_breakpoint);
  }
  return collected;
}

}  // namespace

void finish_chat_request(GenerationRequest& request, PromptCacheMode mode) {
  // 1. The breakpoints in prompt order.
  const std::vector<std::optional<CacheBreakpoint>*> collected = engaged_breakpoints(request);

  // 2. The last cacheable slot.
  std::optional<CacheBreakpoint>* slot = nullptr;
  // Walks back to the last message that has tool calls or content, passing over empty ones. Tool
  // calls win over content: the slot is then the message's own breakpoint rather than that of its
  // last part.
  for (auto it = request.messages.rbegin(); it != request.messages.rend() && slot == nullptr; ++it) {
    if (!it->tool_calls.empty()) {
      slot = &it->cache_breakpoint;
    } else if (!it->content.empty()) {
      slot = &it->content.back().cache_breakpoint;
    }
  }
  if (slot == nullptr && !request.tools.empty()) slot = &request.tools.back().cache_breakpoint;

  // 3-4. Cap the explicit breakpoints, earliest removed first.
  const bool automatic = mode != PromptCacheMode::Explicit && slot != nullptr;
  // An empty slot will add one breakpoint, so one place is kept free for it. With 5 collected and
  // a maximum of 4, an empty slot keeps 3 and drops 2; an occupied one keeps 4 and drops 1.
  const std::size_t keep =
      (automatic && !slot->has_value()) ? kMaxCacheBreakpoints - 1 : kMaxCacheBreakpoints;
  const std::size_t drop = collected.size() > keep ? collected.size() - keep : 0;
  for (std::size_t i = 0; i < collected.size(); ++i) {
    if (i < drop) {
      collected[i]->reset();
    } else {
      // Only the ttl of a survivor is carried over; its kind and evidence are overwritten.
      const std::uint8_t ttl = (*collected[i])->ttl;
      *collected[i] = CacheBreakpoint{0, kEvidenceExplicit, ttl};
    }
  }

  // 5. The request-level automatic breakpoint.
  if (automatic) {
    const std::uint8_t bit = mode == PromptCacheMode::Implicit ? kEvidenceRequested : kEvidenceDefault;
    // A breakpoint already in the slot gains the automatic bit next to its explicit one, so no
    // second marker is needed.
    if (slot->has_value()) {
      (*slot)->evidence = static_cast<std::uint8_t>((*slot)->evidence | bit);
    } else {
      *slot = CacheBreakpoint{0, bit, 0};
    }
  }
  // 6. The OpenAI families never let the frontend add markers of its own.
  request.automatic_cache_markers = false;
}

// Unlike finish_chat_request, this makes no room for an automatic breakpoint and rewrites no
// evidence: of 6 engaged ones, the first 2 are reset.
void keep_latest_cache_breakpoints(GenerationRequest& request) {
  const std::vector<std::optional<CacheBreakpoint>*> collected = engaged_breakpoints(request);
  const std::size_t drop =
      collected.size() > kMaxCacheBreakpoints ? collected.size() - kMaxCacheBreakpoints : 0;
  for (std::size_t i = 0; i < drop; ++i) collected[i]->reset();
}

}  // namespace drelix::serve
