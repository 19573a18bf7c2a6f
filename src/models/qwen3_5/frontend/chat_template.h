// CompiledChatTemplate: the model's chat template, compiled once when the
// frontend is built, with the special-token variables it may use; and
// ChatRenderOptions, everything a request may change about a render. Render
// turns a conversation into prompt text whose request-derived bytes are
// marked literal, and finds the turn, thinking, media and boundary positions
// later stages need. Immutable after construction; renders run on any number
// of preparation threads at once and share no state.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/template.h"
#include "models/qwen3_5/frontend/prompt_input.h"
#include "models/qwen3_5/frontend/rendered_chat_split.h"

namespace drelix::models::qwen3_5::frontend {

struct ChatRenderOptions {
  bool continue_final_message = false;
  bool add_generation_prompt = false;
  std::optional<bool> enable_thinking;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<bool> preserve_thinking;
  std::string chat_template_kwargs;  // JSON object text; empty = none
  bool add_vision_id = false;
  std::vector<std::string> tools;  // one JSON text per tool
  std::vector<ContextCacheMarker> cache_markers;
};

struct RenderedRewriteCheckpoint {
  bool preserved = false;
  std::uint64_t offset = 0;
};

// One run of pad markers in expanded chat text (see placeholder_expansion.h).
struct MediaByteRun {
  std::uint64_t begin = 0;  // first pad marker
  std::uint64_t end = 0;    // just after the last pad marker
  std::uint8_t kind = 0;    // 1 image, 2 video
  std::uint64_t media_index = 0;
  std::uint64_t group = 0;  // temporal group within the item; 0 for an image
};

// The prompt text and the positions found in it; offsets are bytes of `text`.
struct RenderedChat {
  std::string text;
  std::vector<text::TemplateSpan> literal_spans;  // sorted, disjoint request-derived ranges
  bool thinking_open = false;
  std::vector<MediaPlaceholder> media_placeholders;
  std::vector<MediaByteRun> media_runs;  // empty until the placeholders are expanded
  std::optional<RenderedRewriteCheckpoint> rewrite_checkpoint;
  std::vector<std::uint64_t> rewrite_execution_boundaries;
  std::vector<std::optional<std::uint64_t>> message_boundaries;  // one per message count 0..n
  std::vector<std::optional<std::uint64_t>> cache_boundaries;    // one per cache marker
};

// The word the template sees; std::invalid_argument "invalid reasoning
// effort" for a code outside 0..6.
std::string_view reasoning_effort_word(ReasoningEffort effort);

// Sets params[key] = value; a present non-null member with a different value
// throws std::invalid_argument "conflicting chat template parameter: " + key.
void set_template_parameter(nlohmann::ordered_json& params, std::string_view key,
                            const nlohmann::ordered_json& value);

// The top-level template parameters of one render: chat_template_kwargs, the
// explicit options and the special tokens, checked (std::invalid_argument).
nlohmann::ordered_json build_template_parameters(const ChatRenderOptions& options,
                                                 const nlohmann::ordered_json& special_tokens);

class CompiledChatTemplate {
 public:
  // Compiles; a source that is not UTF-8 or does not parse fails with the
  // template engine's error.
  CompiledChatTemplate(std::string_view source, std::string source_name,
                       nlohmann::ordered_json special_tokens);

  // Renders the conversation. std::invalid_argument for a refused input or
  // template output; the control's error when cancelled or expired; the
  // template engine's errors unchanged.
  RenderedChat render(const std::vector<ChatMessage>& messages, ChatRenderOptions options,
                      const PreparationControl& control) const;

  const std::string& source_name() const noexcept { return source_name_; }
  const nlohmann::ordered_json& special_tokens() const noexcept { return *special_tokens_; }

 private:
  text::JinjaTemplate template_;
  std::string source_name_;
  // Its keys are the render's trusted keys. Never null; immutable, so copies
  // share it.
  std::shared_ptr<const nlohmann::ordered_json> special_tokens_;
};

}  // namespace drelix::models::qwen3_5::frontend
