/*
 * Parses the input member into two lists on the request record: messages for the prompt and
 * canonical Items with ids. parse_responses_input walks the Items in order, picks a parser by type
 * and passes assistant pieces to an AssistantInputRun, which is flushed before any other message
 * is appended and once more at the end. Each Item gives one canonical Item, but several assistant
 * Items can share one message, so the two lists may differ in length. The content helpers fill
 * both forms side by side, and the first invalid value ends the parse with an exception.
 */
#include "serve/responses_input.h"

#include <unordered_set>
#include <vector>

#include "serve/api_error.h"
#include "serve/identifiers.h"
#include "serve/json_fields.h"
#include "serve/prompt_cache.h"
#include "serve/responses_history.h"

namespace drelix::serve {
namespace {

const std::string kInput = "input";

[[noreturn]] void refuse(const std::string& message, const std::string& code = {}) {
  throw_invalid_request(message, kInput, code);
}

// True even when the member is null, since only the key is looked up.
bool has_member(const Json& object, const char* key) { return object.find(key) != object.end(); }

// "data:" -> data URI, "http://" or "https://" -> URL (byte-exact prefixes).
bool media_kind(const std::string& location, std::int32_t& kind) {
  if (location.rfind("data:", 0) == 0) {
    kind = MediaSource::kDataUri;
    return true;
  }
  if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) {
    kind = MediaSource::kUrl;
    return true;
  }
  return false;
}

// Only the type, the emptiness and the prefix of the location are checked; nothing is fetched or
// decoded at this point. The two messages let each media type name its own member in the error.
MediaSource media_source(const Json& part, const char* key, const std::string& empty_message,
                         const std::string& scheme_message) {
  auto it = part.find(key);
  if (it == part.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    refuse(empty_message);
  }
  MediaSource source;
  source.location = it->get<std::string>();
  if (!media_kind(source.location, source.kind)) refuse(scheme_message);
  return source;
}

void copy_breakpoint_member(const Json& source, SortedJson& canonical) {
  auto it = source.find("prompt_cache_breakpoint");
  if (it != source.end()) canonical["prompt_cache_breakpoint"] = SortedJson(*it);
}

MessageRole role_of(const std::string& word, bool& known) {
  known = true;
  if (word == "user") return MessageRole::User;
  if (word == "assistant") return MessageRole::Assistant;
  if (word == "system") return MessageRole::System;
  if (word == "developer") return MessageRole::Developer;
  known = false;
  // The role returned here is only a filler; callers must look at known before they use it. The
  // word "tool" also ends here, as tool results arrive as function_call_output Items.
  return MessageRole::User;
}

}  // namespace

// The prefix is used only for a generated id. An id from the client is taken as it is, whatever it
// starts with, so the canonical Item keeps the name the client knows it by.
std::string input_item_id(const Json& item, const std::string& prefix) {
  const Json* id = present_member(item, "id");
  if (id == nullptr) return make_prefixed_id(prefix);
  if (!id->is_string() || id->get_ref<const std::string&>().empty()) {
    refuse("input Item id must be a non-empty string");
  }
  return id->get<std::string>();
}

void mark_cache_breakpoint(ContentPart& part, const Json& source) {
  if (parse_prompt_cache_breakpoint(source, kInput)) {
    // kEvidenceExplicit is the bit that survives when the turn is replayed from the store; a
    // marker without it would be dropped there.
    part.cache_breakpoint = CacheBreakpoint{0, kEvidenceExplicit, 0};
  }
}

// source is the JSON part the text came from, or null when the text was a plain string and there
// is no part that could hold a breakpoint.
ContentPart make_input_text_part(std::string text, const Json* source) {
  ContentPart part;
  part.kind = ContentKind::Text;
  part.text = std::move(text);
  part.type_label = "input_text";
  if (source != nullptr) mark_cache_breakpoint(part, *source);
  return part;
}

// Adds the same text to the message and to the canonical content, so both lists grow by one entry
// in the same order.
void append_text_part(RequestMessage& message, SortedJson& canonical_content, std::string text,
                      const std::string& type_name, const Json* source) {
  ContentPart part;
  part.kind = ContentKind::Text;
  // Copied, not moved, because the canonical part below needs the text too and takes it by move as
  // its last use.
  part.text = text;
  part.type_label = type_name;
  if (source != nullptr) mark_cache_breakpoint(part, *source);
  message.content.push_back(std::move(part));

  SortedJson canonical{{"type", type_name}};
  if (type_name == "refusal") {
    canonical["refusal"] = std::move(text);
  } else {
    canonical["text"] = std::move(text);
  }
  // annotations is written for every output_text, as an empty array when the client sent none or
  // the text was a plain string. logprobs appears only when it was sent.
  if (type_name == "output_text") {
    canonical["annotations"] = SortedJson::array();
    if (source != nullptr) {
      if (auto it = source->find("annotations"); it != source->end()) {
        canonical["annotations"] = SortedJson(*it);
      }
      if (auto it = source->find("logprobs"); it != source->end()) {
        canonical["logprobs"] = SortedJson(*it);
      }
    }
  }
  if (source != nullptr) copy_breakpoint_member(*source, canonical);
  canonical_content.push_back(std::move(canonical));
}

