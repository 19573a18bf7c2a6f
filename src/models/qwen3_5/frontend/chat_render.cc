/*
 * Turns chat messages and options into prompt text, along with the positions that matter in it.
 * Messages and tools become JSON, and selected values get a tag so that their bytes can be found
 * again in the output. One state object carries the context, tags, records and output through the
 * stages: build the context, render it, split the text into turns, cut it for a continuation,
 * resolve the boundaries. The boundary stage still reads the output, so text and spans are moved
 * into the result after it.
 */
#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "models/qwen3_5/frontend/chat_render_state.h"
#include "models/qwen3_5/frontend/chat_template.h"
#include "text/ordered_json.h"

namespace drelix::models::qwen3_5::frontend {

namespace {

std::string role_word(ChatRole role) {
  switch (role) {
    case ChatRole::System:
      return "system";
    case ChatRole::Developer:
      return "developer";
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      return "assistant";
    case ChatRole::Tool:
      return "tool";
  }
  // Reached when the enum holds a value outside the listed roles, such as one cast from an
  // integer.
  throw std::invalid_argument("invalid chat role");
}

bool has_media(const ChatMessage& message) {
  return std::any_of(message.content.begin(), message.content.end(),
                     [](const ChatContentPart& part) { return part.kind != ChatContentKind::Text; });
}

// Hands out tags from 1 upward, which leaves 0 free to mean "no tag". Tag n sits at index n - 1 of
// the borrowed vector, and the boundary code sizes its owner table by that rule.
class TagRegistry {
 public:
  explicit TagRegistry(std::vector<text::TemplatePathTag>& tags) : tags_(tags) {}
  std::int32_t add(std::string pointer) {
    const auto tag = static_cast<std::int32_t>(tags_.size() + 1);
    tags_.push_back({std::move(pointer), tag});
    return tag;
  }

