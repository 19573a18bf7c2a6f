// The `input` member of a Responses request: one string or an array of
// Items, turned into this turn's conversation messages and the canonical
// Items (plain, key-sorted JSON objects with ids) that the response store
// keeps. Owns the Item loop, message Items with their content parts and
// media, per-part prompt-cache breakpoints and Item ids; the history Items
// (function calls, their outputs, reasoning) are responses_history.h.
// Every refusal is a 400 with param "input". Pure; the parser's thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "serve/responses_request.h"

namespace drelix::serve {

// Fills record.input_messages and record.input_items; registers the function
// identities that history Items name.
void parse_responses_input(const Json& input, OpenAIResponsesRequest& record);

std::pair<RequestMessage, SortedJson> parse_input_message(const Json& item, std::size_t index);

// Appends one content part of a `role` message and its canonical form.
void parse_input_content_part(const Json& part, MessageRole role, RequestMessage& message,
                              SortedJson& canonical_content);

// Appends a text part; with a source part its breakpoint is read and its
// optional members are copied into the canonical form.
void append_text_part(RequestMessage& message, SortedJson& canonical_content, std::string text,
                      const std::string& type_name, const Json* source);

// A text part with type "input_text"; with a source part its breakpoint is
// read.
ContentPart make_input_text_part(std::string text, const Json* source);

MediaSource parse_input_image(const Json& part);
MediaSource parse_input_video(const Json& part);

// Sets the part's explicit breakpoint when `source` asks for one.
void mark_cache_breakpoint(ContentPart& part, const Json& source);

// The Item's "id" (a non-empty string) or prefix + "_" + 32 random hex
// digits when it has none.
std::string input_item_id(const Json& item, const std::string& prefix);

}  // namespace drelix::serve
