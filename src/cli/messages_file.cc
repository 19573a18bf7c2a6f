/*
 * Builds the prompt input for a run, either from one text or from a JSON file of chat messages.
 * For a file, load_messages_file finds the message array and hands each element to parse_message,
 * which checks the fields and passes content and tool calls to their own parsers. Media parts are
 * fetched while parsing, so the finished input holds their bytes and not just references. The
 * first violation throws and no partial input is returned; message and part numbers in errors
 * count from 0.
 */
#include "cli/messages_file.h"

#include <array>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "media/media_acquire.h"
#include "media/media_source.h"

namespace drelix {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string message_label(std::size_t message_index) { return "message " + std::to_string(message_index); }

// On a value that is not an object, find returns end(), so the answer is false and not an
// exception.
bool has_member(const Json& object, std::string_view name) { return object.find(name) != object.end(); }

// The member's text when it is a string, else empty.
std::string string_member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// substr cuts the length to what is there, so a text shorter than the prefix compares unequal.
bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The position of a name is cast to ChatRole in parse_message, so this order must match the
// enumerators.
constexpr std::array<std::string_view, 5> kRoleNames = {"system", "developer", "user", "assistant", "tool"};
// The complete list of accepted fields: parse_message refuses a message with any other, so a
// misspelt field is reported and not ignored.
constexpr std::array<std::string_view, 5> kMessageMembers = {"role", "content", "reasoning_content", "tool_calls",
                                                             "tool_call_id"};

// The media type a base64 data URI declares: the text between "data:" and
// the first ';' (or, without one, the first ','); empty when there is none.
std::string data_uri_media_type(const std::string& uri) {
  // For "data:image/png;base64,AAAA" the ';' is at index 14, so 9 characters from index 5 are
  // returned: "image/png". With "data:;base64,AAAA" the end equals the start and the result is
  // empty.
  constexpr std::size_t kStart = 5;  // "data:"
  std::size_t end = uri.find(';', kStart);
  if (end == std::string::npos) end = uri.find(',', kStart);
  if (end == std::string::npos || end == kStart) return {};
  return uri.substr(kStart, end - kStart);
}

// Remote URLs and private addresses are allowed and any readable file is
// accepted: the person running the program names the media it reads.
MediaAcquisitionOptions command_line_acquisition_options() {
  MediaAcquisitionOptions options;
  // 256 MiB.
  options.byte_limit = 268435456;
  options.connect_timeout_ms = 5000;
  options.total_timeout_ms = 60000;
  options.max_redirects = 3;
  options.allow_remote_urls = true;
  options.allow_private_addresses = true;
  options.allow_file_sources = true;
  return options;
}

enum class PartKind { Text, Image, Video, Unsupported };

// A part is recognised by its type or by the member it carries, so the type may be left out. The
// order of the tests settles mixed parts: one with a "text" member counts as text even if its type
// is "image", and image is tested before video.
PartKind content_part_kind(const Json& part, const std::string& type) {
  if (type == "text" || has_member(part, "text")) return PartKind::Text;
  if (type == "image" || type == "image_url" || has_member(part, "image") || has_member(part, "image_url")) {
    return PartKind::Image;
  }
  if (type == "video" || type == "video_url" || has_member(part, "video") || has_member(part, "video_url")) {
    return PartKind::Video;
  }
  return PartKind::Unsupported;
}

}  // namespace

PromptInput make_prompt_input(std::string text, std::optional<bool> thinking) {
  // The command line already refuses an empty prompt; this check covers other callers.
  if (text.empty()) refuse("--prompt text is empty");
  PromptPart part;
  part.kind = PromptPartKind::Text;
  part.text = std::move(text);
  PromptMessage message;
  message.role = ChatRole::User;
  message.content.push_back(std::move(part));
  PromptInput input;
  input.messages.push_back(std::move(message));
  input.enable_thinking = thinking;
  return input;
}

