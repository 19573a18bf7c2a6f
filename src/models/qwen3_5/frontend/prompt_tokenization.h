// Tokenisation of a rendered chat in one pass that also maps its byte
// positions (rewrite checkpoint, rewrite execution boundaries, message and
// cache boundaries) to token positions. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "models/qwen3_5/frontend/chat_template.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/frontend/tokenizer.h"

namespace drelix::models::qwen3_5::frontend {

struct TokenizedPrompt {
  std::vector<TokenId> ids;
  std::optional<RewriteCheckpoint> rewrite_checkpoint;
  std::vector<std::uint32_t> rewrite_frontiers;  // no zeros, no repeats of the previous value
  std::vector<std::optional<std::uint32_t>> message_boundaries;
  std::vector<std::optional<std::uint32_t>> cache_boundaries;
};

// Encodes the chat with its literal spans, stopping at `limit` ids; a result
// of exactly `limit` ids carries only the ids. A chat that still holds media
// placeholders is refused (std::logic_error).
TokenizedPrompt tokenize_rendered_chat(const Tokenizer& tokenizer, const RenderedChat& chat,
                                       std::uint64_t limit);

}  // namespace drelix::models::qwen3_5::frontend
