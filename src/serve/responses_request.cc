/*
 * Checks the JSON body of a Responses request, or of its token-counting counterpart, and fills one
 * OpenAIResponsesRequest record from it. Both entry points first screen the member names, then
 * refuse known but unsupported features, then run the same core parser; the full request goes on
 * to prompt-cache finishing, storage, streaming, metadata and sampling. The first member that
 * fails ends parsing with an exception, so the order of the calls decides which error a client
 * sees. Some later steps also depend on what earlier ones left in the record, notably the tool
 * checks and the output limit.
 */
#include "serve/responses_request.h"

#include <array>
#include <utility>

#include "serve/api_error.h"
#include "serve/json_fields.h"
#include "serve/prompt_cache.h"
#include "serve/responses_input.h"
#include "serve/responses_tools.h"

namespace drelix::serve {
namespace {

// Being listed only gets a name past the first screen. Members such as "prompt" and "moderation"
// are here although they are refused later, so that the client gets their specific code and not
// "unknown_parameter".
const KeySet& responses_keys() {
  static const KeySet keys{"background",
                           "chat_template_kwargs",
                           "client_metadata",
                           "context_management",
                           "conversation",
                           "include",
                           "input",
                           "instructions",
                           "max_output_tokens",
                           "max_tool_calls",
                           "metadata",
                           "model",
                           "moderation",
                           "parallel_tool_calls",
                           "previous_response_id",
                           "preserve_thinking",
                           "prompt",
                           "prompt_cache_key",
                           "prompt_cache_options",
                           "prompt_cache_retention",
                           "reasoning",
                           "safety_identifier",
                           "service_tier",
                           "store",
                           "stream",
                           "stream_options",
                           "temperature",
                           "text",
                           "tool_choice",
                           "tools",
                           "top_logprobs",
                           "top_p",
                           "truncation",
                           "user"};
  return keys;
}

// A narrower list: "temperature", "stream" or "store" is an unknown parameter when only tokens are
// counted. "personality" is listed so that its own refusal can be reached.
const KeySet& input_tokens_keys() {
  static const KeySet keys{"chat_template_kwargs",
                           "conversation",
                           "input",
                           "instructions",
                           "model",
                           "parallel_tool_calls",
                           "personality",
                           "previous_response_id",
                           "preserve_thinking",
                           "reasoning",
                           "text",
                           "tool_choice",
                           "tools",
                           "truncation"};
  return keys;
}

// The options other than "effort" are listed so that they reach the loop in
// parse_responses_reasoning, which refuses them with "reasoning_option_not_supported" and not the
// generic code.
const KeySet& reasoning_keys() {
  static const KeySet keys{"effort", "context", "summary", "generate_summary", "mode"};
  return keys;
}

const KeySet& text_keys() {
  static const KeySet keys{"format", "verbosity"};
  return keys;
}

const KeySet& stream_options_keys() {
  static const KeySet keys{"include_obfuscation"};
  return keys;
}

// The noreturn mark tells the compiler that code after a failed check is not reached, so callers
// can go on to use the value without an else. Note that param comes first here but second in
// throw_invalid_request.
[[noreturn]] void refuse(const std::string& param, const std::string& message, const std::string& code = {}) {
  throw_invalid_request(message, param, code);
}

void parse_stream_options(const Json& body) {
  const Json* options = present_member(body, "stream_options");
  if (options == nullptr) return;
  if (!options->is_object()) refuse("stream_options", "stream_options must be an object");
  reject_unsupported_members(*options, stream_options_keys(), "stream_options");
  // The flag is checked for its type only; its value is not recorded.
  const Json* obfuscation = present_member(*options, "include_obfuscation");
  if (obfuscation != nullptr && !obfuscation->is_boolean()) {
    refuse("stream_options", "stream_options.include_obfuscation must be a boolean");
  }
}

// Steps 9 to 18 of the full request: members only POST /v1/responses has.
void parse_response_only_members(const Json& body, OpenAIResponsesRequest& record) {
  if (const Json* value = present_member(body, "client_metadata"); value && !value->is_object()) {
    refuse("client_metadata", "client_metadata must be an object or null", "invalid_type");
  }
  // An explicit false is accepted, since it asks for what the server does anyway.
  if (json_bool(body, "background", false)) {
    refuse("background", "background execution is not supported", "background_not_supported");
  }
  if (const Json* include = present_member(body, "include")) {
    if (!include->is_array()) refuse("include", "include must be an array");
    // An empty list asks for nothing extra and passes; one entry of whatever kind is enough for a
    // refusal.
    if (!include->empty()) {
      refuse("include", "the requested additional response fields have no available response representation",
             "include_not_supported");
    }
  }
  parse_stream_options(body);
  if (const Json* tier = present_member(body, "service_tier")) {
    if (!tier->is_string()) refuse("service_tier", "service_tier must be a string");
    // Both accepted words end up as "default" in the rendered response, because the tier is not
    // stored in the record.
    if (*tier != "auto" && *tier != "default") {
      refuse("service_tier", "the requested service tier is not provided by this local server",
             "service_tier_not_supported");
    }
  }
  // The range is tested before support, so 21 is reported as out of range, 5 as not supported, and
  // 0 passes.
  if (std::optional<std::int32_t> top = json_int(body, "top_logprobs")) {
    if (*top < 0 || *top > 20) refuse("top_logprobs", "top_logprobs must be in [0,20]");
    if (*top > 0) {
      refuse("top_logprobs", "the Engine does not return token log probabilities", "logprobs_not_supported");
    }
  }
  if (std::optional<std::int32_t> calls = json_int(body, "max_tool_calls")) {
    if (*calls < 0) refuse("max_tool_calls", "max_tool_calls must be non-negative");
    record.max_tool_calls = calls;
  }
  // Both bounds are allowed. An absent temperature leaves the sampling field untouched, which
  // keeps "not given" distinct from an explicit 0.
  if (std::optional<double> temperature = json_number(body, "temperature")) {
    if (*temperature < 0 || *temperature > 2) refuse("temperature", "temperature must be in [0,2]");
    record.request.sampling.temperature = temperature;
  }
  if (std::optional<double> top_p = json_number(body, "top_p")) {
    if (*top_p < 0 || *top_p > 1) refuse("top_p", "top_p must be in [0,1]");
    record.request.sampling.top_p = top_p;
  }
  // The limit is kept twice: the signed optional is echoed to the client and stays null when none
  // was sent, while the unsigned copy replaces the default that parse_responses_core stored. This
  // must therefore run after the core parser. The sign test comes before the cast, which would
  // turn -1 into 4294967295.
  if (std::optional<std::int32_t> limit = json_int(body, "max_output_tokens")) {
    if (*limit < 0) refuse("max_output_tokens", "max_output_tokens must be non-negative");
    record.max_output_tokens = limit;
    record.request.max_output_tokens = static_cast<std::uint32_t>(*limit);
  }
}

}  // namespace

// Unlike the top-level screen, this one lets an unknown member pass if its value is null. The
// error names the enclosing object as param and puts the offending key in the message.
void reject_unsupported_members(const Json& object, const KeySet& allowed, const std::string& param) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_null() || allowed.count(it.key()) != 0) continue;
    throw_invalid_request("unsupported " + param + " member: " + it.key(), param, "parameter_not_supported");
  }
}

