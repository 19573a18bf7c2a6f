#include "serve/request_resolution.h"

#include <cmath>

#include "serve/api_error.h"
#include "serve/identifiers.h"

namespace drelix::serve {
namespace {

[[noreturn]] void template_error(std::string message, std::string param, const char* code) {
  throw_invalid_request(std::move(message), std::move(param), code);
}

void check_range(const std::optional<float>& value, double low, double high, const char* name,
                 const char* range) {
  if (value && (*value < low || *value > high)) {
    throw_invalid_request(std::string(name) + " must be in " + range, name);
  }
}

}  // namespace

std::optional<bool> read_template_bool_option(Json& kwargs, const std::string& key,
                                              std::optional<bool> request_value) {
  auto it = kwargs.find(key);
  if (it != kwargs.end() && !it->is_null()) {
    if (!it->is_boolean()) template_error(key + " must be a boolean", key, "invalid_template_option");
    const bool value = it->get<bool>();
    if (request_value && *request_value != value) {
      template_error("conflicting " + key + " values", key, "conflicting_template_option");
    }
    kwargs.erase(it);
    return value;
  }
  if (it != kwargs.end()) kwargs.erase(it);
  return request_value;
}

ThinkingOptions resolve_thinking_options(const GenerationRequest& request,
                                         const GenerationDefaults& defaults) {
  Json kwargs = Json::object();
  if (!request.chat_template_kwargs.empty()) {
    // The text was written by a parser from a bounded request body.
    kwargs = parse_ordered_json(request.chat_template_kwargs).value_or(Json());
  }
  if (!kwargs.is_object()) {
    template_error("chat_template_kwargs must be an object", "chat_template_kwargs",
                   "invalid_template_option");
  }
  const std::optional<bool> enable =
      read_template_bool_option(kwargs, "enable_thinking", request.enable_thinking);
  const std::optional<bool> preserve =
      read_template_bool_option(kwargs, "preserve_thinking", request.preserve_thinking);

  std::optional<ReasoningEffort> effort = request.reasoning_effort;
  auto it = kwargs.find("reasoning_effort");
  if (it != kwargs.end() && !it->is_null()) {
    if (!it->is_string()) {
      template_error("reasoning_effort must be a string", "reasoning_effort", "invalid_template_option");
    }
    const auto level = reasoning_effort_from_word(it->get_ref<const std::string&>());
    if (!level) template_error("invalid reasoning_effort", "reasoning_effort", "invalid_template_option");
    if (effort && *effort != *level) {
      template_error("conflicting reasoning_effort values", "reasoning_effort",
                     "conflicting_template_option");
    }
    effort = level;
  }
  if (it != kwargs.end()) kwargs.erase(it);

  ThinkingOptions out;
  out.enable_thinking = enable ? enable : defaults.enable_thinking;
  out.preserve_thinking = preserve ? preserve : defaults.preserve_thinking;
  out.chat_template_kwargs = dump_compact(kwargs);
  if (effort) {
    const bool on = *effort != ReasoningEffort::None;
    if (enable && *enable != on) {
      template_error("reasoning effort conflicts with enable_thinking", "reasoning_effort",
                     "conflicting_template_option");
    }
    out.enable_thinking = on;
    out.reasoning_effort = effort;
  }
  if (request.continue_final_message && out.enable_thinking.value_or(false)) {
    template_error("assistant prefill cannot be combined with enabled thinking", "messages",
                   "assistant_prefill_not_supported");
  }
  return out;
}

SamplingOverrides validate_sampling(const RequestSampling& q, const GenerationDefaults& defaults) {
  SamplingOverrides s = defaults.sampling;
  const auto narrow = [](const std::optional<double>& v, std::optional<float>& out) {
    if (v) out = static_cast<float>(*v);
  };
  narrow(q.temperature, s.temperature);
  narrow(q.top_p, s.top_p);
  narrow(q.min_p, s.min_p);
  narrow(q.presence_penalty, s.presence_penalty);
  narrow(q.frequency_penalty, s.frequency_penalty);
  if (q.top_k) s.top_k = q.top_k;
  if (q.seed) {
    s.seed = q.seed;
  } else if (!s.seed) {
    s.seed = secure_random_u64();
  }
  for (const auto* value : {&s.temperature, &s.top_p, &s.min_p, &s.presence_penalty, &s.frequency_penalty}) {
    if (*value && !std::isfinite(**value)) {
      throw_invalid_request("sampling parameters must be finite", "sampling");
    }
  }
  check_range(s.temperature, 0, 2, "temperature", "[0,2]");
  check_range(s.top_p, 0, 1, "top_p", "[0,1]");
  if (s.top_k && (*s.top_k < 0 || *s.top_k > 20)) throw_invalid_request("top_k must be in [0,20]", "top_k");
  check_range(s.min_p, 0, 1, "min_p", "[0,1]");
  check_range(s.presence_penalty, -2, 2, "presence_penalty", "[-2,2]");
  check_range(s.frequency_penalty, -2, 2, "frequency_penalty", "[-2,2]");
  if (defaults.greedy) s.temperature = 0.0f;
  return s;
}

RequestOptions resolve_sampling(const GenerationRequest& request, const GenerationDefaults& defaults,
                                const ThinkingOptions& thinking, bool cache_participation) {
  RequestOptions options;
  options.max_new_tokens = request.max_output_tokens;
  options.cache_participation = cache_participation;
  if (thinking.enable_thinking.value_or(true)) {
    options.thinking_budget = request.thinking_budget ? request.thinking_budget : defaults.thinking_budget;
  }
  options.sampling = validate_sampling(request.sampling, defaults);
  options.raw_output = false;
  options.keep_special_tokens =
      (!request.tools.empty() && request.tool_choice != ToolChoice::None) || has_tool_history(request);
  options.tool_call_limit = request.tool_name_max_length;
  const std::size_t per_string = request.stop_in_reasoning ? 2 : 1;
  options.stop_strings.reserve(request.stop.size() * per_string);
  for (const std::string& text : request.stop) {
    if (text.empty()) continue;
    options.stop_strings.push_back({text, OutputChannel::Content, false});
    if (request.stop_in_reasoning) options.stop_strings.push_back({text, OutputChannel::Reasoning, false});
  }
  return options;
}

}  // namespace drelix::serve
