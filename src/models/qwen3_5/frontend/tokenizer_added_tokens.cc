/*
 * Merges the added-token definitions of two JSON documents into one list and writes it into the
 * tokenizer state behind AddedTokenTarget. The first document is read in full before the second,
 * so an id that occurs in both is compared with the stored entry instead of being added again.
 * Accepted tokens go through one function that updates the id table, the two lookup maps and the
 * list together. Sorting by id must come last, because the id lookup holds positions in the
 * unsorted list. Entries are written as they are accepted, so after a throw the target can hold
 * part of the union.
 */
#include "models/qwen3_5/frontend/tokenizer_added_tokens.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "models/qwen3_5/frontend/tokenizer_json.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

using nlohmann::json;

constexpr std::string_view kTokenizerJson = "tokenizer.json";
constexpr std::string_view kTokenizerConfig = "tokenizer_config.json";

// Steps shared by both documents: object check, the six members, the content
// and flag rules. The id is filled by the caller.
AddedToken read_definition(const json& item, std::string_view item_field, std::string_view label) {
  if (!item.is_object()) {
    throw std::invalid_argument("field " + std::string(item_field) + " item must be object in " +
                                std::string(label));
  }
  AddedToken token;
  token.content = require_string(item, "content", label);
  token.single_word = require_bool(item, "single_word", label);
  token.lstrip = require_bool(item, "lstrip", label);
  token.rstrip = require_bool(item, "rstrip", label);
  token.normalized = require_bool(item, "normalized", label);
  token.special = require_bool(item, "special", label);
  // The encoder finds candidates by their first byte and advances by the content length, and an
  // empty content has neither.
  if (token.content.empty()) {
    throw std::invalid_argument("added token content must not be empty in " + std::string(label));
  }
  // Encoding compares contents byte for byte with the raw input, with no word-boundary test,
  // whitespace stripping or normalisation, so a set flag could not be honoured. The special flag
  // is not restricted; it is stored with the token.
  if (token.single_word || token.lstrip || token.rstrip || token.normalized) {
    throw std::invalid_argument(
        "Tokenizer only supports added tokens with single_word=false, lstrip=false, rstrip=false, "
        "and normalized=false in " +
        std::string(label));
  }
  return token;
}

// The canonical decimal form of 0..1,000,000, or -1.
std::int64_t parse_decoder_key(std::string_view key) {
  // Seven digits are enough for 1000000 and keep the sum below far from overflow. A key such as
  // "1000001" passes this test and is refused by the comparison at the end.
  if (key.empty() || key.size() > 7) return -1;
  // "0" is accepted but "07" is not, so two different keys cannot name the same id.
  if (key.size() > 1 && key[0] == '0') return -1;
  std::int64_t value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= kMaxTokenId ? value : -1;
}

// Carries the lookups from the first document to the second. The order is read_tokenizer_json,
// read_tokenizer_config, finish; nothing may be added or looked up by id after finish.
class AddedTokenReader {
 public:
  explicit AddedTokenReader(AddedTokenTarget target) : target_(target) {}

  void read_tokenizer_json(const json& root) {
    const json& items = require_array(root, "added_tokens", kTokenizerJson);
    for (const json& item : items) {
      // The const operator[] used below requires the key to exist, so its presence is tested
      // first.
      if (item.is_object() && !item.contains("id")) {
        throw std::invalid_argument("missing field added_tokens.id in tokenizer.json");
      }
      // An item that is not an object gets 0 as a placeholder, which is never used because
      // read_definition throws for such an item.
      const TokenId id =
          item.is_object() ? read_token_id(item["id"], "added_tokens.id", kTokenizerJson) : 0;
      AddedToken token = read_definition(item, "added_tokens", kTokenizerJson);
      token.id = id;
      if (is_vocabulary_id(id)) {
        throw std::invalid_argument("field added_tokens overlaps existing id in tokenizer.json");
      }
      if (find_added(id) != nullptr) {
        throw std::invalid_argument("field added_tokens has duplicate id in tokenizer.json");
      }
      if (content_taken(token.content)) {
        throw std::invalid_argument("field added_tokens has duplicate content mapping in tokenizer.json");
      }
      add(std::move(token));
    }
  }

