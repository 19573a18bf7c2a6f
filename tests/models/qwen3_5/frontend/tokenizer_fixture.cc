/*
 * Builds the tokenizers that the tests load and carries data to and from the Python reference.
 * Small tokenizers start as a merge list, from which mini_tokens derives the ids used both in the
 * JSON vocabulary and in mini_id, so expected ids agree with loaded ones. The real tokenizer
 * starts as stored files, copied to a directory with the pre-tokenizer pattern replaced. Reference
 * data travels in binary files of 32-bit counts, written and read by one pair of helpers so that
 * the byte order stays the same.
 */
#include "tokenizer_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "models/qwen3_5/frontend/tokenizer_byte_level.h"
#include "models/qwen3_5/frontend/tokenizer_json.h"
#include "test_paths.h"

namespace drelix::models::qwen3_5::frontend::testing {

using nlohmann::json;

std::string byte_level(std::string_view raw) {
  std::string written;
  // The cast matters for bytes from 0x80 up, which would give a negative index where char is
  // signed.
  for (const char c : raw) written += byte_level_alphabet()[static_cast<unsigned char>(c)];
  return written;
}

namespace {

// Raw token strings of a MiniVocabulary in id order.
std::vector<std::string> mini_tokens(const MiniVocabulary& vocabulary) {
  // An id is the position in this list, so its order must not change. The rules {b, c}, {a, b},
  // {a, bc} give "bc" 256, "ab" 257 and "abc" 258.
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  for (const auto& [left, right] : vocabulary.merges) {
    const std::string merged = left + right;
    // A rule whose result is already a token adds no entry, so later tokens get lower ids than
    // their rule number suggests. After {a, b}, {b, c}, {ab, c}, a rule {a, bc} reuses id 258.
    if (std::find(tokens.begin(), tokens.end(), merged) == tokens.end()) tokens.push_back(merged);
  }
  return tokens;
}

// Leaves the id out because the two documents store it differently: as an "id" field in
// tokenizer.json and as the object key in the config.
json added_definition(const MiniVocabulary::Added& added) {
  return json{{"content", added.content}, {"single_word", false}, {"lstrip", false},
              {"rstrip", false},          {"normalized", false},  {"special", added.special}};
}

}  // namespace

json mini_tokenizer_json(const MiniVocabulary& vocabulary) {
  json vocab = json::object();
  const auto tokens = mini_tokens(vocabulary);
  for (std::size_t id = 0; id < tokens.size(); ++id) vocab[byte_level(tokens[id])] = id;
  json merges = json::array();
  // A space can separate the two halves because the byte-level form writes a raw space as a
  // different character.
  for (const auto& [left, right] : vocabulary.merges) merges.push_back(byte_level(left) + " " + byte_level(right));
  json added = json::array();
  for (const auto& token : vocabulary.added) {
    json definition = added_definition(token);
    definition["id"] = token.id;
    added.push_back(definition);
  }
  // This is the supported configuration that the compatibility tests start from and then edit, so
  // each setting here has to pass check_supported_tokenizer_json unchanged.
  return json{
      {"version", "1.0"},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         json::array({json{{"type", "Split"},
                           {"pattern", {{"Regex", std::string(kQwenPretokenizerPattern)}}},
                           {"behavior", "Isolated"},
                           {"invert", false}},
                      json{{"type", "ByteLevel"},
                           {"add_prefix_space", false},
                           {"trim_offsets", false},
                           {"use_regex", false}}})}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merges}}}};
}

// Uses the same added list as the tokenizer document, so contents and special flags agree between
// the two. The keys are decimal strings, such as "300".
json mini_tokenizer_config(const MiniVocabulary& vocabulary) {
  json decoder = json::object();
  for (const auto& token : vocabulary.added) decoder[std::to_string(token.id)] = added_definition(token);
  return json{{"added_tokens_decoder", decoder}};
}

Tokenizer load_documents(const json& tokenizer_json, const json& config, std::string_view generation_config) {
  // The dumped texts are named locals so that they stay alive until load returns.
  const std::string a = tokenizer_json.dump();
  const std::string b = config.dump();
  return Tokenizer::load(TokenizerResources{a, b, generation_config});
}

Tokenizer load_mini(const MiniVocabulary& vocabulary) {
  return load_documents(mini_tokenizer_json(vocabulary), mini_tokenizer_config(vocabulary));
}

