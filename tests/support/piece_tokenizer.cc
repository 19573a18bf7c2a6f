/*
 * Builds a tokenizer from 256 single-byte tokens, merges for chosen pieces and appended special
 * tokens, and keeps its own text-to-id map beside it. The constructor fills both from one id
 * counter, so the map's ids rely on merges and ids advancing together. The lookups and the greedy
 * split read only that map, not the tokenizer.
 */
#include "support/piece_tokenizer.h"

#include <stdexcept>
#include <string>

#include "tokenizer_fixture.h"

namespace drelix::testing {

namespace fe = models::qwen3_5::frontend;

PieceTokenizer::PieceTokenizer(const std::vector<std::string>& pieces, std::size_t substring_bytes,
                               const std::vector<std::string>& specials) {
  fe::testing::MiniVocabulary vocabulary;
  for (int b = 0; b < 256; ++b) ids_.emplace(std::string(1, static_cast<char>(b)), b);
  TokenId next = 256;
  // Every token of two or more bytes is its prefix merged with its last byte.
  auto add = [&](const std::string& token) {
    // Walking the prefixes upward gives each merge a left half that is already a token. After
    // "abc", adding "abd" creates one merge, "ab" with "d", because "ab" is known.
    for (std::size_t k = 2; k <= token.size(); ++k) {
      const std::string prefix = token.substr(0, k);
      if (ids_.count(prefix) != 0) continue;
      vocabulary.merges.emplace_back(prefix.substr(0, k - 1), prefix.substr(k - 1));
      ids_.emplace(prefix, next++);
    }
    longest_ = std::max(longest_, token.size());
  };
  for (const std::string& piece : pieces) {
    add(piece);
    // With substring_bytes 3, "abcd" adds "abc", "bcd" and "cd"; their prefixes bring in "ab" and
    // "bc".
    for (std::size_t i = 0; substring_bytes > 1 && i < piece.size(); ++i)
      add(piece.substr(i, substring_bytes));
  }
  std::string eos = R"({"eos_token_id": 0})";
  for (const std::string& special : specials) {
    const TokenId id = next++;
    vocabulary.added.push_back({id, special, true});
    ids_[special] = id;
    longest_ = std::max(longest_, special.size());
    if (special == specials.front()) eos = R"({"eos_token_id": )" + std::to_string(id) + "}";
  }
  tokenizer_ = std::make_shared<const fe::Tokenizer>(fe::testing::load_documents(
      fe::testing::mini_tokenizer_json(vocabulary), fe::testing::mini_tokenizer_config(vocabulary), eos));
}

TokenId PieceTokenizer::id(std::string_view piece) const {
  const auto it = ids_.find(std::string(piece));
  if (it == ids_.end()) throw std::out_of_range("not a token: " + std::string(piece));
  return it->second;
}

std::vector<TokenId> PieceTokenizer::ids(const std::vector<std::string>& pieces) const {
  std::vector<TokenId> out;
  out.reserve(pieces.size());
  for (const std::string& piece : pieces) out.push_back(id(piece));
  return out;
}

std::vector<TokenId> PieceTokenizer::longest_match(std::string_view text) const {
  std::vector<TokenId> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Ends at n = 1 at the latest, since every single byte is in the map, so the outer loop
    // advances each time.
    for (std::size_t n = std::min(longest_, text.size() - at); n > 0; --n) {
      const auto it = ids_.find(std::string(text.substr(at, n)));
      if (it != ids_.end()) {
        out.push_back(it->second);
        at += n;
        break;
      }
    }
  }
  return out;
}

}  // namespace drelix::testing
