#pragma once

#include <string>

#include "models/qwen3_5/frontend/prompt_input.h"

namespace drelix::testing {

// A conversation of one user message with `text`.
inline PromptInput user_says(const std::string& text) {
  PromptInput input;
  PromptMessage message;
  PromptPart part;
  part.text = text;
  message.content.push_back(part);
  input.messages.push_back(message);
  return input;
}

}  // namespace drelix::testing
