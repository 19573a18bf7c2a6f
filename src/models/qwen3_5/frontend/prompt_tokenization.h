// Tokenisation of a rendered chat in one pass that also maps its byte
// positions (rewrite checkpoint, rewrite execution boundaries, message and
// cache boundaries, the edges of expanded media runs) to token positions.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "models/qwen3_5/frontend/chat_template.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/frontend/tokenizer.h"

namespace drelix::models::qwen3_5::frontend {

// One run of media tokens.
struct MediaTokenRun {
  std::uint64_t start = 0;   // index of the first token
  std::uint64_t length = 0;  // nonzero
  std::uint8_t kind = 0;     // 1 image, 2 video
  std::uint64_t media_index = 0;
  std::uint64_t group = 0;
};

struct TokenizedPrompt {
  std::vector<TokenId> ids;
  std::vector<MediaTokenRun> media_runs;  // in text order
  std::optional<RewriteCheckpoint> rewrite_checkpoint;
  std::vector<std::uint32_t> rewrite_frontiers;  // no zeros, no repeats of the previous value
  std::vector<std::optional<std::uint32_t>> message_boundaries;
  std::vector<std::optional<std::uint32_t>> cache_boundaries;
};

// The id of a pad marker, which must encode to exactly one token
// (std::invalid_argument "Vision placeholder must encode to one tokenizer
// token: " + text).
TokenId pad_token_id(const Tokenizer& tokenizer, std::string_view text);

// Encodes the chat with its literal spans, stopping at `limit` ids; a result
// of exactly `limit` ids carries only the ids. A chat that still holds media
// placeholders is refused (std::logic_error), as is a media run that did not
// become exactly its pad tokens.
TokenizedPrompt tokenize_rendered_chat(const Tokenizer& tokenizer, const RenderedChat& chat,
                                       std::uint64_t limit);

}  // namespace drelix::models::qwen3_5::frontend
