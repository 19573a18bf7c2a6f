/*
 * Validates the body of a generation or token-count request and fills a GenerationRequest from it.
 * Both entry points check the body and model first, then run parse_anthropic_shared_fields, which
 * hands tools, system, messages, thinking and output settings to their parsers in turn. The
 * generation route also reads stream, max_tokens and the sampling members, while the counting
 * route passes count_only to skip checks that matter only when output is produced. A refusal
 * leaves by exception, so the caller never receives a half-filled result.
 */
#include "serve/anthropic_request.h"

#include "serve/anthropic_content.h"
#include "serve/anthropic_tools.h"
#include "serve/api_error.h"
#include "serve/json_fields.h"

namespace drelix::serve {

void require_object_body(const Json& body) {
  if (!body.is_object()) throw_invalid_request("request body must be a JSON object");
}

std::string parse_anthropic_model(const Json& body) {
  const Json* model = present_member(body, "model");
  // The type test must come before get_ref, which throws the JSON library's own type error when
  // the value is not a string.
  if (model == nullptr || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    throw_invalid_request("missing required field: model", "model");
  }
  return model->get<std::string>();
}

// Sets enable_thinking from the type and, for "enabled" alone, a token budget. When the member is
// absent the request keeps its defaults. max_output_tokens must already hold the final limit,
// because the budget is compared with it here.
void parse_anthropic_thinking(const Json& body, GenerationRequest& request, bool count_only,
                              std::uint32_t max_output_tokens) {
  const Json* thinking = present_member(body, "thinking");
  if (thinking == nullptr) return;
  const std::string param = "thinking";
  auto type_it = thinking->is_object() ? thinking->find("type") : thinking->end();
  if (!thinking->is_object() || type_it == thinking->end() || !type_it->is_string()) {
    throw_invalid_request("thinking must be an object with a string type", param);
  }
  const auto& type = type_it->get_ref<const std::string&>();
  if (type == "disabled") {
    request.enable_thinking = false;
  } else if (type == "adaptive") {
    request.enable_thinking = true;
  } else if (type == "enabled") {
    request.enable_thinking = true;
    const auto budget = json_int(*thinking, "budget_tokens");
    if (!budget || *budget < 1024) {
      throw_invalid_request("thinking.budget_tokens must be an integer of at least 1024", param);
    }
    // The lower bound was checked above, so the value is positive when it is cast. The limit
    // itself is refused: with max_output_tokens 4096, a budget of 4095 passes and 4096 does not.
    // Counting has no output limit to compare with and skips this.
    if (!count_only && static_cast<std::uint32_t>(*budget) >= max_output_tokens) {
      throw_invalid_request("thinking.budget_tokens must be less than max_tokens", param);
    }
    request.thinking_budget = static_cast<std::uint32_t>(*budget);
  } else {
    throw_invalid_request("thinking.type must be 'disabled', 'adaptive', or 'enabled'", param);
  }
  if (const Json* display = present_member(*thinking, "display")) {
    if (!display->is_string() || (*display != "summarized" && *display != "omitted")) {
      throw_invalid_request("thinking.display must be 'summarized' or 'omitted'", param);
    }
    // This runs after the value check, so a disabled request with an unknown display word gets the
    // error about the word instead.
    if (type == "disabled") {
      throw_invalid_request("thinking.display is valid only when thinking is adaptive or enabled", param);
    }
    // Counting produces no reasoning to hide, so "omitted" is refused only for generation.
    if (!count_only && *display == "omitted") {
      throw_invalid_request(
          "thinking.display='omitted' requires encrypted hidden-reasoning restore semantics that "
          "Drelix does not provide",
          param, "thinking_display_not_supported");
    }
  }
}

void parse_output_config(const Json& body, GenerationRequest& request, bool count_only) {
  const Json* config = present_member(body, "output_config");
  if (config == nullptr) return;
  if (!config->is_object()) throw_invalid_request("output_config must be an object", "output_config");
  // A token count ignores format, whereas generation refuses it whatever its value. The test
  // precedes effort, so a generation request with both members faulty reports format.
  if (!count_only && present_member(*config, "format") != nullptr) {
    throw_invalid_request("output_config.format requires constrained decoding, which Drelix does not provide",
                          "output_config.format", "output_config_format_not_supported");
  }
  const Json* effort = present_member(*config, "effort");
  if (effort == nullptr) return;
  const std::string param = "output_config.effort";
  if (!effort->is_string()) throw_invalid_request("output_config.effort must be a string", param);
  const auto level = reasoning_effort_from_word(effort->get_ref<const std::string&>());
  if (!level) throw_invalid_request("output_config.effort is not a recognized effort value", param);
  request.reasoning_effort = level;
}

// The order of calls matters. Messages are appended after the system message, and cache boundaries
// are resolved once both have been parsed. It also decides which error a client sees when several
// members are wrong.
void parse_anthropic_shared_fields(const Json& body, GenerationRequest& request, bool count_only,
                                   std::uint32_t max_output_tokens) {
  check_anthropic_tools(body, request);
  parse_anthropic_system(body, request);
  parse_anthropic_messages(body, request);
  parse_anthropic_thinking(body, request, count_only, max_output_tokens);
  parse_output_config(body, request, count_only);
  resolve_cache_breakpoints(body, request);
  if (present_member(body, "container") != nullptr) {
    throw_invalid_request("container requires an external execution environment that Drelix does not provide",
                          "container", "container_not_supported");
  }
  if (const Json* kwargs = present_member(body, "chat_template_kwargs")) {
    if (!kwargs->is_object()) {
      throw_invalid_request("chat_template_kwargs must be an object", "chat_template_kwargs");
    }
    // The object is kept as compact JSON text, not as a parsed value.
    request.chat_template_kwargs = dump_compact(*kwargs);
  }
  if (const Json* preserve = present_member(body, "preserve_thinking")) {
    if (!preserve->is_boolean()) {
      throw_invalid_request("preserve_thinking must be a boolean", "preserve_thinking");
    }
    request.preserve_thinking = preserve->get<bool>();
  }
}

void parse_anthropic_sampling(const Json& body, GenerationRequest& request) {
  if (const Json* stops = present_member(body, "stop_sequences")) {
    const std::string param = "stop_sequences";
    if (!stops->is_array()) throw_invalid_request("stop_sequences must be an array of strings", param);
    for (const Json& stop : *stops) {
      // An empty array is accepted and adds nothing, but one empty entry refuses the whole
      // request.
      if (!stop.is_string() || stop.get_ref<const std::string&>().empty()) {
        throw_invalid_request("stop_sequences entries must be non-empty strings", param);
      }
      request.stop.push_back(stop.get<std::string>());
    }
  }
  RequestSampling& sampling = request.sampling;
  sampling.temperature = json_number(body, "temperature");
  sampling.top_p = json_number(body, "top_p");
  sampling.top_k = json_int(body, "top_k");
  // An absent member stays unset and skips its range check. Both ends are allowed, so 0 and 1 pass
  // and 1.1 is refused.
  if (sampling.temperature && (*sampling.temperature < 0 || *sampling.temperature > 1)) {
    throw_invalid_request("temperature must be in [0,1]", "temperature");
  }
  if (sampling.top_p && (*sampling.top_p < 0 || *sampling.top_p > 1)) {
    throw_invalid_request("top_p must be in [0,1]", "top_p");
  }
  if (sampling.top_k && (*sampling.top_k < 0 || *sampling.top_k > 20)) {
    throw_invalid_request("top_k must be in [0,20]", "top_k");
  }
}

AnthropicMessagesRequest parse_anthropic_messages_request(const Json& body,
                                                          std::uint32_t default_max_tokens) {
  require_object_body(body);
  AnthropicMessagesRequest out;
  out.model = parse_anthropic_model(body);
  GenerationRequest& request = out.request;
  request.tool_name_max_length = 128;
  out.stream = json_bool(body, "stream", false);
  // Settles the output limit before the shared fields are parsed, since the thinking budget is
  // checked against it. The server default counts as well: with a default of 2048 and no
  // max_tokens, a budget of 2048 is refused.
  if (const auto max_tokens = json_int(body, "max_tokens")) {
    out.max_tokens_given = true;
    if (*max_tokens == 0) {
      throw_invalid_request(
          "max_tokens=0 requires a completed cache prewarm lifecycle that Drelix does not provide",
          "max_tokens", "cache_prewarm_not_supported");
    }
    // Negative values must be stopped before the cast to unsigned, which would turn -1 into
    // 4294967295.
    if (*max_tokens < 0) throw_invalid_request("max_tokens must be positive", "max_tokens");
    request.max_output_tokens = static_cast<std::uint32_t>(*max_tokens);
  } else {
    request.max_output_tokens = default_max_tokens;
  }
  parse_anthropic_shared_fields(body, request, false, request.max_output_tokens);
  parse_anthropic_sampling(body, request);
  return out;
}

// Sampling members, stream and max_tokens are not read here, so a bad temperature does not fail a
// count. max_tokens_given stays false.
AnthropicMessagesRequest parse_anthropic_count_tokens_request(const Json& body) {
  require_object_body(body);
  AnthropicMessagesRequest out;
  out.model = parse_anthropic_model(body);
  out.request.tool_name_max_length = 128;
  // With count_only true the budget comparison is skipped, so this large limit never causes a
  // refusal.
  parse_anthropic_shared_fields(body, out.request, true, 2147483647u);
  return out;
}

}  // namespace drelix::serve
