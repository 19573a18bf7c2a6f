// The tool side of a Chat Completions body: tools, tool_choice and
// parallel_tool_calls, read in that order before the messages. The function
// name check is shared with the message parser and the Responses parser.
#pragma once

#include <string>

#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

// The object's `name` when it is a string matching [A-Za-z0-9_-]{1,64};
// else "function name must be a string" / "function name must match
// [A-Za-z0-9_-]{1,64}" with the given param.
std::string check_function_name(const Json& object, const std::string& param);

void parse_chat_tools(const Json& body, GenerationRequest& request);
void parse_chat_tool_choice(const Json& body, GenerationRequest& request);
void parse_chat_allowed_tools(const Json& allowed, GenerationRequest& request);
void parse_parallel_tool_calls(const Json& body, const GenerationRequest& request);

}  // namespace drelix::serve