void require_json_object(const Json& value, const std::string& what) {
  if (!value.is_object()) throw_invalid_request(what + " must be a JSON object");
}

// Looks at names only, so an unknown member is refused even when its value is null. The body must
// already be known to be an object, because it.key() is not valid for other JSON types.
void reject_unknown_responses_fields(const Json& body, const KeySet& allowed) {
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (allowed.count(it.key()) == 0) {
      refuse(it.key(), "unknown parameter: " + it.key(), "unknown_parameter");
    }
  }
}

// Rows are tried in table order, so a body with both "conversation" and "prompt" is refused for
// "conversation".
void check_responses_unsupported_fields(const Json& body) {
  struct Row {
    const char* key;
    const char* code;
    const char* message;
  };
  static constexpr std::array<Row, 4> kRows{{
      {"conversation", "conversations_not_supported",
       "conversation requires an OpenAI Conversations resource"},
      {"prompt", "prompt_templates_not_supported", "prompt requires an OpenAI prompt-template resource"},
      {"context_management", "context_management_not_supported",
       "context_management requires an API compaction pipeline"},
      {"moderation", "moderation_not_supported",
       "moderation changes request acceptance and output but no moderator is configured"},
  }};
  for (const Row& row : kRows) {
    if (present_member(body, row.key) != nullptr) refuse(row.key, row.message, row.code);
  }
}