// Accepts a bare array of messages or an object with "messages" and optional "tools". A file that
// cannot be opened raises std::runtime_error, while malformed content raises
// std::invalid_argument.
PromptInput load_messages_file(const std::filesystem::path& path, std::optional<bool> thinking, bool vision) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("failed to open messages JSON: " + path.string());
  Json document;
  try {
    // Reads one value; whatever follows it is left unread.
    stream >> document;
  } catch (const Json::parse_error& error) {
    refuse(std::string("failed to parse messages JSON: ") + error.what());
  }
  PromptInput input;
  input.enable_thinking = thinking;
  // Points into the document, not to a copy, so the document has to stay alive and unchanged until
  // the loop below is done.
  const Json* messages = &document;
  if (document.is_object()) {
    if (const auto tools = document.find("tools"); tools != document.end()) {
      if (!tools->is_array()) refuse("messages JSON tools must be an array");
      // Tools are kept as JSON text without a look at their contents. The ordered JSON type
      // preserves the order of their keys from the file.
      for (const Json& tool : *tools) input.tools.push_back(tool.dump());
    }
    const auto found = document.find("messages");
    if (found == document.end()) refuse("messages JSON object must contain messages");
    messages = &*found;
  }
  if (!messages->is_array() || messages->empty()) refuse("messages JSON must be a non-empty array");
  for (std::size_t i = 0; i < messages->size(); ++i) input.messages.push_back(parse_message((*messages)[i], i, vision));
  return input;
}

// Checks the shape first, then the field names, the role and the content, and only then the
// optional fields, as the rules for tool fields depend on the role.
PromptMessage parse_message(const Json& value, std::size_t message_index, bool vision) {
  const std::string label = message_label(message_index);
  // The content field must be present even when it is null, as for an assistant message that only
  // calls tools.
  if (!value.is_object() || !has_member(value, "role") || !has_member(value, "content")) {
    refuse(label + " must be an object containing role and content");
  }
  for (const auto& member : value.items()) {
    bool known = false;
    for (const std::string_view name : kMessageMembers) known = known || member.key() == name;
    if (!known) refuse(label + " contains unsupported field: " + member.key());
  }
  const Json& role = value.at("role");
  if (!role.is_string()) refuse(label + " role must be a string");
  const std::string role_name = role.get<std::string>();
  PromptMessage message;
  bool role_known = false;
  for (std::size_t code = 0; code < kRoleNames.size(); ++code) {
    if (role_name != kRoleNames[code]) continue;
    // The index is the role code; "assistant" is at index 3, for instance.
    message.role = static_cast<ChatRole>(code);
    role_known = true;
  }
  if (!role_known) refuse("unsupported chat role: " + role_name);
  message.content = parse_message_content(value.at("content"), message_index, vision);
  if (const auto reasoning = value.find("reasoning_content"); reasoning != value.end()) {
    if (!reasoning->is_string()) refuse("reasoning_content must be a string");
    message.reasoning_content = reasoning->get<std::string>();
  }
  if (const auto calls = value.find("tool_calls"); calls != value.end()) {
    if (message.role != ChatRole::Assistant) refuse("only assistant messages may contain tool_calls");
    message.tool_calls = parse_tool_calls(*calls, message_index);
  }
  if (const auto call_id = value.find("tool_call_id"); call_id != value.end()) {
    if (message.role != ChatRole::Tool || !call_id->is_string()) {
      refuse("tool_call_id must be a string on a tool message");
    }
    message.tool_call_id = call_id->get<std::string>();
  }
  // Only null content leaves the list empty, since an empty string still yields one part. As tool
  // calls are limited to the assistant role, null content is refused for the other roles.
  if (message.content.empty() && message.tool_calls.empty()) refuse(label + " has empty content");
  return message;
}

std::vector<PromptPart> parse_message_content(const Json& value, std::size_t message_index, bool vision) {
  const std::string label = message_label(message_index);
  std::vector<PromptPart> parts;
  // Null is not refused here, because this function cannot see the tool calls that make it
  // acceptable; parse_message decides.
  if (value.is_null()) return parts;
  if (value.is_string()) {
    PromptPart part;
    part.text = value.get<std::string>();
    parts.push_back(std::move(part));
    return parts;
  }
  if (!value.is_array() || value.empty()) refuse(label + " content must be a string or non-empty array");
  for (std::size_t j = 0; j < value.size(); ++j) {
    const Json& element = value[j];
    if (!element.is_object()) refuse(label + " content parts must be objects");
    // A "type" that is not a string raises the JSON library's type error.
    const std::string type = has_member(element, "type") ? element.at("type").get<std::string>() : std::string();
    const PartKind kind = content_part_kind(element, type);
    if (kind == PartKind::Unsupported) refuse(label + " has unsupported content part type: " + type);
    if (kind == PartKind::Text) {
      const auto text = element.find("text");
      // A part can be classed as text by its type alone, so the member may still be missing or
      // hold something other than a string.
      if (text == element.end() || !text->is_string()) refuse("text content part must contain string text");
      PromptPart part;
      part.text = text->get<std::string>();
      parts.push_back(std::move(part));
      continue;
    }
    // Tested before the media is acquired, so nothing is read or downloaded when vision is off.
    if (!vision) refuse("Vision is disabled for this Engine");
    parts.push_back(
        acquire_media_part(element, kind == PartKind::Image ? MediaKind::Image : MediaKind::Video, message_index, j));
  }
  return parts;
}

