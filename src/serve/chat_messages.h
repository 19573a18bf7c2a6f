// The messages array of a Chat Completions body: roles, the fields each role
// may carry, tool calls, reasoning and refusals of assistant history, and
// message content with its media URLs. Reads in array order and throws the
// first 400 error (param "messages").
#pragma once

#include <cstddef>
#include <string>

#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

void parse_chat_messages(const Json& body, GenerationRequest& request);

// One element at index `index`.
RequestMessage parse_chat_message_role(const Json& element, std::size_t index);

MessageRole parse_chat_role(const std::string& word);

// Appends the parts of `content` to `message` (role already set).
void parse_chat_content(const Json& content, RequestMessage& message, std::size_t index);

// The source of an image_url or video_url part: kind URL or data URI and the
// URL text as given.
MediaSource parse_chat_media_url(const Json& part, const std::string& key, bool honour_detail);

}  // namespace drelix::serve
