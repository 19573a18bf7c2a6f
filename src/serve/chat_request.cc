/*
 * Builds a ChatCompletionRequest from the JSON body in one pass. Unsupported parameters are
 * refused first, then the model, cache options, tools, messages, stops, sampling, stream flags,
 * output limit and template options are read into one local result. finish_chat_request comes
 * last, when the request is filled. A throw abandons that local result, so the caller never sees a
 * half-parsed request.
 */
#include "serve/chat_request.h"

#include <optional>

#include "serve/api_error.h"
#include "serve/chat_messages.h"
#include "serve/chat_refusals.h"
#include "serve/chat_tools.h"
#include "serve/json_fields.h"
#include "serve/prompt_cache.h"

namespace drelix::serve {
namespace {

void parse_stop(const Json& body, GenerationRequest& request) {
  const Json* stop = present_member(body, "stop");
  if (stop == nullptr) return;
  const std::string param = "stop";
  // Set as soon as a stop value is present, before its shape is checked, so an empty array turns
  // it on as well.
  request.stop_in_reasoning = true;
  if (stop->is_string()) {
    request.stop.push_back(stop->get<std::string>());
    return;
  }
  if (!stop->is_array()) throw_invalid_request("stop must be a string or array of strings", param);
  // The limit counts array entries, so four strings pass and five are refused before any of them
  // is stored.
  if (stop->size() > 4) throw_invalid_request("stop supports at most four strings", param);
  for (const Json& entry : *stop) {
    if (!entry.is_string()) throw_invalid_request("stop entries must be strings", param);
    if (entry.get_ref<const std::string&>().empty()) {
      throw_invalid_request("stop strings must not be empty", param);
    }
    request.stop.push_back(entry.get<std::string>());
  }
}

void parse_stream_options(const Json& body, ChatCompletionRequest& out) {
  out.stream = json_bool(body, "stream", false);
  if (const Json* options = present_member(body, "stream_options")) {
    if (!options->is_object()) throw_invalid_request("stream_options must be an object", "stream_options");
    out.include_usage = json_bool(*options, "include_usage", false);
    if (const Json* obfuscation = present_member(*options, "include_obfuscation")) {
      if (!obfuscation->is_boolean()) {
        throw_invalid_request("include_obfuscation must be a boolean", "stream_options");
      }
    }
  }
  out.timings_per_token = json_bool(body, "timings_per_token", false);
  out.return_progress = json_bool(body, "return_progress", false);
}

// max_completion_tokens wins, and max_tokens is read only when the first is absent. A client value
// of 0 counts as given: it is stored and sets the from-client flag, whereas the server default
// leaves that flag false.
void parse_output_limit(const Json& body, std::uint32_t default_max_tokens, ChatCompletionRequest& out) {
  const char* key = "max_completion_tokens";
  std::optional<std::int32_t> limit = json_int(body, key);
  if (!limit) {
    // key follows the field actually read, so the range error below names the one the client sent.
    key = "max_tokens";
    limit = json_int(body, key);
  }
  if (!limit) {
    out.request.max_output_tokens = default_max_tokens;
    return;
  }
  // Has to come before the cast, which would turn -1 into 4294967295.
  if (*limit < 0) throw_invalid_request(std::string(key) + " must be nonnegative", key);
  out.request.max_output_tokens = static_cast<std::uint32_t>(*limit);
  out.max_output_tokens_from_client = true;
}

// The value inside kwargs is used when present, otherwise the top-level one. Absent inside and
// true outside gives true, false inside and absent outside gives false, and true against false is
// an error, not a silent override.
std::optional<bool> merge_template_option(const Json& kwargs, const char* key,
                                          std::optional<bool> top_level) {
  const std::optional<bool> inner = json_optional_bool(kwargs, key);
  if (!inner) return top_level;
  if (top_level && *top_level != *inner) {
    throw_invalid_request(std::string("conflicting ") + key + " values", key, "conflicting_template_option");
  }
  return inner;
}

}  // namespace

std::optional<ReasoningEffort> parse_reasoning_effort(const Json& body) {
  const Json* value = present_member(body, "reasoning_effort");
  if (value == nullptr) return std::nullopt;
  const std::string param = "reasoning_effort";
  if (!value->is_string()) throw_invalid_request("reasoning_effort must be a string or null", param);
  const auto effort = reasoning_effort_from_word(value->get_ref<const std::string&>());
  if (!effort) {
    throw_invalid_request("reasoning_effort must be one of none, minimal, low, medium, high, xhigh, or max",
                          param);
  }
  return effort;
}

void parse_chat_template_kwargs(const Json& body, GenerationRequest& request) {
  // Both top-level values are stored first because the merge below takes them as its starting
  // point. Without kwargs they stand as they are.
  request.enable_thinking = json_optional_bool(body, "enable_thinking");
  request.preserve_thinking = json_optional_bool(body, "preserve_thinking");
  const Json* kwargs = present_member(body, "chat_template_kwargs");
  if (kwargs == nullptr) return;
  if (!kwargs->is_object()) {
    throw_invalid_request("chat_template_kwargs must be an object", "chat_template_kwargs");
  }
  // Keeps the whole object as text, including the two thinking keys. The merge that follows
  // changes only the separate fields, not this text.
  request.chat_template_kwargs = dump_compact(*kwargs);
  request.enable_thinking = merge_template_option(*kwargs, "enable_thinking", request.enable_thinking);
  request.preserve_thinking = merge_template_option(*kwargs, "preserve_thinking", request.preserve_thinking);
}

ChatCompletionRequest parse_chat_completion_request(const Json& body, std::uint32_t default_max_tokens,
                                                    const std::string& public_model_id) {
  if (!body.is_object()) throw_invalid_request("request body must be a JSON object");
  check_chat_unsupported_fields(body);
  check_constrained_decoding(body);
  check_repetition_penalty(body);

  ChatCompletionRequest out;
  GenerationRequest& request = out.request;
  auto model = body.find("model");
  // A model that is not a string, such as 7, is treated like a missing one and falls back to the
  // public id. Only when that id is empty too is the request refused.
  if (model != body.end() && model->is_string() && !model->get_ref<const std::string&>().empty()) {
    out.model = model->get<std::string>();
  } else if (!public_model_id.empty()) {
    out.model = public_model_id;
  } else {
    throw_invalid_request("missing required field: model", "model");
  }

  // Read here but needed only at the end, where finish_chat_request receives it. Moving it would
  // change which error a body with several faults reports.
  const PromptCacheMode cache_mode = parse_prompt_cache_options(body);
  parse_chat_tools(body, request);
  parse_chat_tool_choice(body, request);
  parse_parallel_tool_calls(body, request);
  parse_chat_messages(body, request);
  parse_stop(body, request);

  RequestSampling& sampling = request.sampling;
  sampling.temperature = json_optional_number(body, "temperature");
  sampling.top_p = json_optional_number(body, "top_p");
  sampling.presence_penalty = json_optional_number(body, "presence_penalty");
  sampling.frequency_penalty = json_optional_number(body, "frequency_penalty");
  sampling.seed = parse_seed(body);
  sampling.top_k = json_int(body, "top_k");
  sampling.min_p = json_optional_number(body, "min_p");

  // Absent and 1 are accepted. Zero and negative counts are refused with the same error as larger
  // ones.
  const auto n = json_int(body, "n");
  if (n && *n != 1) {
    throw_invalid_request(
        "n requests multiple completions, while Drelix produces one completion per request; "
        "only n=1 is supported",
        "n", "n_not_supported");
  }
  parse_stream_options(body, out);
  parse_output_limit(body, default_max_tokens, out);
  request.reasoning_effort = parse_reasoning_effort(body);
  parse_chat_template_kwargs(body, request);
  finish_chat_request(request, cache_mode);
  return out;
}

}  // namespace drelix::serve
