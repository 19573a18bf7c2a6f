// The Anthropic Messages event stream of one streaming request: message_start,
// thinking / text / tool_use content blocks with their start, delta and stop
// events, message_delta and message_stop. A strict state machine that
// numbers and closes blocks and checks at the end that what it streamed is a
// prefix of the final result. Owned by the request's stream pump and used only
// on its worker thread; no locks. State errors are std::logic_errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/anthropic_response.h"
#include "serve/api_error.h"

namespace drelix::serve {

using Frames = std::vector<std::string>;

class AnthropicMessagesStream {
 public:
  // Sends nothing at construction.
  AnthropicMessagesStream(AnthropicMessageIdentity identity, std::int32_t prompt_tokens);

  // The engine's admission: checks the prompt count, then message_start with
  // the reused-prompt count as the cached count.
  Frames on_generation_start(const GenerationStart& start);
  // Called without a count when the stream must open before an error event.
  Frames message_start(std::optional<std::int64_t> cached_tokens = std::nullopt);
  Frames thinking_delta(std::string_view text);
  Frames text_delta(std::string_view text);
  Frames close_thinking_block();
  Frames close_block();
  Frames finish(const GenerationOutcome& outcome);
  // One "error" frame carrying this stream's request id; no state change.
  std::string error_event(const ApiError& error) const;

  const AnthropicMessageIdentity& identity() const noexcept { return identity_; }
  bool started() const noexcept { return started_; }

 private:
  std::string block_event(std::string_view type, std::int32_t index, const char* member,
                          SortedJson value) const;

  AnthropicMessageIdentity identity_;
  std::string streamed_thinking_;
  std::string streamed_text_;
  std::int32_t prompt_tokens_;
  std::int32_t next_block_index_ = 0;
  std::int32_t thinking_block_index_ = -1;
  std::int32_t text_block_index_ = -1;
  bool started_ = false;
  bool finished_ = false;
  bool thinking_open_ = false;
  bool text_open_ = false;
};

}  // namespace drelix::serve
