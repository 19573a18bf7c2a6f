/*
 * Converts the content of one chat message, given as a string or an array of typed parts, into
 * ContentPart entries appended to that message. Media parts go through parse_chat_media_url, which
 * classifies the address but fetches and decodes nothing. Which part types are allowed depends on
 * the message's role. Any refusal is thrown as an invalid-request error on "messages".
 */
#include <string>

#include "serve/api_error.h"
#include "serve/chat_messages.h"
#include "serve/json_fields.h"
#include "serve/prompt_cache.h"

namespace drelix::serve {
namespace {

const std::string kParam = "messages";

[[noreturn]] void refuse(std::string message, std::string code = {}) {
  throw_invalid_request(std::move(message), kParam, std::move(code));
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The key is both the field to read and the name used in error texts, so image and video parts
// share this code. The part must already be known to be an object, which parse_chat_content
// checks.
MediaSource parse_chat_media_url(const Json& part, const std::string& key, bool honour_detail) {
  auto it = part.find(key);
  if (it == part.end()) refuse(key + " content part must contain " + key);
  std::string url;
  if (it->is_string()) {
    url = it->get<std::string>();
  } else if (it->is_object()) {
    auto url_it = it->find("url");
    if (url_it == it->end() || !url_it->is_string()) refuse(key + " must contain a string url");
    url = url_it->get<std::string>();
    // Only image parts ask for this check. An absent detail and "auto" are accepted; any other
    // string is refused rather than silently ignored.
    if (honour_detail) {
      if (const Json* detail = present_member(*it, "detail")) {
        if (!detail->is_string()) refuse("image_url.detail must be a string");
        if (*detail != "auto") {
          refuse("image_url.detail='" + detail->get<std::string>() +
                     "' requests an explicit preprocessing profile that Drelix's fixed Vision "
                     "frontend cannot apply; use 'auto'",
                 "image_detail_not_supported");
        }
      }
    }
  } else {
    refuse(key + " must be a URL string or object");
  }
  if (url.empty()) refuse(key + " URL must not be empty");
  MediaSource source;
  // The prefix match is case-sensitive and decides the source kind; a bare path or another scheme
  // is refused.
  if (starts_with(url, "data:")) {
    source.kind = MediaSource::kDataUri;
  } else if (starts_with(url, "http://") || starts_with(url, "https://")) {
    source.kind = MediaSource::kUrl;
  } else {
    refuse(key + " must use HTTP(S) or a data URI");
  }
  source.location = std::move(url);
  return source;
}

// The role must be set in message before the call, since the part checks read it. The index
// appears only in an error text. Parts are appended as they are parsed, so a refusal leaves the
// earlier ones in message.
void parse_chat_content(const Json& content, RequestMessage& message, std::size_t index) {
  // A plain string becomes a single text part, even when it is empty.
  if (content.is_string()) {
    ContentPart part;
    part.text = content.get<std::string>();
    part.type_label = "text";
    message.content.push_back(std::move(part));
    return;
  }
  if (!content.is_array()) {
    refuse("message " + std::to_string(index) + " content must be a string or array");
  }
  const MessageRole role = message.role;
  for (const Json& element : content) {
    auto type_it = element.is_object() ? element.find("type") : element.end();
    if (!element.is_object() || type_it == element.end() || !type_it->is_string()) {
      refuse("message content parts must contain a string type");
    }
    const auto& type = type_it->get_ref<const std::string&>();
    ContentPart part;
    part.type_label = type;
    if (type == "text") {
      auto text = element.find("text");
      if (text == element.end() || !text->is_string()) {
        refuse("text content part must contain a string text");
      }
      part.text = text->get<std::string>();
    } else if (type == "refusal") {
      if (role != MessageRole::Assistant) refuse("refusal content is only valid on assistant messages");
      auto text = element.find("refusal");
      if (text == element.end() || !text->is_string()) {
        refuse("refusal content part must contain a string refusal");
      }
      // A refusal is stored like ordinary text; only type_label still tells the two apart.
      part.text = text->get<std::string>();
    } else if (type == "image_url") {
      // Images may also come back in tool results, whereas video is limited to user messages.
      if (role != MessageRole::User && role != MessageRole::Tool) {
        refuse("image_url is only supported on user or tool messages", "modality_not_supported");
      }
      part.kind = ContentKind::Image;
      part.source = parse_chat_media_url(element, "image_url", true);
    } else if (type == "video_url") {
      if (role != MessageRole::User) {
        refuse("video_url is only supported on user messages", "modality_not_supported");
      }
      part.kind = ContentKind::Video;
      part.source = parse_chat_media_url(element, "video_url", false);
    } else {
      refuse("content type '" + type + "' is not supported", "modality_not_supported");
    }
    // Runs after the type branches, so a part of any accepted type can carry a breakpoint.
    if (parse_prompt_cache_breakpoint(element, kParam)) {
      part.cache_breakpoint = CacheBreakpoint{0, kEvidenceExplicit, 0};
    }
    message.content.push_back(std::move(part));
  }
}

}  // namespace drelix::serve