// Finds vocabulary tokens only; the text of an added token throws unless a merge also produces it.
// The token list is rebuilt on each call, so keep lookups out of code whose allocations are being
// counted.
TokenId mini_id(const MiniVocabulary& vocabulary, std::string_view raw) {
  const auto tokens = mini_tokens(vocabulary);
  const auto it = std::find(tokens.begin(), tokens.end(), raw);
  if (it == tokens.end()) throw std::logic_error("no such mini token");
  return static_cast<TokenId>(it - tokens.begin());
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings and other bytes exactly as stored, which the pattern search and
  // the length-prefixed files depend on.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

TempDir::TempDir() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("drelix-tokenizer-" + std::to_string(random()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Edits the file as text instead of parsing and dumping it, so everything outside the pattern
// stays byte for byte the same. The generation config comes from kGenerationConfig, not from the
// source directory.
RealTokenizerFiles write_real_tokenizer(const std::filesystem::path& dir) {
  // The environment may point elsewhere (a worktree outside the main checkout).
  const char* override_dir = std::getenv("DRELIX_SHARED_DATA_DIR");
  const std::filesystem::path shared = override_dir != nullptr ? override_dir : DRELIX_SHARED_DATA_DIR;
  const std::filesystem::path source = shared / "qwen3-tokenizer";
  std::string tokenizer = read_file(source / "tokenizer.json");
  // The published Qwen3 pattern as it is escaped in the file, and the Qwen3.5
  // pattern that adds the mark class.
  const std::string qwen3 =
      R"("(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+")";
  // Dumping the pattern as a JSON string adds the quotes and escapes, giving it the same form as
  // the quoted text it replaces.
  const std::string qwen35 = json(std::string(kQwenPretokenizerPattern)).dump();
  const std::size_t at = tokenizer.find(qwen3);
  // The pattern must occur exactly once. If it were absent or repeated, the rewritten file could
  // keep the old pattern somewhere, so the function stops instead.
  if (at == std::string::npos || tokenizer.find(qwen3, at + 1) != std::string::npos) {
    throw std::runtime_error("reference tokenizer.json does not hold the expected pattern once");
  }
  tokenizer.replace(at, qwen3.size(), qwen35);
  RealTokenizerFiles files{dir / "tokenizer.json", dir / "tokenizer_config.json", dir / "generation_config.json"};
  write_file(files.tokenizer_json, tokenizer);
  write_file(files.tokenizer_config_json, read_file(source / "tokenizer_config.json"));
  write_file(files.generation_config_json, kGenerationConfig);
  return files;
}

Tokenizer load_real_tokenizer(const RealTokenizerFiles& files) {
  const std::string a = read_file(files.tokenizer_json);
  const std::string b = read_file(files.tokenizer_config_json);
  const std::string c = read_file(files.generation_config_json);
  return Tokenizer::load(TokenizerResources{a, b, c});
}

namespace {

// Writes the lowest byte first whatever the host's byte order: 300 becomes 2C 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}

// Reads what put_u32 writes and moves the position past it, so successive calls walk through the
// file. Going through unsigned char stops bytes from 0x80 up from being sign-extended into the
// higher bits.
std::uint32_t get_u32(const std::string& in, std::size_t& at) {
  if (at + 4 > in.size()) throw std::runtime_error("truncated reference output");
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + k])) << (8 * k);
  at += 4;
  return value;
}

}  // namespace

// Writes the number of lists, then for each list its document count, then each document as a byte
// length and its bytes. One list holding "ab" takes 4 + 4 + 4 + 2 = 14 bytes. The lengths let
// documents contain newlines and zero bytes. Each count must fit in 32 bits.
void write_documents(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& lists) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(lists.size()));
  for (const auto& list : lists) {
    put_u32(out, static_cast<std::uint32_t>(list.size()));
    for (const std::string& document : list) {
      put_u32(out, static_cast<std::uint32_t>(document.size()));
      out += document;
    }
  }
  write_file(path, out);
}

// Follows the same nesting as write_documents, with a count of ids and four bytes per id in place
// of each text.
std::vector<std::vector<std::vector<TokenId>>> read_token_lists(const std::filesystem::path& path) {
  const std::string in = read_file(path);
  std::size_t at = 0;
  std::vector<std::vector<std::vector<TokenId>>> lists(get_u32(in, at));
  for (auto& list : lists) {
    list.resize(get_u32(in, at));
    for (auto& ids : list) {
      ids.resize(get_u32(in, at));
      for (TokenId& id : ids) id = static_cast<TokenId>(get_u32(in, at));
    }
  }
  return lists;
}

void run_reference_script(const std::vector<std::string>& arguments) {
  std::string command = "'" DRELIX_VENV_PYTHON "' '" DRELIX_SOURCE_DIR "/tests/models/qwen3_5/frontend/tokenizer_reference.py'";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  // The call waits for the script to finish, so its output files can be read once this returns.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("reference script failed: " + command);
}

}  // namespace drelix::models::qwen3_5::frontend::testing
