// Processor: the multimodal path of prompt preparation. For a conversation
// with images or video it renders the chat, prepares every item through the
// shared media cache (decode, resize and patch writing on the cache's worker
// pool), expands the media placeholders, tokenizes the result and computes
// the multimodal positions; or it only counts the prompt's tokens, measuring
// the media without decoding pixels.
//
// The frontend builds one on the stack per request that carries media and
// calls it on the request's own thread. Item preparations run on pool
// workers and share only the request's Vision budget (under its mutex) and
// the cache (which locks itself). A call returns or throws only after every
// preparation it started has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "models/qwen3_5/frontend/chat_template.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/frontend/media_cache.h"
#include "models/qwen3_5/frontend/processor_limits.h"
#include "models/qwen3_5/frontend/prompt_input.h"
#include "models/qwen3_5/frontend/tokenizer.h"
#include "models/qwen3_5/frontend/vision_item.h"

namespace drelix::models::qwen3_5::frontend {

struct PreparationStatistics {
  std::uint64_t media_items = 0;
  std::uint64_t media_bytes = 0;
  std::uint64_t raw_patches = 0;
  std::uint64_t vision_tokens = 0;
  std::uint64_t attention_pairs = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t patch_bytes = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t singleflight_waits = 0;
  std::uint64_t built_patch_bytes = 0;
  std::uint64_t reused_patch_bytes = 0;
  double media_preprocess = 0.0;       // seconds from the first submission to the last payload
  double media_preprocess_work = 0.0;  // seconds of preparation this request started
  double tokenize = 0.0;
};

struct ProcessedInput {
  bool thinking_open = false;
  std::vector<TokenId> ids;
  std::vector<std::uint8_t> token_kinds;  // 0 text, 1 image, 2 video
  std::vector<std::int32_t> positions;    // 3 planes x token count: temporal, height, width
  std::int32_t position_delta = 0;
  std::vector<VisionItem> items;  // input order, patch ranges and token spans filled
  std::vector<std::shared_ptr<PreparedMediaPayload>> payloads;  // payload i holds item i's patches
  std::optional<RewriteCheckpoint> rewrite_checkpoint;
  std::vector<std::uint32_t> rewrite_frontiers;
  std::vector<std::optional<std::uint32_t>> message_boundaries;
  std::vector<std::optional<std::uint32_t>> cache_boundaries;
  PreparationStatistics statistics;
};

// The image and video parts of user, assistant and tool messages, in input
// order. std::invalid_argument for media in a system or developer message or
// an unknown role.
std::vector<const ChatContentPart*> collect_media_parts(const std::vector<ChatMessage>& messages);

class Processor {
 public:
  // Borrows the tokenizer and template (they must outlive the processor).
  // std::invalid_argument for a limit that is not positive, a null cache, or
  // a pad marker that is not one token.
  Processor(const Tokenizer& tokenizer, const CompiledChatTemplate& chat_template, const ProcessorLimits& limits,
            std::shared_ptr<MediaPreprocessCache> cache);

  // max_context of all ones means no limit. Failures: ProcessorError for
  // budgets, invalid media and a prompt longer than max_context; the
  // control's RequestError on cancellation or expiry; the renderer's,
  // tokenizer's and cache's errors unchanged.
  ProcessedInput process(std::vector<ChatMessage> messages, ChatRenderOptions options,
                         const PreparationControl& control, std::uint64_t max_context) const;

  // The prompt's token count with the media measured but not decoded into
  // patches; never compared with a context limit.
  std::uint64_t count_tokens(std::vector<ChatMessage> messages, ChatRenderOptions options,
                             const PreparationControl& control) const;

 private:
  const Tokenizer& tokenizer_;
  const CompiledChatTemplate& chat_template_;
  ProcessorLimits limits_;
  std::shared_ptr<MediaPreprocessCache> cache_;
};

}  // namespace drelix::models::qwen3_5::frontend