 private:
  std::vector<text::TemplatePathTag>& tags_;
};

// Builds the JSON form of one message and notes in `record` which tags and offsets belong to it.
// Registered pointers must match the object's real layout, so a change to the keys or nesting here
// needs the same change in the pointers. `expected_media` grows across all messages of the chat.
nlohmann::ordered_json message_object(const ChatMessage& message, std::size_t index, TagRegistry& registry,
                                      RenderedMessageRecord& record,
                                      std::vector<ChatContentKind>& expected_media) {
  const bool media = has_media(message);
  if ((message.role == ChatRole::System || message.role == ChatRole::Developer) &&
      (media || !message.reasoning_content.empty() || !message.tool_calls.empty() ||
       !message.tool_call_id.empty())) {
    throw std::invalid_argument("system and developer messages may contain only text");
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["role"] = role_word(message.role);
  const std::string prefix = "/messages/" + std::to_string(index);
  if (!media) {
    std::string joined;
    // Text parts are joined without a separator, and each part's end is kept as a byte offset:
    // "ab" and "cde" give the ends 2 and 5.
    for (const auto& part : message.content) {
      joined += part.text;
      record.part_ends.push_back(joined.size());
    }
    object["content"] = std::move(joined);
    record.content_tag = registry.add(prefix + "/content");
  } else {
    record.array_content = true;
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (std::size_t j = 0; j < message.content.size(); ++j) {
      const auto& part = message.content[j];
      if (part.kind == ChatContentKind::Text) {
        parts.push_back({{"type", "text"}, {"text", part.text}});
        // The pointer uses j, which counts media parts too, since it must address the element's
        // real place in the array.
        record.part_tags.push_back(registry.add(prefix + "/content/" + std::to_string(j) + "/text"));
        record.media_refs.emplace_back();
      } else {
        parts.push_back({{"type", part.kind == ChatContentKind::Image ? "image" : "video"}});
        record.part_tags.push_back(0);
        // The index is taken before the push and runs over the whole chat: after two images in
        // earlier messages, a video here gets index 2. Text parts add an empty entry, so
        // media_refs and part_tags stay parallel.
        record.media_refs.emplace_back(expected_media.size());
        expected_media.push_back(part.kind);
      }
    }
    object["content"] = std::move(parts);
  }
  if (!message.reasoning_content.empty()) {
    object["reasoning_content"] = message.reasoning_content;
    record.reasoning_tag = registry.add(prefix + "/reasoning_content");
  }
  if (!message.tool_calls.empty()) {
    nlohmann::ordered_json calls = nlohmann::ordered_json::array();
    for (const auto& call : message.tool_calls) {
      // Empty arguments become an empty object, so the template finds an object there even for a
      // call without parameters.
      nlohmann::ordered_json arguments =
          call.arguments.empty() ? nlohmann::ordered_json::object()
                                 : text::parse_ordered_json_or_throw(call.arguments);
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", std::move(arguments)}}}});
    }
    object["tool_calls"] = std::move(calls);
  }
  if (!message.tool_call_id.empty()) object["tool_call_id"] = message.tool_call_id;
  return object;
}

// Ends the output at `cut`: later spans are dropped, the others clipped.
void cut_output(text::TemplateOutput& output, std::uint64_t cut) {
  output.text.resize(cut);
  // A tagged span that starts exactly at the cut is kept. An empty final message has such a span,
  // for example 50-50 with a cut at 50, and dropping it would lose the message's position.
  std::erase_if(output.tagged_spans,
                [cut](const text::TemplateTaggedSpan& span) { return span.begin > cut; });
  for (auto& span : output.tagged_spans) span.end = std::min(span.end, cut);
  // Literal spans starting at the cut cover no remaining byte, so here the test is >= and they are
  // dropped.
  std::erase_if(output.input_spans, [cut](const text::TemplateSpan& span) { return span.begin >= cut; });
  for (auto& span : output.input_spans) span.end = std::min(span.end, cut);
}

}  // namespace

// Used for the main render and for the boundary probes, so that both see the same time, hook and
// keys. Leave the tags out when just the text and literal spans are compared.
text::TemplateOutput ChatRenderState::run(const nlohmann::ordered_json& context_copy, bool with_tags) const {
  text::TemplateRenderOptions render_options;
  render_options.now = now;
  render_options.interrupt_check = hook;
  if (with_tags) {
    render_options.tagged_paths = tags.data();
    render_options.tagged_path_count = tags.size();
  }
  render_options.trusted_keys = trusted_keys.data();
  render_options.trusted_key_count = trusted_keys.size();
  return compiled->render(context_copy, render_options);
}

RenderedChat CompiledChatTemplate::render(const std::vector<ChatMessage>& messages, ChatRenderOptions options,
                                          const PreparationControl& control) const {
  // Later stages call front() and back() on the messages without checking again.
  if (messages.empty()) throw std::invalid_argument("chat requires at least one message");
  control.check("chat template");

  ChatRenderState state;
  state.compiled = &template_;
  state.messages = &messages;
  state.options = &options;
  // Read once for the whole request: a template that prints the time would otherwise differ
  // between the main render and a probe and make equal prefixes look different.
  state.now = static_cast<std::int64_t>(std::time(nullptr));
  // Captures `control` by reference, so the hook must not outlive this call.
  state.hook = [&control] { control.check("chat template"); };
  for (const auto& item : special_tokens_->items()) state.trusted_keys.push_back(item.key());

  state.context = build_template_parameters(options, *special_tokens_);
  if (options.continue_final_message) {
    const auto& last = messages.back();
    // A missing enable_thinking counts as disabled, which permits the continuation.
    const bool thinking = state.context.value("enable_thinking", false);
    if (last.role != ChatRole::Assistant || has_media(last) || !last.reasoning_content.empty() ||
        !last.tool_calls.empty() || thinking) {
      throw std::invalid_argument(
          "assistant continuation requires a final text-only assistant message and disabled thinking");
    }
  }
  state.context["continue_final_message"] = options.continue_final_message;
  state.context["messages"] = nlohmann::ordered_json::array();
  // Continuation takes precedence when both options are set, as the open assistant turn already is
  // the place to generate.
  state.context["add_generation_prompt"] = options.add_generation_prompt && !options.continue_final_message;

  TagRegistry registry(state.tags);
  std::vector<ChatContentKind> expected_media;
  // ordered_json keeps its members in a vector, so adding another key to the context can
  // invalidate this reference. It is last used before "tools" is inserted.
  auto& message_array = state.context["messages"];
  state.records.resize(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    message_array.push_back(message_object(messages[i], i, registry, state.records[i], expected_media));
  }
  if (!options.tools.empty()) {
    auto& tools = state.context["tools"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < options.tools.size(); ++i) {
      tools.push_back(text::parse_ordered_json_or_throw(options.tools[i]));
      // Tool tags continue the numbering after the message tags, and tool_tags[i] belongs to
      // options.tools[i].
      state.tool_tags.push_back(registry.add("/tools/" + std::to_string(i)));
    }
  }

  state.output = state.run(state.context, true);
  state.split = split_rendered_chat(state.output, expected_media);

  // The text is cut right after the final assistant content, removing whatever the template prints
  // to close the turn, so that generation goes on from the last content byte. The content must be
  // found and must lie within the last turn; otherwise the cut could remove or keep the wrong
  // text.
  if (options.continue_final_message) {
    const auto span = unique_tagged_span(state.output, state.records.back().content_tag);
    if (!span || state.split.segments.empty()) {
      throw std::invalid_argument(
          "chat template does not expose the final assistant content for continuation");
    }
    const RoleSegment& turn = state.split.segments.back();
    if (turn.role != ChatRole::Assistant || span->begin < turn.content_begin ||
        span->end > turn.content_end) {
      throw std::invalid_argument("chat template cannot continue the final assistant content unambiguously");
    }
    cut_output(state.output, span->end);
    // The first split describes the uncut text; segments and their closed state have to be derived
    // again from the shortened one.
    state.split = split_rendered_chat(state.output, expected_media);
  }

  RenderedChat chat;
  chat.thinking_open = state.split.thinking_open;
  chat.media_placeholders = state.split.media_placeholders;
  chat.rewrite_execution_boundaries = state.split.rewrite_execution_boundaries;
  // Entry k stands for the end of the first k messages, so n messages need n + 1 entries. Entries
  // that are not resolved stay empty.
  chat.message_boundaries.assign(messages.size() + 1, std::nullopt);
  chat.cache_boundaries.assign(options.cache_markers.size(), std::nullopt);
  resolve_chat_boundaries(state, chat);
  chat.text = std::move(state.output.text);
  chat.literal_spans = std::move(state.output.input_spans);
  return chat;
}

}  // namespace drelix::models::qwen3_5::frontend
