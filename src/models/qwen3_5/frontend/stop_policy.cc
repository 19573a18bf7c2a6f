/*
 * Builds the effective stop policy of a request from the conditions it sent and the tokenizer's
 * end-of-sequence ids. Ids and strings are checked and deduplicated in order of first appearance,
 * and the first bad entry throws, so no partial policy is returned.
 */
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "models/qwen3_5/frontend/frontend.h"
#include "text/utf8.h"

namespace drelix::models::qwen3_5 {

namespace {

// Keeps the first occurrence of each id; the set makes long request lists
// linear to check.
void append_stop_id(const frontend::Tokenizer& tokenizer, TokenId id, std::vector<TokenId>& ids,
                    std::unordered_set<TokenId>& seen) {
  if (!tokenizer.contains(id)) {
    throw std::invalid_argument("stop token id is outside the checkpoint vocabulary: " + std::to_string(id));
  }
  if (seen.insert(id).second) ids.push_back(id);
}

// A stop string's identity: its text, channel and output flag.
std::string stop_string_key(const StopString& stop) {
  // The channel and flag take one byte each at the end, so bytes inside the text cannot be
  // mistaken for them.
  std::string key = stop.text;
  key.push_back(static_cast<char>(stop.channel));
  key.push_back(stop.include_in_output ? '\1' : '\0');
  return key;
}

}  // namespace

StopPolicy build_stop_policy(const frontend::Tokenizer& tokenizer, const StopPolicy& stop_conditions) {
  StopPolicy policy;
  policy.default_stops = true;
  policy.keep_stop_token_text = stop_conditions.keep_stop_token_text;
  // Shared by both loops below, default ids first: end-of-sequence ids 7, 9 and requested ids 9, 4
  // give 7, 9, 4.
  std::unordered_set<TokenId> seen_ids;
  if (stop_conditions.default_stops) {
    for (const TokenId id : tokenizer.eos_token_ids()) {
      append_stop_id(tokenizer, id, policy.stop_token_ids, seen_ids);
    }
  }
  for (const TokenId id : stop_conditions.stop_token_ids) {
    append_stop_id(tokenizer, id, policy.stop_token_ids, seen_ids);
  }
  std::unordered_set<std::string> seen_strings;
  for (const StopString& stop : stop_conditions.stop_strings) {
    if (stop.text.empty()) throw std::invalid_argument("stop string must not be empty");
    // The decoded result is dropped; the call is made for its check of the bytes.
    text::decode_utf8(stop.text, "stop string");
    if (seen_strings.insert(stop_string_key(stop)).second) policy.stop_strings.push_back(stop);
  }
  return policy;
}

}  // namespace drelix::models::qwen3_5
