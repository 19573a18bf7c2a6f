// Refusals of Chat Completions parameters that ask for features Drelix does
// not provide. They run before anything else of the body is read, in this
// order, and either return or throw the first 400 error. Pure.
#pragma once

#include "serve/json_text.h"

namespace drelix::serve {

// functions, function_call, logit_bias, logprobs, top_logprobs,
// response_format, modalities, web_search_options, moderation, verbosity, store.
void check_chat_unsupported_fields(const Json& body);
// grammar, structured_outputs, guided_json, guided_regex, guided_choice,
// guided_grammar.
void check_constrained_decoding(const Json& body);
// repetition_penalty, mm_processor_kwargs.
void check_repetition_penalty(const Json& body);

}  // namespace drelix::serve
