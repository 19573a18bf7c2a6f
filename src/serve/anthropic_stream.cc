/*
 * Builds the server-sent event frames of one Anthropic reply and hands them back to the caller;
 * nothing here writes to a connection. message_start has to come first, then reasoning pieces,
 * then text pieces, then finish, and the started, finished and open flags turn calls out of that
 * order into exceptions. Both delta methods remember the text they sent, so finish can compare it
 * with the outcome and send just the remainder through the same two methods. Tool calls are sent
 * only from finish. One counter numbers the blocks of every kind.
 */
#include "serve/anthropic_stream.h"

#include <stdexcept>
#include <utility>

#include "serve/error_body.h"

namespace drelix::serve {
namespace {

void require(bool condition, const char* message) {
  if (!condition) throw std::logic_error(message);
}

void append(Frames& out, Frames more) {
  for (std::string& frame : more) out.push_back(std::move(frame));
}

}  // namespace

AnthropicMessagesStream::AnthropicMessagesStream(AnthropicMessageIdentity identity,
                                                 std::int32_t prompt_tokens)
    : identity_(std::move(identity)), prompt_tokens_(prompt_tokens) {}

// A null member leaves the payload key out and ignores value; the stop events use this, as they
// carry only index and type.
std::string AnthropicMessagesStream::block_event(std::string_view type, std::int32_t index,
                                                 const char* member, SortedJson value) const {
  SortedJson data = SortedJson::object();
  if (member != nullptr) data[member] = std::move(value);
  data["index"] = index;
  data["type"] = std::string(type);
  return anthropic_sse_event(type, data);
}

Frames AnthropicMessagesStream::on_generation_start(const GenerationStart& start) {
  // The sign test is needed beside the cast: -1 converts to 4294967295 and could otherwise equal
  // an unsigned count.
  require(start.prompt.prompt_tokens == static_cast<std::uint32_t>(prompt_tokens_) && prompt_tokens_ >= 0,
          "Anthropic stream prompt count differs from Engine start");
  return message_start(start.reused_prompt_tokens);
}

Frames AnthropicMessagesStream::message_start(std::optional<std::int64_t> cached_tokens) {
  // on_generation_start also ends up here, so a stream opened early for an error cannot be opened
  // a second time by the engine's start.
  require(!started_ && !finished_, "Anthropic stream already started");
  started_ = true;
  SortedJson message = SortedJson::object();
  message["content"] = SortedJson::array();
  message["id"] = identity_.id;
  message["model"] = identity_.model;
  message["role"] = "assistant";
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  message["type"] = "message";
  message["usage"] = render_anthropic_usage(prompt_tokens_, cached_tokens);
  SortedJson data = SortedJson::object();
  data["message"] = std::move(message);
  data["type"] = "message_start";
  return {anthropic_sse_event("message_start", data)};
}

Frames AnthropicMessagesStream::thinking_delta(std::string_view text) {
  // Reasoning is refused while a text block is open, because text_delta has already closed the
  // thinking block by then.
  require(started_ && !finished_ && !text_open_, "invalid Anthropic reasoning delta state");
  Frames frames;
  if (!thinking_open_) {
    // Indexes are handed out when a block opens. With reasoning, text and one tool call they are
    // 0, 1 and 2; without reasoning, text gets 0.
    thinking_block_index_ = next_block_index_++;
    thinking_open_ = true;
    SortedJson block{{"signature", ""}, {"thinking", ""}, {"type", "thinking"}};
    frames.push_back(
        block_event("content_block_start", thinking_block_index_, "content_block", std::move(block)));
  }
  // finish skips this many bytes of the final reasoning, so each piece that is sent must also be
  // recorded here.
  streamed_thinking_.append(text);
  // An empty piece opens the block but sends no delta (as for text).
  if (!text.empty()) {
    SortedJson delta{{"thinking", std::string(text)}, {"type", "thinking_delta"}};
    frames.push_back(block_event("content_block_delta", thinking_block_index_, "delta", std::move(delta)));
  }
  return frames;
}

Frames AnthropicMessagesStream::text_delta(std::string_view text) {
  require(started_ && !finished_, "invalid Anthropic text delta state");
  // The thinking block ends before the text block starts, so the two never overlap. Even an empty
  // text piece closes it.
  Frames frames = close_thinking_block();
  if (!text_open_) {
    text_block_index_ = next_block_index_++;
    text_open_ = true;
    SortedJson block{{"text", ""}, {"type", "text"}};
    frames.push_back(
        block_event("content_block_start", text_block_index_, "content_block", std::move(block)));
  }
  streamed_text_.append(text);
  if (!text.empty()) {
    SortedJson delta{{"text", std::string(text)}, {"type", "text_delta"}};
    frames.push_back(block_event("content_block_delta", text_block_index_, "delta", std::move(delta)));
  }
  return frames;
}

Frames AnthropicMessagesStream::close_thinking_block() {
  // Returning no frames when nothing is open lets text_delta and finish call this without testing
  // first.
  if (!thinking_open_) return {};
  Frames frames;
  // The message id serves as the signature. It goes out as a delta, so it must precede the stop
  // event of the same block.
  SortedJson signature{{"signature", identity_.id}, {"type", "signature_delta"}};
  frames.push_back(block_event("content_block_delta", thinking_block_index_, "delta", std::move(signature)));
  frames.push_back(block_event("content_block_stop", thinking_block_index_, nullptr, nullptr));
  thinking_open_ = false;
  return frames;
}

// Closes the text block only; finish starts and stops each tool block itself.
Frames AnthropicMessagesStream::close_block() {
  if (!text_open_) return {};
  text_open_ = false;
  return {block_event("content_block_stop", text_block_index_, nullptr, nullptr)};
}

Frames AnthropicMessagesStream::finish(const GenerationOutcome& outcome) {
  require(started_ && !finished_, "invalid Anthropic stream finish state");
  // Both checks must run before the substr calls below, which throw std::out_of_range if more was
  // streamed than the outcome holds. With "Hel" streamed and "Hello" final, the remainder is "lo".
  check_anthropic_stream_prefix(outcome.reasoning, streamed_thinking_, "reasoning");
  check_anthropic_stream_prefix(outcome.content, streamed_text_, "content");
  Frames frames;
  const std::string_view reasoning_rest =
      std::string_view(outcome.reasoning).substr(streamed_thinking_.size());
  if (!reasoning_rest.empty()) {
    require(!text_open_, "terminal Anthropic reasoning appeared after streamed text");
    // If no reasoning was streamed, the remainder is the whole text and this call also opens the
    // block.
    append(frames, thinking_delta(reasoning_rest));
  }
  const std::string_view content_rest = std::string_view(outcome.content).substr(streamed_text_.size());
  if (!content_rest.empty()) append(frames, text_delta(content_rest));
  // Still needed after the text step: an outcome with reasoning but no text never reaches
  // text_delta, so its thinking block is open here.
  append(frames, close_thinking_block());
  append(frames, close_block());
  for (const ToolCall& call : make_anthropic_tool_ids(outcome)) {
    parse_anthropic_tool_input(call);
    const std::int32_t index = next_block_index_++;
    SortedJson block{
        {"id", call.id}, {"input", SortedJson::object()}, {"name", call.name}, {"type", "tool_use"}};
    frames.push_back(block_event("content_block_start", index, "content_block", std::move(block)));
    // The start event carries an empty input object, and the whole argument text follows as a
    // single partial_json piece.
    SortedJson delta{{"partial_json", call.arguments}, {"type", "input_json_delta"}};
    frames.push_back(block_event("content_block_delta", index, "delta", std::move(delta)));
    frames.push_back(block_event("content_block_stop", index, nullptr, nullptr));
  }
  const AnthropicStopDecision stop = anthropic_stop_reason(outcome);
  SortedJson delta = SortedJson::object();
  delta["stop_reason"] = stop.stop_reason;
  // The key is present in either case, with null when no stop sequence applies.
  delta["stop_sequence"] = stop.stop_sequence ? SortedJson(*stop.stop_sequence) : SortedJson(nullptr);
  SortedJson message_delta = SortedJson::object();
  message_delta["delta"] = std::move(delta);
  message_delta["type"] = "message_delta";
  message_delta["usage"] = render_anthropic_final_usage(outcome);
  frames.push_back(anthropic_sse_event("message_delta", message_delta));
  frames.push_back(anthropic_sse_event("message_stop", SortedJson{{"type", "message_stop"}}));
  // Set last, so an exception above leaves the stream unfinished. From here on message_start, both
  // delta methods and another finish throw, while error_event still works.
  finished_ = true;
  return frames;
}

std::string AnthropicMessagesStream::error_event(const ApiError& error) const {
  return anthropic_error_event(error, identity_.request_id);
}

}  // namespace drelix::serve
