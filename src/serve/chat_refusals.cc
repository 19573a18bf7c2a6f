/*
 * Rejects Chat Completions parameters whose effect cannot be delivered, while letting through
 * values that ask for nothing, such as an empty list, a zero bias or the default verbosity. The
 * three public functions read the body and either return or throw; they store nothing and share no
 * state. Malformed values are refused with an empty code, and well-formed but unsupported ones
 * with a specific code. The order of the checks decides which error a body with several problems
 * gets.
 */
#include "serve/chat_refusals.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "serve/api_error.h"
#include "serve/json_fields.h"

namespace drelix::serve {
namespace {

// Unlike a fixed-param helper, this takes the key, so the error names the field at fault. It does
// not return, and the checks rely on that when they go on to use the value.
[[noreturn]] void refuse(const char* key, std::string message, const char* code = "") {
  throw_invalid_request(std::move(message), key, code);
}

// An empty array passes because it offers no functions to call.
void check_functions(const Json& body) {
  const Json* v = present_member(body, "functions");
  if (v == nullptr) return;
  if (!v->is_array()) refuse("functions", "functions must be an array");
  if (!v->empty()) {
    refuse("functions",
           "non-empty legacy functions require the legacy prompt and single-function-call "
           "response contract, which Drelix does not expose; use tools instead",
           "legacy_tools_not_supported");
  }
}

// The strings "none" and "auto" pass, although nothing is stored from them. An object is refused
// with the unsupported code without looking inside it; other types and words count as malformed.
void check_function_call(const Json& body) {
  const Json* v = present_member(body, "function_call");
  if (v == nullptr) return;
  if (v->is_object()) {
    refuse("function_call",
           "a named legacy function_call requires forced tool invocation, which Drelix cannot "
           "guarantee",
           "legacy_tools_not_supported");
  }
  if (!v->is_string()) refuse("function_call", "function_call must be 'none', 'auto', or an object");
  if (*v != "none" && *v != "auto") {
    refuse("function_call", "function_call must be 'none', 'auto', or a named function choice");
  }
}

// Looks only at the values, since iterating a JSON object this way yields them without their keys.
// {"50": 0} passes and {"50": 0.5} is refused, as is a negative bias.
void check_logit_bias(const Json& body) {
  const Json* v = present_member(body, "logit_bias");
  if (v == nullptr) return;
  if (!v->is_object()) refuse("logit_bias", "logit_bias must be an object");
  for (const Json& bias : *v) {
    if (!bias.is_number()) refuse("logit_bias", "logit_bias values must be numbers");
    const double value = bias.get<double>();
    // The value is compared as a double, so 0, 0.0 and -0.0 are equally neutral.
    if (!std::isfinite(value) || value != 0.0) {
      refuse("logit_bias",
             "nonzero logit_bias requires per-token logit modification, which Drelix does not "
             "provide",
             "logit_bias_not_supported");
    }
  }
}

void check_logprobs(const Json& body) {
  if (json_bool(body, "logprobs", false)) {
    refuse("logprobs",
           "logprobs=true requires per-token log probabilities in the response, which Drelix "
           "does not provide",
           "logprobs_not_supported");
  }
  // Checked on its own, even when logprobs is absent or false. Zero passes; any other integer,
  // negative ones included, is refused.
  const auto top = json_int(body, "top_logprobs");
  if (top && *top != 0) {
    refuse("top_logprobs",
           "nonzero top_logprobs requires alternative-token probabilities in the response, which "
           "Drelix does not provide",
           "logprobs_not_supported");
  }
}

void check_response_format(const Json& body) {
  const Json* v = present_member(body, "response_format");
  if (v == nullptr) return;
  // Only an object is searched, and the test below checks is_object first, so type is dereferenced
  // only when it was found.
  auto type = v->is_object() ? v->find("type") : v->end();
  if (!v->is_object() || type == v->end() || !type->is_string()) {
    refuse("response_format", "response_format must contain a string type");
  }
  // {"type":"text"} passes, and further keys beside type are not looked at. {"type":"json_object"}
  // is well formed, so it gets the unsupported code, whereas {} fails above as malformed.
  if (*type != "text") {
    refuse(
        "response_format",
        R"(this response_format requires constrained output, which Drelix cannot guarantee; only {"type":"text"} is available)",
        "response_format_not_supported");
  }
}

// The list must ask for text and nothing else: ["text"] passes, while ["text","audio"] is refused
// at its second entry. An empty list is malformed, not a request for the default.
void check_modalities(const Json& body) {
  const Json* v = present_member(body, "modalities");
  if (v == nullptr) return;
  if (!v->is_array() || v->empty()) refuse("modalities", "modalities must be a non-empty array");
  for (const Json& entry : *v) {
    if (!entry.is_string()) refuse("modalities", "modalities entries must be strings");
    if (entry != "text") {
      refuse("modalities",
             "the requested output modality requires non-text generation, while Drelix produces "
             "text only",
             "modality_not_supported");
    }
  }
}

// For web_search_options and moderation, being present is enough to be refused, whatever the
// value. The other two fields have a neutral value that passes: "medium" for verbosity and false
// for store.
void check_verbosity_and_store(const Json& body) {
  if (present_member(body, "web_search_options") != nullptr) {
    refuse("web_search_options",
           "web_search_options requests hosted web search and citations, which Drelix does not "
           "provide",
           "web_search_not_supported");
  }
  if (present_member(body, "moderation") != nullptr) {
    refuse("moderation",
           "moderation requests input/output moderation behavior, which Drelix does not provide",
           "moderation_not_supported");
  }
  if (const Json* v = present_member(body, "verbosity")) {
    // Separates unknown words from known but unsupported ones. "loud" fails here as malformed,
    // while "low" gets past and is refused below with its own code. The is_string test also guards
    // the string read in that later message.
    if (!v->is_string() || (*v != "low" && *v != "medium" && *v != "high")) {
      refuse("verbosity", "verbosity must be 'low', 'medium', or 'high'");
    }
    if (*v != "medium") {
      refuse("verbosity",
             "verbosity='" + v->get<std::string>() +
                 "' requires an output-length style constraint that Drelix cannot guarantee; the "
                 "default 'medium' value is accepted",
             "verbosity_not_supported");
    }
  }
  if (json_bool(body, "store", false)) {
    refuse("store",
           "store=true requires a retrievable stored Chat Completion, which Drelix does not "
           "provide",
           "store_not_supported");
  }
}

}  // namespace

// The sequence is visible to clients: a body with both non-empty functions and store=true is told
// about functions first.
void check_chat_unsupported_fields(const Json& body) {
  check_functions(body);
  check_function_call(body);
  check_logit_bias(body);
  check_logprobs(body);
  check_response_format(body);
  check_modalities(body);
  check_verbosity_and_store(body);
}

void check_constrained_decoding(const Json& body) {
  static constexpr std::array<const char*, 6> kKeys = {
      "grammar", "structured_outputs", "guided_json", "guided_regex", "guided_choice", "guided_grammar"};
  for (const char* key : kKeys) {
    const Json* v = present_member(body, key);
    if (v == nullptr) continue;
    // The one tolerated value is an empty grammar string; an empty guided_regex is still refused.
    // The string_view makes this a comparison of text, since comparing two char pointers would
    // compare addresses.
    if (std::string_view(key) == "grammar" && v->is_string() && v->get_ref<const std::string&>().empty()) {
      continue;
    }
    refuse(key, std::string(key) + " requests constrained decoding, which Drelix does not provide",
           "constrained_decoding_not_supported");
  }
}

// Covers two unrelated fields, and the second is checked even when the first is absent. For the
// penalty, 1 and 1.0 both pass because the number is read as a double.
void check_repetition_penalty(const Json& body) {
  if (const Json* v = present_member(body, "repetition_penalty")) {
    if (!v->is_number()) refuse("repetition_penalty", "repetition_penalty must be a number");
    const double value = v->get<double>();
    if (!std::isfinite(value) || value != 1.0) {
      refuse("repetition_penalty",
             "a non-neutral repetition_penalty requires a sampler transform that Drelix does not "
             "provide; only repetition_penalty=1 is accepted",
             "repetition_penalty_not_supported");
    }
  }
  if (const Json* v = present_member(body, "mm_processor_kwargs")) {
    if (!v->is_object()) refuse("mm_processor_kwargs", "mm_processor_kwargs must be an object");
    // Null entries override nothing, so {} and {"size": null} pass, while a single non-null entry
    // is refused without regard to its key.
    for (const Json& entry : *v) {
      if (!entry.is_null()) {
        refuse("mm_processor_kwargs",
               "mm_processor_kwargs contains a non-null preprocessing override that Drelix's "
               "fixed Vision frontend cannot apply",
               "mm_processor_kwargs_not_supported");
      }
    }
  }
}

}  // namespace drelix::serve
