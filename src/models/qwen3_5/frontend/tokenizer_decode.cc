// Token decoding: bounds-tested lookups of the bytes stored at load.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "models/qwen3_5/frontend/tokenizer.h"
#include "text/utf8.h"

namespace drelix::models::qwen3_5::frontend {

const std::string& Tokenizer::checked_entry(TokenId id) const {
  // Tested before contains so that a negative id and an id that is too large raise different
  // exception types.
  if (id < 0) throw std::invalid_argument("Tokenizer::decode received negative token id " + std::to_string(id));
  if (!contains(id)) {
    throw std::out_of_range("Tokenizer::decode token id " + std::to_string(id) + " is outside loaded vocabulary");
  }
  return id_to_token_[static_cast<std::size_t>(id)];
}

DecodedToken Tokenizer::decode(TokenId id) const {
  const std::string& bytes = checked_entry(id);
  return DecodedToken{bytes, special_[static_cast<std::size_t>(id)]};
}

// The view points into the tokenizer's own storage and must not outlive it. The id is checked even
// when the token is then skipped.
std::string_view Tokenizer::decode_piece(TokenId id, bool skip_special) const {
  const std::string& bytes = checked_entry(id);
  if (skip_special && special_[static_cast<std::size_t>(id)]) return {};
  return bytes;
}

std::string Tokenizer::decode(std::span<const TokenId> ids, TokenizerDecodeOptions options) const {
  // At most one trailing stop id is removed: with stop id 9, the ids 5, 9, 9 decode as 5, 9.
  if (!ids.empty() && std::find(options.trailing_stop_ids.begin(), options.trailing_stop_ids.end(), ids.back()) !=
                          options.trailing_stop_ids.end()) {
    ids = ids.first(ids.size() - 1);
  }
  std::string result;
  for (const TokenId id : ids) result.append(decode_piece(id, options.skip_special_tokens));
  // Called for its exception on malformed UTF-8. The check covers the joined text because one
  // character's bytes may be split between tokens.
  text::decode_utf8(result, "Tokenizer::decode reconstructed output");
  return result;
}

}  // namespace drelix::models::qwen3_5::frontend
