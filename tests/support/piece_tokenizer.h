// A real Tokenizer whose vocabulary is made of chosen text pieces, so that a
// test can feed an output session any split of a text into tokens: every
// byte is a token, every chosen piece is a token, and with `all_substrings`
// every substring of every piece is one too.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer.h"

namespace drelix::testing {

class PieceTokenizer {
 public:
  // `specials` become special added tokens after the vocabulary; the first
  // is the model's end-of-sequence token.
  PieceTokenizer(const std::vector<std::string>& pieces, std::size_t substring_bytes = 0,
                 const std::vector<std::string>& specials = {"<|im_end|>"});

  const std::shared_ptr<const models::qwen3_5::frontend::Tokenizer>& tokenizer() const { return tokenizer_; }

  // The id of a piece (or a special token's content); std::out_of_range when
  // it is not a token.
  TokenId id(std::string_view piece) const;
  std::vector<TokenId> ids(const std::vector<std::string>& pieces) const;
  // Splits the text greedily into the longest known pieces.
  std::vector<TokenId> longest_match(std::string_view text) const;

 private:
  std::shared_ptr<const models::qwen3_5::frontend::Tokenizer> tokenizer_;
  std::unordered_map<std::string, TokenId> ids_;
  std::size_t longest_ = 1;
};

}  // namespace drelix::testing