void parse_responses_reasoning(const Json& body, OpenAIResponsesRequest& record) {
  const Json* reasoning = present_member(body, "reasoning");
  if (reasoning == nullptr) return;
  const std::string param = "reasoning";
  if (!reasoning->is_object()) refuse(param, "reasoning must be an object");
  reject_unsupported_members(*reasoning, reasoning_keys(), param);
  // Runs before effort is read, so a request with a valid effort and a "summary" is still refused
  // rather than half applied.
  for (const char* key : {"context", "summary", "generate_summary", "mode"}) {
    if (present_member(*reasoning, key) != nullptr) {
      refuse(param,
             "reasoning." + std::string(key) + " changes reasoning input or output and is not supported",
             "reasoning_option_not_supported");
    }
  }
  const Json* effort = present_member(*reasoning, "effort");
  if (effort == nullptr) return;
  if (!effort->is_string()) refuse(param, "reasoning.effort must be a string");
  // The string test above has to come first, as get_ref throws the JSON library's own type error
  // on a mismatch, which would bypass the refusal for this parameter.
  std::optional<ReasoningEffort> value = reasoning_effort_from_word(effort->get_ref<const std::string&>());
  if (!value) {
    refuse(param, "reasoning.effort must be one of none, minimal, low, medium, high, xhigh, or max");
  }
  record.request.reasoning_effort = value;
}

// Stores nothing: the accepted settings are the ones the engine already follows, and the response
// envelope writes the plain text format as a constant.
void parse_responses_text(const Json& body) {
  const Json* text = present_member(body, "text");
  if (text == nullptr) return;
  const std::string param = "text";
  if (!text->is_object()) refuse(param, "text must be an object");
  reject_unsupported_members(*text, text_keys(), param);
  if (const Json* format = present_member(*text, "format")) {
    // For a value that is not an object, type is set to end() so that it is always a valid
    // iterator; the tests below then short-circuit before it is dereferenced.
    auto type = format->is_object() ? format->find("type") : format->end();
    if (!format->is_object() || type == format->end() || !type->is_string()) {
      refuse(param, "text.format must be a typed object");
    }
    // The size test makes {"type":"text"} the one accepted form. {"type":"text","strict":true} is
    // refused just like {"type":"json_schema"}, so no extra format option is dropped silently.
    if (*type != "text" || format->size() != 1) {
      refuse(param,
             "structured text output requires constrained decoding, which the Engine does not "
             "provide",
             "structured_outputs_not_supported");
    }
  }
  if (const Json* verbosity = present_member(*text, "verbosity")) {
    if (!verbosity->is_string()) refuse(param, "text.verbosity must be a string");
    const auto& word = verbosity->get_ref<const std::string&>();
    if (word != "medium") {
      refuse(param, "text.verbosity '" + word + "' cannot be enforced by the Engine",
             "verbosity_not_supported");
    }
  }
}

// Nothing is recorded, since the envelope always reports "disabled"; accepting another word would
// make that echo untrue.
void parse_truncation(const Json& body) {
  const Json* truncation = present_member(body, "truncation");
  if (truncation == nullptr) return;
  if (!truncation->is_string()) refuse("truncation", "truncation must be a string");
  if (*truncation != "disabled") {
    refuse("truncation", "truncation 'auto' would discard input Items and is not supported",
           "truncation_not_supported");
  }
}

// The option can be given at the top level, inside chat_template_kwargs, or in both places if the
// values agree. Top true with nested false is refused; nested false alone gives false. When
// neither is given the field keeps its initial state.
void parse_responses_preserve_thinking(const Json& body, OpenAIResponsesRequest& record) {
  const std::optional<bool> top = json_optional_bool(body, "preserve_thinking");
  if (top) record.request.preserve_thinking = top;
  const Json* kwargs = present_member(body, "chat_template_kwargs");
  if (kwargs == nullptr) return;
  if (!kwargs->is_object()) refuse("chat_template_kwargs", "chat_template_kwargs must be an object");
  // The whole object is kept as text, including a nested preserve_thinking, which is also read out
  // separately below.
  record.request.chat_template_kwargs = dump_compact(*kwargs);
  const Json* nested = present_member(*kwargs, "preserve_thinking");
  if (nested == nullptr) return;
  if (!nested->is_boolean()) {
    refuse("chat_template_kwargs", "chat_template_kwargs.preserve_thinking must be a boolean or null");
  }
  // Tests whether top holds a value before comparing, so an omitted top-level option does not
  // count as false and cannot conflict.
  if (top && *top != nested->get<bool>()) {
    refuse("preserve_thinking", "conflicting preserve_thinking values", "conflicting_template_option");
  }
  record.request.preserve_thinking = nested->get<bool>();
}

