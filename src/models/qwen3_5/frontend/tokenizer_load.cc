// Tokenizer::load: the vocabulary, added tokens, merge table, byte tokens and
// end-of-sequence ids, checked in a fixed order (the first fault wins).

#include <algorithm>
#include <stdexcept>

#include "models/qwen3_5/frontend/tokenizer.h"
#include "models/qwen3_5/frontend/tokenizer_added_tokens.h"
#include "models/qwen3_5/frontend/tokenizer_byte_level.h"
#include "models/qwen3_5/frontend/tokenizer_json.h"

namespace drelix::models::qwen3_5::frontend {

using nlohmann::json;

// Static helpers that fill one default-constructed Tokenizer in place. Each stage reads tables
// left by the stages before it, so the order of calls in load is part of the logic and not only of
// the error reporting.
class TokenizerLoader {
 public:
  static Tokenizer load(const TokenizerResources& resources) {
    // Tested before parsing, so that an absent document gives this message and not a JSON syntax
    // error.
    if (resources.tokenizer_json.empty() || resources.tokenizer_config_json.empty() ||
        resources.generation_config_json.empty()) {
      throw std::invalid_argument("embedded tokenizer resources are empty");
    }
    const json root = parse_tokenizer_document(resources.tokenizer_json, "tokenizer.json");
    const json config = parse_tokenizer_document(resources.tokenizer_config_json, "tokenizer_config.json");
    const json& model = require_object(root, "model", "tokenizer.json");
    check_supported_tokenizer_json(root, model);

    Tokenizer t;
    // The vocabulary goes first because it sizes the id tables. The added-token reader then works
    // on those same tables through references, not on copies.
    read_vocabulary(model, t);
    read_added_tokens(root, config,
                      AddedTokenTarget{t.id_to_token_, t.assigned_, t.token_to_id_, t.added_tokens_});
    for (std::uint32_t index = 0; index < t.added_tokens_.size(); ++index) {
      // Buckets hold positions in added_tokens_, not ids, grouped by the first byte of the content
      // and ascending within a bucket. The cast to unsigned keeps bytes from 0x80 up as indexes
      // 128..255 instead of negative ones.
      const auto first = static_cast<unsigned char>(t.added_tokens_[index].content[0]);
      t.added_token_buckets_[first].push_back(index);
    }
    // Both flag vectors get the length of id_to_token_ as it stands after the added tokens, so one
    // id check covers all three. Gaps between ids stay false.
    t.assigned_.resize(t.id_to_token_.size(), false);
    t.special_.assign(t.id_to_token_.size(), false);
    for (const AddedToken& token : t.added_tokens_) {
      t.assigned_[static_cast<std::size_t>(token.id)] = true;
      t.special_[static_cast<std::size_t>(token.id)] = token.special;
    }
    // Needs the final assigned_ flags and the list of added tokens. It rewrites id_to_token_ only:
    // token_to_id_ keeps the byte-level spelling, which the merge rules and the alphabet lookup
    // below still use as keys.
    convert_vocabulary_to_bytes(t);
    read_merges(model, t);
    const auto& alphabet = byte_level_alphabet();
    for (std::size_t b = 0; b < 256; ++b) {
      const auto it = t.token_to_id_.find(alphabet[b]);
      // A byte whose alphabet symbol has no token is recorded as -1 and does not fail the load.
      t.byte_token_ids_[b] = it == t.token_to_id_.end() ? -1 : it->second;
    }
    // Parsed last, so a fault in this document is reported only when the other two have passed.
    t.eos_token_ids_ = read_eos_token_ids(resources.generation_config_json);
    return t;
  }

 private:
  // Works in two passes: the first checks every id and finds the largest, the second fills tables
  // that are allocated once at their final size.
  static void read_vocabulary(const json& model, Tokenizer& t) {
    // The model is const, and operator[] on a const JSON object requires the key to exist, hence
    // the contains test first.
    const json* type = model.contains("type") ? &model["type"] : nullptr;
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "BPE") {
      throw std::invalid_argument("field model.type must be BPE in tokenizer.json");
    }
    const json& vocab = require_object(model, "vocab", "tokenizer.json");
    if (vocab.empty()) throw std::invalid_argument("field model.vocab must not be empty in tokenizer.json");

    std::vector<TokenId> ids;
    ids.reserve(vocab.size());
    std::vector<bool> seen;
    TokenId largest = 0;
    for (const auto& [name, value] : vocab.items()) {
      const TokenId id = read_token_id(value, "model.vocab", "tokenizer.json");
      const auto index = static_cast<std::size_t>(id);
      // The flags grow only as far as the ids seen so far, and read_token_id caps an id at
      // kMaxTokenId, which bounds this allocation. With ids 0, 2, 2 the third finds seen[2]
      // already set and throws.
      if (seen.size() <= index) seen.resize(index + 1, false);
      if (seen[index]) throw std::invalid_argument("field model.vocab has duplicate id in tokenizer.json");
      seen[index] = true;
      largest = std::max(largest, id);
      ids.push_back(id);
    }
    // Ids may have gaps: for 0, 1 and 5 the table gets 6 entries, and 2..4 stay empty strings with
    // their assigned_ flag false.
    t.id_to_token_.assign(static_cast<std::size_t>(largest) + 1, std::string());
    t.token_to_id_.reserve(vocab.size());
    std::size_t i = 0;
    for (const auto& [name, value] : vocab.items()) {
      // Pairs names with ids by position. This holds because the object is not changed between the
      // two loops and so iterates in the same order.
      const TokenId id = ids[i++];
      t.id_to_token_[static_cast<std::size_t>(id)] = name;
      t.token_to_id_.emplace(name, id);
    }
    t.assigned_ = std::move(seen);
    t.assigned_.resize(t.id_to_token_.size(), false);
  }