  void read_tokenizer_config(const json& root) {
    const json& decoder = require_object(root, "added_tokens_decoder", kTokenizerConfig);
    for (const auto& [key, item] : decoder.items()) {
      const std::int64_t parsed = parse_decoder_key(key);
      if (parsed < 0) {
        throw std::invalid_argument(
            "added_tokens_decoder key must be a nonnegative token id in tokenizer_config.json");
      }
      const auto id = static_cast<TokenId>(parsed);
      AddedToken token = read_definition(item, "added_tokens_decoder", kTokenizerConfig);
      token.id = id;
      // Content and special are the two properties left to compare, since read_definition has
      // already refused the other flags when true. This branch must precede content_taken, which
      // would report the token's own stored content as a conflict.
      if (const AddedToken* existing = find_added(id)) {
        if (existing->content != token.content || existing->special != token.special) {
          throw std::invalid_argument("conflicting added-token definition for id " + std::to_string(id) +
                                      " between tokenizer.json and tokenizer_config.json");
        }
        continue;
      }
      if (is_vocabulary_id(id)) {
        throw std::invalid_argument("added_tokens_decoder overlaps vocabulary id " + std::to_string(id));
      }
      if (content_taken(token.content)) {
        throw std::invalid_argument("conflicting added-token content mapping for " + token.content);
      }
      add(std::move(token));
    }
  }

  void finish() {
    auto& tokens = target_.added_tokens;
    // Sorting moves the entries, so the positions in index_by_id_ are stale from here on.
    std::sort(tokens.begin(), tokens.end(),
              [](const AddedToken& a, const AddedToken& b) { return a.id < b.id; });
    refuse_prefix_contents();
  }

 private:
  bool is_vocabulary_id(TokenId id) const {
    // Ids come from read_token_id or parse_decoder_key and are never negative, so the cast keeps
    // their value. An id past the end of the bitmap is not a vocabulary id.
    const auto index = static_cast<std::size_t>(id);
    return index < target_.vocabulary_ids.size() && target_.vocabulary_ids[index];
  }

  const AddedToken* find_added(TokenId id) const {
    const auto it = index_by_id_.find(id);
    // The pointer lasts until the next add, whose push_back may reallocate the list.
    return it == index_by_id_.end() ? nullptr : &target_.added_tokens[it->second];
  }

  bool content_taken(const std::string& content) const {
    return target_.vocabulary.contains(content) || contents_.contains(content);
  }

  void add(AddedToken token) {
    const auto index = static_cast<std::size_t>(token.id);
    // Ids may leave gaps: with 10 entries, id 12 grows the table to 13 and leaves entries 10 and
    // 11 as empty strings.
    if (target_.id_to_token.size() <= index) target_.id_to_token.resize(index + 1);
    target_.id_to_token[index] = token.content;
    // The list size before push_back is the position the token is about to take. The move comes
    // last because the lines above still read the content.
    index_by_id_.emplace(token.id, target_.added_tokens.size());
    contents_.emplace(token.content, token.id);
    target_.added_tokens.push_back(std::move(token));
  }

  // Matching takes the lowest id among the tokens that match at a position,
  // where the reference tokenizer takes the longest; the two agree only when
  // no content is a proper prefix of another. Among sorted distinct strings a
  // prefix is always immediately followed by a string that extends it.
  void refuse_prefix_contents() const {
    const auto& tokens = target_.added_tokens;
    std::vector<const AddedToken*> by_content;
    by_content.reserve(tokens.size());
    for (const AddedToken& token : tokens) by_content.push_back(&token);
    std::sort(by_content.begin(), by_content.end(),
              [](const AddedToken* a, const AddedToken* b) { return a->content < b->content; });
    // Contents are distinct because content_taken refused repeats, so comparing neighbours is
    // enough: "ab", "abc", "b" is refused at the first pair.
    for (std::size_t i = 1; i < by_content.size(); ++i) {
      const std::string& shorter = by_content[i - 1]->content;
      if (by_content[i]->content.starts_with(shorter)) {
        throw std::invalid_argument("added-token content of id " + std::to_string(by_content[i - 1]->id) +
                                    " is a prefix of the content of id " +
                                    std::to_string(by_content[i]->id));
      }
    }
  }

  // A struct of references, so writes through this copy reach the caller's containers.
  AddedTokenTarget target_;
  std::unordered_map<TokenId, std::size_t> index_by_id_;
  std::unordered_map<std::string, TokenId> contents_;
};

}  // namespace

void read_added_tokens(const json& tokenizer_root, const json& config_root, AddedTokenTarget target) {
  AddedTokenReader reader(target);
  reader.read_tokenizer_json(tokenizer_root);
  reader.read_tokenizer_config(config_root);
  reader.finish();
}

}  // namespace drelix::models::qwen3_5::frontend
