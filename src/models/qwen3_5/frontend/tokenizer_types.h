#pragma once

// Records exchanged with the tokenizer: token ids, encode options and results,
// literal spans and decoded tokens. Plain values; no behaviour.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/engine/public/token_id.h"

namespace drelix::models::qwen3_5::frontend {

struct TokenizerEncodeOptions {
  // Find added tokens (chat markers) in the text; when false the whole text is
  // encoded as plain text.
  bool match_added_tokens = true;
  // The output stops as soon as it holds this many ids; 0 produces nothing.
  std::uint64_t max_tokens = UINT64_MAX;
};

// A half-open byte range of request text in which no added token may match.
struct LiteralSpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Where one requested byte position falls in the token sequence.
struct TokenBoundary {
  // Number of output tokens before the position; meaningful only when exact.
  std::uint64_t token_index = 0;
  // The position falls between two output tokens.
  bool exact = false;
  // Number of output tokens up to the last pre-token end at or before the
  // position.
  std::uint64_t safe_token_index = 0;

  friend bool operator==(const TokenBoundary&, const TokenBoundary&) = default;
};

struct TokenizedText {
  std::vector<TokenId> ids;
  // One entry per requested position, in request order.
  std::vector<TokenBoundary> boundaries;
};

struct DecodedToken {
  // The token's bytes inside the tokenizer; valid while the tokenizer lives.
  std::string_view bytes;
  // The id is an added token marked special.
  bool special = false;
};

struct TokenizerDecodeOptions {
  bool skip_special_tokens = false;
  // When the sequence's last id is one of these, it is left out.
  std::vector<TokenId> trailing_stop_ids;
};

// The three tokenizer documents embedded in a model artifact; views owned by
// the caller for the duration of Tokenizer::load.
struct TokenizerResources {
  std::string_view tokenizer_json;
  std::string_view tokenizer_config_json;
  std::string_view generation_config_json;
};

// One added token (chat marker, delimiter, end-of-text); matched literally and
// decoded verbatim.
struct AddedToken {
  TokenId id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

}  // namespace drelix::models::qwen3_5::frontend