MediaSource parse_input_image(const Json& part) {
  if (present_member(part, "file_id") != nullptr) {
    refuse("input_image.file_id requires a Files API, which Drelix does not provide",
           "file_inputs_not_supported");
  }
  // Tested before detail, so a part that has neither a usable URL nor a supported detail reports
  // the URL.
  auto url = part.find("image_url");
  if (url == part.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
    refuse("input_image must contain a non-empty image_url");
  }
  // A missing detail means the same as "auto", which is why the canonical image part can always
  // state "auto".
  if (const Json* detail = present_member(part, "detail")) {
    if (!detail->is_string()) refuse("input_image.detail must be a string");
    if (*detail != "auto")
      refuse("only input_image detail 'auto' is supported", "image_detail_not_supported");
  }
  return media_source(part, "image_url", "input_image must contain a non-empty image_url",
                      "input_image.image_url must use HTTP(S) or a data URI");
}

MediaSource parse_input_video(const Json& part) {
  return media_source(part, "video_url", "input_video must contain a non-empty video_url",
                      "input_video.video_url must use HTTP(S) or a data URI");
}

// Either appends exactly one entry to message.content and one to canonical_content, or throws.
// role decides which types are allowed: output_text and refusal need an assistant message, images
// a user or assistant one, video a user one, while input_text is accepted for every role.
void parse_input_content_part(const Json& part, MessageRole role, RequestMessage& message,
                              SortedJson& canonical_content) {
  auto type_it = part.is_object() ? part.find("type") : part.end();
  if (!part.is_object() || type_it == part.end() || !type_it->is_string()) {
    refuse("input message content parts must have a string type");
  }
  const std::string type = type_it->get<std::string>();
  const bool assistant = role == MessageRole::Assistant;
  if (type == "input_text") {
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) refuse("input_text must contain a string text");
    append_text_part(message, canonical_content, text->get<std::string>(), type, &part);
  } else if (type == "output_text") {
    if (!assistant) refuse("output_text is only valid on assistant messages");
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) refuse("output_text must contain a string text");
    if (const Json* value = present_member(part, "annotations"); value && !value->is_array()) {
      refuse("output_text.annotations must be an array");
    }
    if (const Json* value = present_member(part, "logprobs"); value && !value->is_array()) {
      refuse("output_text.logprobs must be an array");
    }
    append_text_part(message, canonical_content, text->get<std::string>(), type, &part);
  } else if (type == "refusal") {
    if (!assistant) refuse("refusal is only valid on assistant messages");
    auto text = part.find("refusal");
    if (text == part.end() || !text->is_string()) refuse("refusal must contain a string refusal");
    append_text_part(message, canonical_content, text->get<std::string>(), type, &part);
  } else if (type == "input_image") {
    if (role != MessageRole::User && !assistant) {
      refuse("input_image is only supported on user or assistant messages");
    }
    ContentPart image;
    image.kind = ContentKind::Image;
    image.type_label = type;
    image.source = parse_input_image(part);
    mark_cache_breakpoint(image, part);
    // Built while image still owns its location; the move into message.content has to come after
    // this. The video branch keeps the same order.
    SortedJson canonical{{"type", type}, {"image_url", image.source.location}, {"detail", "auto"}};
    copy_breakpoint_member(part, canonical);
    message.content.push_back(std::move(image));
    canonical_content.push_back(std::move(canonical));
  } else if (type == "input_video") {
    if (role != MessageRole::User) refuse("input_video is only supported on user messages");
    ContentPart video;
    video.kind = ContentKind::Video;
    video.type_label = type;
    video.source = parse_input_video(part);
    canonical_content.push_back(SortedJson{{"type", type}, {"video_url", video.source.location}});
    message.content.push_back(std::move(video));
  } else if (type == "input_file") {
    refuse("input_file requires a Files API, which Drelix does not provide", "file_inputs_not_supported");
  } else if (type == "input_audio") {
    refuse("input_audio is not supported by the Engine", "audio_inputs_not_supported");
  } else {
    refuse("unsupported message content type: " + type, "modality_not_supported");
  }
}

