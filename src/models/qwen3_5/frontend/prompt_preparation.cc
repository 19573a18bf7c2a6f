// Frontend::prepare and Frontend::count_tokens. Text prompts are rendered and
// tokenized here; prompts with images or video go through the media
// processor, whose errors become request errors.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "models/qwen3_5/frontend/frontend.h"
#include "models/qwen3_5/frontend/frontend_impl.h"
#include "models/qwen3_5/frontend/prompt_cache_planning.h"
#include "models/qwen3_5/frontend/prompt_processor.h"
#include "models/qwen3_5/frontend/prompt_tokenization.h"
#include "models/qwen3_5/frontend/tool_call_contract.h"
#include "models/qwen3_5/frontend/vision_geometry.h"
#include "runtime/engine/public/request_error.h"

namespace drelix::models::qwen3_5 {

namespace {

using frontend::ChatMessage;
using frontend::ChatRenderOptions;

// Copies what it needs and leaves the input intact, so the caller can still move the messages out
// afterwards. The markers come separately because prepare may add an automatic one, while
// count_tokens passes none.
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
  // System, Developer, User gives 2. User, System gives no value, since an instruction after the
  // opening run is not counted.
  std::uint64_t count = 0;
  while (count < messages.size() &&
         (messages[count].role == ChatRole::System || messages[count].role == ChatRole::Developer)) {
    ++count;
  }
  if (count == 0) return std::nullopt;
  return count;
}

// Whether the conversation needs the media processor; media sent to an
// engine without Vision is refused.
bool needs_processor(const std::vector<ChatMessage>& messages, bool vision_enabled) {
  const bool media =
      std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return m.has_media(); });
  if (media && !vision_enabled) throw std::invalid_argument("Vision is disabled for this Engine");
  return media;
}

// The switch has no default, so a compiler can warn when an enumerator is added without a mapping.
// A value outside the enumerators falls through to the logic_error.
RequestErrorKind request_error_kind(frontend::ProcessorErrorKind kind) {
  switch (kind) {
    case frontend::ProcessorErrorKind::MediaBudget:
      return RequestErrorKind::MediaBudget;
    case frontend::ProcessorErrorKind::ContextLength:
      return RequestErrorKind::ContextLength;
    case frontend::ProcessorErrorKind::InvalidMedia:
      return RequestErrorKind::InvalidMedia;
  }
  throw std::logic_error("unknown Qwen3.5 processor error kind");
}

// Runs a processor call with its errors mapped to RequestError.
template <class F>
auto with_request_errors(F&& f) {
  // Only ProcessorError is translated. Other exceptions, such as the RequestError from a control
  // check or an invalid_argument, pass through unchanged.
  try {
    return f();
  } catch (const frontend::ProcessorError& error) {
    throw RequestError(request_error_kind(error.kind()), error.what());
  }
}

// A processor is built for each call, so its constructor checks the limits each time. The media
// cache comes from the shared Impl, so one cache serves successive requests.
frontend::Processor make_processor(const Frontend::Impl& impl) {
  return frontend::Processor(*impl.tokenizer, impl.chat_template, impl.limits, impl.media_cache);
}