// Looks for a direct string such as "image" first, then for "image_url" as a string or as an
// object with a "url" string. An empty result stands for no usable source and is refused by
// acquire_media_part. A direct member that is not a string is passed over, and the URL member
// still gets its turn.
std::string parse_media_part(const Json& part, MediaKind kind) {
  const std::string_view direct = kind == MediaKind::Image ? "image" : "video";
  const std::string_view url_member = kind == MediaKind::Image ? "image_url" : "video_url";
  if (const auto it = part.find(direct); it != part.end() && it->is_string()) return it->get<std::string>();
  const auto url = part.find(url_member);
  if (url == part.end()) return {};
  if (url->is_string()) return url->get<std::string>();
  if (url->is_object()) return string_member(*url, "url");
  return {};
}

PromptPart acquire_media_part(const Json& part, MediaKind kind, std::size_t message_index, std::size_t part_index) {
  const std::string source_text = parse_media_part(part, kind);
  std::string media_type = string_member(part, "media_type");
  if (source_text.empty()) {
    refuse(message_label(message_index) + " content part " + std::to_string(part_index) + " has no media source");
  }
  MediaSource source;
  // The prefixes are matched case-sensitively, and whatever fits none of them is taken as a file
  // path.
  if (begins_with(source_text, "http://") || begins_with(source_text, "https://")) {
    source.kind = MediaSource::kUrl;
    source.location = source_text;
  } else if (begins_with(source_text, "data:")) {
    source.kind = MediaSource::kDataUri;
    source.location = source_text;
  } else {
    source.kind = MediaSource::kFilePath;
    source.location = begins_with(source_text, "file://") ? source_text.substr(7) : source_text;
  }
  // Set before the fallback below, so the source carries only a type stated in the part, while the
  // result may also take the one from the data URI. A stated type wins over the URI's.
  source.media_type = media_type;
  const bool data_uri = source.kind == MediaSource::kDataUri;
  if (media_type.empty() && data_uri) media_type = data_uri_media_type(source_text);
  PromptPart result;
  result.kind = PromptPartKind::Media;
  result.media.kind = kind;
  result.media.bytes = product::media_acquire::acquire(source, command_line_acquisition_options());
  result.media.media_type = std::move(media_type);
  // A short label replaces a data URI, so the encoded payload is not held a second time next to
  // its bytes.
  result.media.source = data_uri ? std::string("inline data URI") : source.location;
  result.media.oversized_image_error = false;
  return result;
}

std::vector<PromptToolCall> parse_tool_calls(const Json& value, std::size_t message_index) {
  if (!value.is_array() || value.empty()) {
    refuse(message_label(message_index) + " tool_calls must be a non-empty array");
  }
  std::vector<PromptToolCall> calls;
  for (const Json& element : value) {
    if (!element.is_object()) refuse("tool call must be an object");
    const auto function_member = element.find("function");
    // Accepts both the nested form, with name and arguments under "function", and the flat form
    // with them on the call itself. The id is read from the outer element in both cases.
    const Json& function = function_member != element.end() ? *function_member : element;
    if (!function.is_object() || !has_member(function, "arguments")) refuse("tool call must contain name and arguments");
    const auto name = function.find("name");
    if (name == function.end() || !name->is_string()) refuse("tool call must contain name and arguments");
    PromptToolCall call;
    // A missing id, or one that is not a string, becomes empty and is not refused.
    call.id = string_member(element, "id");
    call.name = name->get<std::string>();
    const Json& arguments = function.at("arguments");
    if (arguments.is_object()) {
      call.arguments = arguments.dump();
    } else if (arguments.is_string()) {
      call.arguments = arguments.get<std::string>();
      // With exceptions off, a failed parse gives a discarded value, which is not an object, so
      // broken JSON and valid JSON such as "[1]" end in the same refusal. The parsed value is
      // dropped and the text is kept as written.
      if (!Json::parse(call.arguments, nullptr, false).is_object()) {
        refuse("tool call arguments string must contain an object");
      }
    } else {
      refuse("tool call arguments must be an object or JSON string");
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace drelix
