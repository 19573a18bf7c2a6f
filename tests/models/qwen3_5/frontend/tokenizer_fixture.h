#pragma once

// Helpers shared by the tokenizer tests: small tokenizer documents built in
// code, the real Qwen3 vocabulary rewritten with the Qwen3.5 pre-tokenizer
// pattern, and the Python reference (Hugging Face tokenizers) runner.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/qwen3_5/frontend/tokenizer.h"

namespace drelix::models::qwen3_5::frontend::testing {

// A small byte-level vocabulary: ids 0..255 are the single-byte tokens (in byte
// order), then one token per merge rule in rule order.
struct MiniVocabulary {
  // Merge rules as raw byte strings, e.g. {"a", "a"}.
  std::vector<std::pair<std::string, std::string>> merges;
  // Added tokens as {id, content, special}; ids must lie above the vocabulary.
  struct Added {
    TokenId id;
    std::string content;
    bool special;
  };
  std::vector<Added> added;
};

// The byte-level (written) form of raw bytes.
std::string byte_level(std::string_view raw);

// Documents for a MiniVocabulary; tests edit them before loading.
nlohmann::json mini_tokenizer_json(const MiniVocabulary& vocabulary);
nlohmann::json mini_tokenizer_config(const MiniVocabulary& vocabulary);
inline constexpr std::string_view kGenerationConfig = R"({"eos_token_id": [151645, 151643]})";

Tokenizer load_documents(const nlohmann::json& tokenizer_json, const nlohmann::json& config,
                         std::string_view generation_config = R"({"eos_token_id": 0})");
Tokenizer load_mini(const MiniVocabulary& vocabulary);

// The id of the vocabulary token with these raw bytes in a MiniVocabulary.
TokenId mini_id(const MiniVocabulary& vocabulary, std::string_view raw);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A fresh directory under the system temp directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Paths of the real tokenizer rewritten with the Qwen3.5 pattern, in dir.
struct RealTokenizerFiles {
  std::filesystem::path tokenizer_json;
  std::filesystem::path tokenizer_config_json;
  std::filesystem::path generation_config_json;
};
RealTokenizerFiles write_real_tokenizer(const std::filesystem::path& dir);
Tokenizer load_real_tokenizer(const RealTokenizerFiles& files);

// Length-prefixed document lists exchanged with the Python reference script.
void write_documents(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& lists);
std::vector<std::vector<std::vector<TokenId>>> read_token_lists(const std::filesystem::path& path);

// Runs the reference script with the arguments; throws on a non-zero exit.
void run_reference_script(const std::vector<std::string>& arguments);

}  // namespace drelix::models::qwen3_5::frontend::testing