// Moves the large buffers into the record and copies the counters. The message and cache
// boundaries are not taken here: prepare keeps them as input for the cache plan. The total time is
// also left to prepare.
void take_processed(frontend::ProcessedInput&& in, frontend::FrontendPrompt::Impl& record) {
  record.thinking = in.thinking_open;
  record.ids = std::move(in.ids);
  record.token_kinds = std::move(in.token_kinds);
  record.positions = std::move(in.positions);
  record.position_delta = in.position_delta;
  record.items = std::move(in.items);
  record.payloads = std::move(in.payloads);
  record.rewrite_checkpoint = in.rewrite_checkpoint;
  record.rewrite_frontiers = std::move(in.rewrite_frontiers);
  const frontend::PreparationStatistics& from = in.statistics;
  frontend::FrontendPromptStatistics& to = record.statistics;
  to.media_preprocess = from.media_preprocess;
  to.media_preprocess_work = from.media_preprocess_work;
  to.tokenize = from.tokenize;
  to.media_items = from.media_items;
  to.media_bytes = from.media_bytes;
  to.raw_patches = from.raw_patches;
  to.vision_tokens = from.vision_tokens;
  to.attention_pairs = from.attention_pairs;
  to.patch_bytes = from.patch_bytes;
  to.cache_hits = from.cache_hits;
  to.cache_misses = from.cache_misses;
  to.singleflight_waits = from.singleflight_waits;
  to.built_patch_bytes = from.built_patch_bytes;
  to.reused_patch_bytes = from.reused_patch_bytes;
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
  // The limit covers the caller's markers only. The automatic tool marker is added later and can
  // be the fifth in the list.
  if (hints.markers.size() > frontend::kMaxExplicitCacheMarkers) {
    throw std::invalid_argument("PromptInput supports at most four explicit cache markers");
  }
  std::shared_ptr<const frontend::ToolCallOutputContract> contract =
      frontend::make_tool_call_output_contract(input.tools);
  // Has to be counted before the messages are moved into their chat form, which leaves the input
  // vector empty.
  const auto leading = leading_instruction_count(input.messages);

  // A separate list, because the planner receives both the hints with the caller's own markers and
  // the full list given to the renderer.
  std::vector<ContextCacheMarker> markers = hints.markers;
  std::optional<std::size_t> automatic_tool_index;
  if (hints.automatic_markers && !input.tools.empty()) {
    // Taking the size before the push yields the index of the new marker: with two explicit
    // markers it is 2 in a list of three.
    automatic_tool_index = markers.size();
    markers.push_back(frontend::automatic_tool_marker(static_cast<std::uint32_t>(input.tools.size())));
  }
  // The list is copied into the options because the planner needs the same markers, in the same
  // order, next to their rendered positions.
  ChatRenderOptions render_options = make_render_options(input, markers);
  std::vector<ChatMessage> messages = frontend::to_chat_messages(std::move(input.messages));
  // Saved now because the media branch moves the messages into the processor.
  const std::uint64_t message_count = messages.size();
  const bool media = needs_processor(messages, impl.vision_enabled);

  auto record = std::make_unique<frontend::FrontendPrompt::Impl>();
  record->tool_contract = std::move(contract);

  std::vector<std::optional<std::uint32_t>> message_boundaries;
  std::vector<std::optional<std::uint32_t>> cache_boundaries;
  if (media) {
    frontend::ProcessedInput processed = with_request_errors([&] {
      return make_processor(impl).process(std::move(messages), std::move(render_options), control,
                                          impl.max_context);
    });
    message_boundaries = std::move(processed.message_boundaries);
    cache_boundaries = std::move(processed.cache_boundaries);
    take_processed(std::move(processed), *record);
  } else {
    const frontend::RenderedChat chat =
        impl.chat_template.render(messages, std::move(render_options), control);
    record->thinking = chat.thinking_open;
    const auto tokenize_start = std::chrono::steady_clock::now();
    // The extra token lets the size test below tell a prompt that just fits from one that is too
    // long: with a limit of 4096, a count of 4097 shows the excess. Widening to 64 bits before the
    // addition keeps it from wrapping in a narrower type.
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
    // Runs after the ids are stored, since the record is its only input. The media branch gets its
    // positions from the processor instead.
    frontend::fill_text_positions(*record);
    message_boundaries = std::move(tokens.message_boundaries);
    cache_boundaries = std::move(tokens.cache_boundaries);
  }

  const std::uint32_t token_count = frontend::checked_prompt_token_count(record->ids.size());
  record->capture_eligible = true;
  // Both branches have filled the ids and boundaries by now. For a text prompt the branch above
  // adds no vision items, so the planner sees an empty list.
  record->cache_plan = frontend::plan_prompt_cache(
      std::move(hints), message_count, message_boundaries, markers, cache_boundaries,
      record->items, automatic_tool_index, leading, token_count);
  record->statistics.total = seconds_since(start);
  return frontend::FrontendPrompt(std::move(record));
}

// Renders with the same options as prepare but without cache markers, and builds neither a tool
// contract nor a cache plan. No context limit applies, so a prompt that prepare would refuse for
// its length can still be counted.
std::uint32_t Frontend::count_tokens(PromptInput input, const PreparationControl& control) const {
  control.check("preparation");
  const Impl& impl = *impl_;
  ChatRenderOptions render_options = make_render_options(input, {});
  std::vector<ChatMessage> messages = frontend::to_chat_messages(std::move(input.messages));
  if (needs_processor(messages, impl.vision_enabled)) {
    // The lambda moves the messages and options away, so this branch has to return and must not
    // fall through to the text path.
    const std::uint64_t count = with_request_errors(
        [&] { return make_processor(impl).count_tokens(std::move(messages), std::move(render_options), control); });
    return frontend::checked_prompt_token_count(count);
  }
  const frontend::RenderedChat chat = impl.chat_template.render(messages, std::move(render_options), control);
  // The maximum value stands for no cap, because a capped result would be a wrong count.
  const frontend::TokenizedPrompt tokens =
      frontend::tokenize_rendered_chat(*impl.tokenizer, chat, UINT64_MAX);
  const std::uint32_t count = frontend::checked_prompt_token_count(tokens.ids.size());
  control.check("tokenization");
  return count;
}

}  // namespace drelix::models::qwen3_5
