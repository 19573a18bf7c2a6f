#pragma once

// Reading of the added-token definitions of "tokenizer.json" ("added_tokens")
// and "tokenizer_config.json" ("added_tokens_decoder"): both must agree where
// they overlap; the result is their union sorted by id. Used by loading only.

#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/qwen3_5/frontend/tokenizer_types.h"

namespace drelix::models::qwen3_5::frontend {

// The tokenizer state the definitions are checked against and written into.
struct AddedTokenTarget {
  // Contents are stored at their ids (lengthened as needed).
  std::vector<std::string>& id_to_token;
  // Set exactly for vocabulary ids (added ids are not marked here).
  const std::vector<bool>& vocabulary_ids;
  // The vocabulary as written (byte-level strings).
  const std::unordered_map<std::string, TokenId>& vocabulary;
  // Receives the union, sorted by ascending id.
  std::vector<AddedToken>& added_tokens;
};

// Throws std::invalid_argument at the first violation.
void read_added_tokens(const nlohmann::json& tokenizer_root, const nlohmann::json& config_root,
                       AddedTokenTarget target);

}  // namespace drelix::models::qwen3_5::frontend
