// Frontend::prepare and Frontend::count_tokens: the text path. Prompts with
// images or video need the media processor, which this frontend does not
// build (a Vision-enabled frontend is refused at construction), so media is
// refused with the Vision-disabled error.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "models/qwen3_5/frontend/frontend.h"
#include "models/qwen3_5/frontend/frontend_impl.h"
#include "models/qwen3_5/frontend/prompt_cache_planning.h"
#include "models/qwen3_5/frontend/prompt_tokenization.h"
#include "models/qwen3_5/frontend/tool_call_contract.h"
#include "runtime/engine/request_error.h"

namespace drelix::models::qwen3_5 {

namespace {

using frontend::ChatMessage;
using frontend::ChatRenderOptions;

ChatRenderOptions make_render_options(const PromptInput& input, std::vector<ContextCacheMarker> markers) {
  ChatRenderOptions options;
  options.continue_final_message = input.continue_final_message;
  options.add_generation_prompt = true;
  options.enable_thinking = input.enable_thinking;
  options.reasoning_effort = input.reasoning_effort;
  options.preserve_thinking = input.preserve_thinking;
  options.chat_template_kwargs = input.chat_template_kwargs;
  options.add_vision_id = input.add_vision_id;
  options.tools = input.tools;
  options.cache_markers = std::move(markers);
  return options;
}

// The run of system and developer messages that opens the conversation;
// absent when it is empty.
std::optional<std::uint64_t> leading_instruction_count(const std::vector<PromptMessage>& messages) {
  std::uint64_t count = 0;
  while (count < messages.size() &&
         (messages[count].role == ChatRole::System || messages[count].role == ChatRole::Developer)) {
    ++count;
  }
  if (count == 0) return std::nullopt;
  return count;
}

void refuse_media(const std::vector<ChatMessage>& messages) {
  const bool media =
      std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return m.has_media(); });
  if (media) throw std::invalid_argument("Vision is disabled for this Engine");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

frontend::FrontendPrompt Frontend::prepare(PromptInput input, const PreparationControl& control) const {
  control.check("preparation");
  const auto start = std::chrono::steady_clock::now();
  const Impl& impl = *impl_;

  ContextCacheHints hints = std::move(input.cache);
  if (hints.markers.size() > frontend::kMaxExplicitCacheMarkers) {
    throw std::invalid_argument("PromptInput supports at most four explicit cache markers");
  }
  std::shared_ptr<const frontend::ToolCallOutputContract> contract =
      frontend::make_tool_call_output_contract(input.tools);
  const auto leading = leading_instruction_count(input.messages);

  std::vector<ContextCacheMarker> markers = hints.markers;
  std::optional<std::size_t> automatic_tool_index;
  if (hints.automatic_markers && !input.tools.empty()) {
    automatic_tool_index = markers.size();
    markers.push_back(frontend::automatic_tool_marker(static_cast<std::uint32_t>(input.tools.size())));
  }
  ChatRenderOptions render_options = make_render_options(input, markers);
  const std::vector<ChatMessage> messages = frontend::to_chat_messages(std::move(input.messages));
  refuse_media(messages);

  auto record = std::make_unique<frontend::FrontendPrompt::Impl>();
  record->tool_contract = std::move(contract);

  const frontend::RenderedChat chat = impl.chat_template.render(messages, std::move(render_options), control);
  record->thinking = chat.thinking_open;
  const auto tokenize_start = std::chrono::steady_clock::now();
  frontend::TokenizedPrompt tokens =
      frontend::tokenize_rendered_chat(*impl.tokenizer, chat, std::uint64_t{impl.max_context} + 1);
  record->statistics.tokenize = seconds_since(tokenize_start);
  control.check("tokenization");
  if (tokens.ids.size() > impl.max_context) {
    throw RequestError(RequestErrorKind::ContextLength,
                       "prepared prompt exceeds Engine max_context " + std::to_string(impl.max_context));
  }
  record->ids = std::move(tokens.ids);
  record->rewrite_checkpoint = tokens.rewrite_checkpoint;
  record->rewrite_frontiers = std::move(tokens.rewrite_frontiers);
  frontend::fill_text_positions(*record);

  const std::uint32_t token_count = frontend::checked_prompt_token_count(record->ids.size());
  record->capture_eligible = true;
  record->cache_plan = frontend::plan_prompt_cache(
      std::move(hints), messages.size(), tokens.message_boundaries, markers, tokens.cache_boundaries,
      record->items, automatic_tool_index, leading, token_count);
  record->statistics.total = seconds_since(start);
  return frontend::FrontendPrompt(std::move(record));
}

std::uint32_t Frontend::count_tokens(PromptInput input, const PreparationControl& control) const {
  control.check("preparation");
  const Impl& impl = *impl_;
  ChatRenderOptions render_options = make_render_options(input, {});
  const std::vector<ChatMessage> messages = frontend::to_chat_messages(std::move(input.messages));
  refuse_media(messages);
  const frontend::RenderedChat chat = impl.chat_template.render(messages, std::move(render_options), control);
  const frontend::TokenizedPrompt tokens =
      frontend::tokenize_rendered_chat(*impl.tokenizer, chat, UINT64_MAX);
  const std::uint32_t count = frontend::checked_prompt_token_count(tokens.ids.size());
  control.check("tokenization");
  return count;
}

}  // namespace drelix::models::qwen3_5