std::pair<RequestMessage, SortedJson> parse_input_message(const Json& item, std::size_t index) {
  const std::string at = std::to_string(index);
  auto role_it = item.find("role");
  if (role_it == item.end() || !role_it->is_string()) {
    refuse("input message " + at + " must contain a string role");
  }
  const std::string role_word = role_it->get<std::string>();
  bool known = false;
  RequestMessage message;
  message.role = role_of(role_word, known);
  if (!known) refuse("unsupported input message role: " + role_word, "unsupported_role");
  const Json* status = present_member(item, "status");
  if (status != nullptr && !status->is_string()) refuse("input message status must be a string");
  const Json* phase = present_member(item, "phase");
  if (phase != nullptr && !phase->is_string()) refuse("input message phase must be a string");
  const Json* content = present_member(item, "content");
  if (content == nullptr) refuse("input message " + at + " must contain content");

  SortedJson parts = SortedJson::array();
  const bool assistant = message.role == MessageRole::Assistant;
  if (content->is_string()) {
    // Plain string content takes the type the role would use in a part list, so an assistant
    // string becomes output_text and also gets an empty annotations array.
    append_text_part(message, parts, content->get<std::string>(), assistant ? "output_text" : "input_text",
                     nullptr);
  } else if (content->is_array()) {
    for (const Json& part : *content) parse_input_content_part(part, message.role, message, parts);
  } else {
    refuse("input message content must be a string or array");
  }
  // Catches content []. Content "" gets past it because it produced one part with empty text; if
  // that is the only user text in the conversation, the later user query check refuses the
  // request.
  if (message.content.empty()) refuse("input message content must not be empty");

  SortedJson canonical{{"id", input_item_id(item, "msg")},
                       {"type", "message"},
                       {"role", role_word},
                       {"content", std::move(parts)}};
  // status and phase are only echoed in the canonical Item; they do not change the message for the
  // prompt.
  if (status != nullptr) canonical["status"] = SortedJson(*status);
  if (phase != nullptr) canonical["phase"] = SortedJson(*phase);
  return {std::move(message), std::move(canonical)};
}

void parse_responses_input(const Json& input, OpenAIResponsesRequest& record) {
  // Declared outside the branch because items may point to it for the whole loop.
  Json single;
  const Json* items = &input;
  if (input.is_string()) {
    // A plain string is wrapped as one user message, so it takes the same path, checks and id
    // generation as an array with a single Item.
    single = Json::array({Json{{"type", "message"}, {"role", "user"}, {"content", input}}});
    items = &single;
  } else if (!input.is_array()) {
    refuse("input must be a string or an array of Items");
  }
  AssistantInputRun run;
  std::unordered_set<std::string> ids;
  std::size_t index = 0;
  for (const Json& item : *items) {
    const std::string at = std::to_string(index);
    if (!item.is_object()) refuse("input Item " + at + " must be an object");
    std::string type;
    if (const Json* value = present_member(item, "type")) {
      if (!value->is_string()) refuse("input Item type must be a string");
      type = value->get<std::string>();
    } else if (has_member(item, "role")) {
      type = "message";
    } else {
      refuse("input Item must contain type");
    }

    SortedJson canonical;
    if (type == "message") {
      auto [message, item_json] = parse_input_message(item, index);
      canonical = std::move(item_json);
      if (message.role == MessageRole::Assistant) {
        // Only the content is handed over. The run already holds a message with the assistant
        // role, and a following reasoning Item would be refused until the run is flushed.
        run.add_content(std::move(message.content), index);
      } else {
        // The pending assistant message must go in first, or it would land after a message that
        // follows it in the input.
        run.flush(record.input_messages);
        record.input_messages.push_back(std::move(message));
      }
    } else if (type == "reasoning") {
      auto [text, item_json] = parse_reasoning_item(item);
      canonical = std::move(item_json);
      run.add_reasoning(std::move(text), index);
    } else if (type == "function_call") {
      auto [call, item_json] = parse_function_call_item(item, record.function_identities);
      canonical = std::move(item_json);
      run.add_call(std::move(call));
    } else if (type == "function_call_output") {
      auto [message, item_json] = parse_function_call_output_item(item, record.function_identities);
      canonical = std::move(item_json);
      // Closes the call group so that its outputs stand right behind it, as the pairing check
      // demands. For example, reasoning, assistant text, calls a and b and outputs a and b are six
      // Items but three messages: one assistant message and two tool messages. The next assistant
      // Item then starts a new run.
      run.flush(record.input_messages);
      record.input_messages.push_back(std::move(message));
    } else if (type == "input_file") {
      refuse("input_file requires a Files API, which Drelix does not provide", "file_inputs_not_supported");
    } else {
      refuse("unsupported input Item type: " + type, "item_type_not_supported");
    }

    // The reference points into canonical, so it may be used only until the move below; the set
    // keeps its own copy. Generated ids are checked as well, but ids of stored turns are not
    // compared here.
    const std::string& id = canonical["id"].get_ref<const std::string&>();
    if (!ids.insert(id).second) refuse("duplicate input Item id: " + id);
    record.input_items.push_back(std::move(canonical));
    ++index;
  }
  // Input may end with assistant Items, such as a function_call without an output. Without this
  // last flush they would be in input_items but not in input_messages.
  run.flush(record.input_messages);
}

}  // namespace drelix::serve
