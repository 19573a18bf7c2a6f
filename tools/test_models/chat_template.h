// The ChatML chat template of the generated test models: system and developer
// turns, media placeholders, thinking blocks and tool calls in the XML-like
// form "<tool_call><function=...><parameter=...>" with tool responses.
#pragma once

#include <string_view>

namespace drelix::tools {

std::string_view test_chat_template();

}  // namespace drelix::tools