void parse_metadata(const Json& body, OpenAIResponsesRequest& record) {
  const Json* metadata = present_member(body, "metadata");
  if (metadata == nullptr) return;
  const std::string param = "metadata";
  if (!metadata->is_object()) refuse(param, "metadata must be an object");
  // Sixteen entries pass and seventeen are refused. Every entry is checked before the record is
  // touched.
  if (metadata->size() > 16) refuse(param, "metadata supports at most 16 entries");
  for (auto it = metadata->begin(); it != metadata->end(); ++it) {
    // The order of the tests matters: is_string has to hold before get_ref may read the value as a
    // string.
    if (it.key().size() > 64 || !it->is_string() || it->get_ref<const std::string&>().size() > 512) {
      refuse(param,
             "metadata keys must be at most 64 characters and string values at most 512 "
             "characters");
    }
  }
  record.metadata = SortedJson(*metadata);
}

// Holds the steps that both entry points share. Input is optional here, and without it the message
// and item lists stay as the record was constructed. The output limit is set to the default as the
// last step; only the full request replaces it afterwards.
OpenAIResponsesRequest parse_responses_core(const Json& body, std::uint32_t default_max_tokens) {
  OpenAIResponsesRequest record;
  auto model = body.find("model");
  if (model == body.end() || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    refuse("model", "missing required field: model");
  }
  record.model = model->get<std::string>();
  // Comes before the tool parsers, so function identities named by history Items are already
  // registered when the declared tools are read.
  if (const Json* input = present_member(body, "input")) parse_responses_input(*input, record);
  if (const Json* instructions = present_member(body, "instructions")) {
    if (!instructions->is_string()) refuse("instructions", "instructions must be a string");
    record.instructions = instructions->get<std::string>();
  }
  if (const Json* previous = present_member(body, "previous_response_id")) {
    if (!previous->is_string() || previous->get_ref<const std::string&>().empty()) {
      refuse("previous_response_id", "previous_response_id must be a non-empty string");
    }
    record.previous_response_id = previous->get<std::string>();
  }
  parse_responses_tools(body, record);
  parse_responses_tool_choice(body, record);
  record.parallel_tool_calls = json_bool(body, "parallel_tool_calls", true);
  // Needs the results of both tool parsers above. With false, a request passes only if it has no
  // tools or if tool_choice is None, because then no calls can run in parallel.
  if (!record.parallel_tool_calls && !record.request.tools.empty() &&
      record.request.tool_choice != ToolChoice::None) {
    refuse("parallel_tool_calls",
           "parallel_tool_calls=false cannot be guaranteed when callable tools are present",
           "parallel_tool_calls_not_supported");
  }
  parse_responses_reasoning(body, record);
  parse_responses_text(body);
  parse_truncation(body);
  parse_responses_preserve_thinking(body, record);
  record.request.max_output_tokens = default_max_tokens;
  return record;
}

OpenAIResponsesRequest parse_responses_request(const Json& body, std::uint32_t default_max_tokens) {
  require_json_object(body, "request body");
  reject_unknown_responses_fields(body, responses_keys());
  check_responses_unsupported_fields(body);
  const PromptCacheMode cache_mode = parse_prompt_cache_options(body);
  OpenAIResponsesRequest record = parse_responses_core(body, default_max_tokens);
  // The finisher sees this turn's messages: their breakpoints are capped
  // with the tools' and the request-level boundary ends the input, as for
  // Chat Completions (with no messages it would land on the last tool).
  record.request.messages = std::move(record.input_messages);
  finish_chat_request(record.request, cache_mode);
  record.input_messages = std::move(record.request.messages);
  // A moved-from vector is valid but its contents are unspecified; clearing it guarantees that the
  // embedded request holds no messages.
  record.request.messages.clear();
  record.store = json_bool(body, "store", true);
  record.stream = json_bool(body, "stream", false);
  parse_metadata(body, record);
  // Last, because it overwrites the default output limit from the core parser.
  parse_response_only_members(body, record);
  return record;
}

// Skips the prompt-cache finisher and the members that only a full request reads, so store,
// stream, metadata and sampling keep the record's initial values.
OpenAIResponsesRequest parse_responses_input_tokens_request(const Json& body,
                                                            std::uint32_t default_max_tokens) {
  require_json_object(body, "request body");
  reject_unknown_responses_fields(body, input_tokens_keys());
  check_responses_unsupported_fields(body);
  if (present_member(body, "personality") != nullptr) {
    refuse("personality", "personality changes prompt construction and is not supported",
           "personality_not_supported");
  }
  return parse_responses_core(body, default_max_tokens);
}

}  // namespace drelix::serve