  // Every assigned id that is not an added token holds a vocabulary string;
  // replace it by its raw bytes, in ascending id order.
  static void convert_vocabulary_to_bytes(Tokenizer& t) {
    // Added tokens hold literal text, not byte-level symbols, so they must be left out of the
    // decoding below.
    std::vector<bool> added(t.id_to_token_.size(), false);
    for (const AddedToken& token : t.added_tokens_) added[static_cast<std::size_t>(token.id)] = true;
    // Starts at 1, so the recorded length is never zero. Added tokens do not count towards it.
    std::uint64_t longest = 1;
    for (std::size_t id = 0; id < t.id_to_token_.size(); ++id) {
      if (!t.assigned_[id] || added[id]) continue;
      t.id_to_token_[id] = decode_byte_level(t.id_to_token_[id], static_cast<TokenId>(id));
      longest = std::max<std::uint64_t>(longest, t.id_to_token_[id].size());
    }
    t.longest_token_bytes_ = longest;
  }

  // Accepts both spellings of a rule, a two-element array or one string with a space between the
  // symbols, even mixed in one list. Runs after the vocabulary is read, since a rule is stored by
  // ids.
  static void read_merges(const json& model, Tokenizer& t) {
    const json& merges = require_array(model, "merges", "tokenizer.json");
    // The table cannot grow, so it is sized for all the rules before the first insert.
    t.merges_ = MergeTable(merges.size());
    std::string left;
    std::string right;
    std::int32_t rank = 0;
    for (const json& entry : merges) {
      if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
        left = entry[0].get_ref<const std::string&>();
        right = entry[1].get_ref<const std::string&>();
      } else if (entry.is_string()) {
        const std::string& rule = entry.get_ref<const std::string&>();
        const std::size_t space = rule.find(' ');
        // Exactly one space with text on both sides is allowed. "ab cd" has its space at 2 and
        // gives "ab" and "cd"; "ab", " cd", "ab " and "a b c" are refused.
        if (space == std::string::npos || space == 0 || space + 1 == rule.size() ||
            rule.find(' ', space + 1) != std::string::npos) {
          throw std::invalid_argument("malformed model.merges entry in tokenizer.json");
        }
        left.assign(rule, 0, space);
        right.assign(rule, space + 1);
      } else {
        throw std::invalid_argument("field model.merges must contain symbol pairs in tokenizer.json");
      }
      const auto left_it = t.token_to_id_.find(left);
      const auto right_it = t.token_to_id_.find(right);
      // The joined string must be a token too, because applying the rule replaces the pair by that
      // token's id.
      const auto merged_it = t.token_to_id_.find(left + right);
      if (left_it == t.token_to_id_.end() || right_it == t.token_to_id_.end() ||
          merged_it == t.token_to_id_.end()) {
        throw std::invalid_argument("model.merges references a symbol outside model.vocab in tokenizer.json");
      }
      // The rank is the position in the list, counted from 0. A repeated pair makes insert throw,
      // so no rule silently overrides an earlier one.
      t.merges_.insert(left_it->second, right_it->second, rank++, merged_it->second);
    }
  }

  static std::vector<TokenId> read_eos_token_ids(std::string_view text) {
    const json root = parse_tokenizer_document(text, "generation_config.json");
    if (!root.is_object() || !root.contains("eos_token_id")) {
      throw std::invalid_argument("missing field eos_token_id in generation_config.json");
    }
    const json& value = root["eos_token_id"];
    std::vector<TokenId> ids;
    // True for signed and unsigned integers alike; a negative value passes here and is refused by
    // the range check in read_token_id.
    if (value.is_number_integer()) {
      ids.push_back(read_token_id(value, "eos_token_id", "generation_config.json"));
    } else if (value.is_array()) {
      if (value.empty()) {
        throw std::invalid_argument("field eos_token_id must not be empty in generation_config.json");
      }
      for (const json& element : value) {
        // Document order and repeated ids are kept.
        ids.push_back(read_token_id(element, "eos_token_id", "generation_config.json"));
      }
    } else {
      throw std::invalid_argument("field eos_token_id must be integer or array in generation_config.json");
    }
    return ids;
  }
};

Tokenizer Tokenizer::load(const TokenizerResources& resources) { return TokenizerLoader::load(resources); }

// The sign is tested before the cast, which would turn a negative id into a huge index. Ids in a
// gap of the vocabulary give false.
bool Tokenizer::contains(TokenId id) const noexcept {
  return id >= 0 && static_cast<std::size_t>(id) < assigned_.size() && assigned_[static_cast<std::size_t>(id)];
}

// True when the assigned ids are exactly 0..count-1. Ids 0, 1 and 5 give six flags, so a count of
// 6 passes the size test but fails on the gap at 2.
bool Tokenizer::has_dense_ids(std::uint64_t count) const noexcept {
  if (assigned_.size() != count) return false;
  return std::all_of(assigned_.begin(), assigned_.end(), [](bool bit) { return bit; });
}

}  // namespace drelix::models::qwen3_5::frontend
