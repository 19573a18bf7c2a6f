/*
 * Trains a small byte-level BPE vocabulary from a built-in text and returns three JSON documents
 * as strings: the tokenizer, its config and a generation config. Ids are handed out in one
 * unbroken run: 256 single bytes, then learned merges, then the fixed added tokens, then optional
 * fillers. Each stage starts where the previous one stopped, so the stages cannot be reordered
 * without renumbering everything after them. With no random input, equal arguments give equal
 * output.
 */
#include "test_models/tokenizer_builder.h"

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drelix::tools {

namespace {

using ordered_json = nlohmann::ordered_json;

// Applied by the Split step of the written tokenizer, not by the training here, which uses the
// simpler rule in corpus_words. Both keep a leading space with the letters after it and treat
// digits one at a time.
constexpr std::string_view kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Pair counts come from this text alone, so editing it can change which merges are learned, and
// with them the ids of merged and added tokens.
constexpr std::string_view kCorpus =
    "The quick brown fox jumps over the lazy dog. A model reads the prompt, thinks about the question and "
    "then writes the answer. The user asks the assistant to call a tool; the assistant calls the function "
    "with its parameters and reads the tool response. Thinking happens before the answer, and the answer "
    "follows the thinking. Images and videos arrive as pictures and frames, and the vision encoder turns "
    "them into tokens. In the beginning there was the word, and the word was with the writer. def main(): "
    "return the value of the function for the input; while the system is running, the server answers "
    "requests and streams the tokens of the response back to the client. Hello, world! How are you today? "
    "I am fine, thank you. What is the weather in Paris? It is sunny and warm, with a light breeze. "
    "Numbers like 12345 and 2026 are split into digits, and punctuation stands on its own.";

// Added tokens in id order: content and whether the token is special.
const std::vector<std::pair<std::string, bool>>& added_tokens() {
  // Position decides the id: entry i gets the first free id after the merges plus i, so inserting
  // in the middle shifts all later ones. The entries <|endoftext|> and <|im_end|> must stay,
  // because build_test_tokenizer looks them up with at(), which throws if they are missing.
  static const std::vector<std::pair<std::string, bool>> tokens = {
      {"<|endoftext|>", true},      {"<|im_start|>", true},
      {"<|im_end|>", true},         {"<|object_ref_start|>", true},
      {"<|object_ref_end|>", true}, {"<|box_start|>", true},
      {"<|box_end|>", true},        {"<|quad_start|>", true},
      {"<|quad_end|>", true},       {"<|vision_start|>", true},
      {"<|vision_end|>", true},     {"<|vision_pad|>", true},
      {"<|image_pad|>", true},      {"<|video_pad|>", true},
      {"<tool_call>", false},       {"</tool_call>", false},
      {"<|fim_prefix|>", true},     {"<|fim_middle|>", true},
      {"<|fim_suffix|>", true},     {"<|fim_pad|>", true},
      {"<|repo_name|>", true},      {"<|file_sep|>", true},
      {"<tool_response>", false},   {"</tool_response>", false},
      {"<think>", false},           {"</think>", false},
  };
  return tokens;
}

// Handles code points up to 0xFFFF in one to three bytes; byte_alphabet goes no higher than 0x143.
// For example, 0x120 takes the two-byte branch: 0xC0 | 4 gives 0xC4 and 0x80 | 0x20 gives 0xA0.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// GPT-2's byte-level alphabet: printable bytes map to themselves, the other
// 68 in ascending order to U+0100 onward.
std::vector<std::string> byte_alphabet() {
  std::vector<std::string> table(256);
  std::uint32_t next = 256;
  for (std::uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
    // next advances only for bytes that are not printable, since the other arm of the conditional
    // is not evaluated. Bytes 0 to 32 come first, so the space (32) becomes 256 + 32 = U+0120.
    append_utf8(table[b], printable ? b : next++);
  }
  return table;
}

// Words of the corpus as sequences of byte-level symbols: an optional leading
// space joined to a run of letters; everything else stands alone.
std::vector<std::vector<std::string>> corpus_words(const std::vector<std::string>& alphabet) {
  std::vector<std::vector<std::string>> words;
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t i = 0;
  while (i < kCorpus.size()) {
    std::size_t j = i;
    // A space joins the word only if a letter follows. " quick" becomes one word of six symbols,
    // while a space before a digit stands alone.
    if (kCorpus[j] == ' ' && j + 1 < kCorpus.size() && is_letter(kCorpus[j + 1])) ++j;
    while (j < kCorpus.size() && is_letter(kCorpus[j])) ++j;
    // No letter was consumed, so take one character; without this the loop would never advance.
    // "12345" thus gives five one-symbol words, which hold no pair and never take part in a merge.
    if (j == i) j = i + 1;
    std::vector<std::string> word;
    for (std::size_t k = i; k < j; ++k) word.push_back(alphabet[static_cast<unsigned char>(kCorpus[k])]);
    words.push_back(std::move(word));
    i = j;
  }
  return words;
}

}  // namespace

// merges is an upper limit, as training stops early when no pair repeats. public_tokens is a lower
// limit on the token count: fillers make up a shortfall, but a vocabulary that is already larger
// is not cut.
TokenizerFiles build_test_tokenizer(std::uint32_t merges, std::uint32_t public_tokens) {
  const auto alphabet = byte_alphabet();
  ordered_json vocab = ordered_json::object();
  std::map<std::string, std::uint32_t> ids;
  for (std::uint32_t b = 0; b < 256; ++b) {
    vocab[alphabet[b]] = b;
    ids[alphabet[b]] = b;
  }

  // Plain BPE training: repeatedly merge the most frequent adjacent pair
  // (ties broken by the pair's text, so the result is deterministic).
  auto words = corpus_words(alphabet);
  ordered_json merge_list = ordered_json::array();
  for (std::uint32_t m = 0; m < merges; ++m) {
    // Counted afresh each round, because the previous merge changed the symbols in words. Pairs
    // never span two words.
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& word : words) {
      for (std::size_t k = 0; k + 1 < word.size(); ++k) ++counts[{word[k], word[k + 1]}];
    }
    const std::pair<std::string, std::string>* best = nullptr;
    int best_count = 1;  // a pair must occur at least twice
    for (const auto& [pair, count] : counts) {
      // The strict comparison keeps the first pair seen at a given count, and the map iterates in
      // sorted order, so the smallest pair wins a tie.
      if (count > best_count) {
        best = &pair;
        best_count = count;
      }
    }
    if (best == nullptr) break;
    const auto [left, right] = *best;
    const std::string merged = left + right;
    if (!ids.contains(merged)) {  // two merges may spell the same token
      // Read the size before inserting: it is the next free id, 256 for the first merge. A
      // repeated spelling, such as "a"+"bc" after "ab"+"c", keeps its old id, so the vocabulary
      // can grow by less than the number of merges.
      const auto id = static_cast<std::uint32_t>(ids.size());
      ids[merged] = id;
      vocab[merged] = id;
    }
    // Recorded even when the spelling already has an id, since the order of this list is the
    // priority in which an encoder applies merges.
    merge_list.push_back({left, right});
    for (auto& word : words) {
      std::vector<std::string> next;
      for (std::size_t k = 0; k < word.size(); ++k) {
        // Replaces left to right without overlap: the extra ++k skips the right half, so merging
        // a+a in "a a a" leaves "aa a".
        if (k + 1 < word.size() && word[k] == left && word[k + 1] == right) {
          next.push_back(merged);
          ++k;
        } else {
          next.push_back(word[k]);
        }
      }
      word = std::move(next);
    }
  }

  // Added tokens are kept out of ids and vocab, so this stays the size of the trained vocabulary.
  const auto first_added = static_cast<std::uint32_t>(ids.size());
  ordered_json added = ordered_json::array();
  ordered_json decoder = ordered_json::object();
  ordered_json additional = ordered_json::array();
  std::map<std::string, std::uint32_t> added_ids;
  for (std::size_t i = 0; i < added_tokens().size(); ++i) {
    const auto& [content, special] = added_tokens()[i];
    const std::uint32_t id = first_added + static_cast<std::uint32_t>(i);
    added_ids[content] = id;
    added.push_back({{"id", id},
                     {"content", content},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", special}});
    decoder[std::to_string(id)] = {{"content", content}, {"lstrip", false},      {"normalized", false},
                                   {"rstrip", false},    {"single_word", false}, {"special", special}};
    if (special && content != "<|endoftext|>") additional.push_back(content);
  }

  // Shared by the pre-tokenizer, post-processor and decoder. use_regex is off because the Split
  // step has already cut the text with kPattern.
  const ordered_json byte_level = {
      {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
  // Key order matters: the filler splice below relies on "vocab" coming directly before "merges"
  // inside "model".
  ordered_json tokenizer = {{"version", "1.0"},
                            {"truncation", nullptr},
                            {"padding", nullptr},
                            {"added_tokens", added},
                            {"normalizer", {{"type", "NFC"}}},
                            {"pre_tokenizer",
                             {{"type", "Sequence"},
                              {"pretokenizers",
                               {{{"type", "Split"},
                                 {"pattern", {{"Regex", kPattern}}},
                                 {"behavior", "Isolated"},
                                 {"invert", false}},
                                byte_level}}}},
                            {"post_processor", byte_level},
                            {"decoder", byte_level},
                            {"model",
                             {{"type", "BPE"},
                              {"dropout", nullptr},
                              {"unk_token", nullptr},
                              {"continuing_subword_prefix", ""},
                              {"end_of_word_suffix", ""},
                              {"fuse_unk", false},
                              {"byte_fallback", false},
                              {"ignore_merges", false},
                              {"vocab", vocab},
                              {"merges", merge_list}}}};

  ordered_json config = {{"add_bos_token", false},
                         {"add_prefix_space", false},
                         {"added_tokens_decoder", decoder},
                         {"additional_special_tokens", additional},
                         {"bos_token", nullptr},
                         {"clean_up_tokenization_spaces", false},
                         {"eos_token", "<|im_end|>"},
                         {"errors", "replace"},
                         {"model_max_length", 262144},
                         {"pad_token", "<|endoftext|>"},
                         {"split_special_tokens", false},
                         {"tokenizer_class", "Qwen2Tokenizer"},
                         {"unk_token", nullptr}};

  const std::uint32_t end_of_text = added_ids.at("<|endoftext|>");
  // Generation can end on either of two tokens, whereas the tokenizer config names just <|im_end|>
  // as its end token.
  ordered_json generation = {{"bos_token_id", end_of_text},
                             {"do_sample", true},
                             {"eos_token_id", {added_ids.at("<|im_end|>"), end_of_text}},
                             {"pad_token_id", end_of_text},
                             {"temperature", 0.6},
                             {"top_k", 20},
                             {"top_p", 0.95}};

  TokenizerFiles files;
  files.tokenizer_json = tokenizer.dump(2);
  // One past the last added id. With 10 merges of distinct spelling it is 256 + 10 + 26 = 292, and
  // public_tokens = 300 then adds eight fillers, ids 292 to 299.
  std::uint32_t token_count = first_added + static_cast<std::uint32_t>(added_tokens().size());
  files.first_filler = token_count;
  if (public_tokens > token_count) {
    // Filler vocabulary entries after the added tokens: three-byte strings of
    // bytes 0x80..0xff that no merge spells, so encoding never yields them.
    // They are spliced into the written vocabulary (an ordered object would
    // insert each in linear time).
    std::string fillers;
    for (std::uint32_t n = 0; token_count < public_tokens; ++n) {
      // n counts candidates, and its three base-128 digits pick the three bytes: n = 129 gives
      // 0x80, 0x81, 0x81. Past this limit the first digit would index beyond the 256-entry
      // alphabet.
      if (n >= 128u * 128u * 128u) throw std::logic_error("test tokenizer: too many filler tokens");
      const std::string filler =
          alphabet[0x80 + n / (128 * 128)] + alphabet[0x80 + n / 128 % 128] + alphabet[0x80 + n % 128];
      if (ids.contains(filler)) continue;
      // Each entry starts with a comma because it follows an existing one, and the six spaces
      // match the depth of vocabulary entries in dump(2). dump() quotes the string as JSON.
      fillers += ",\n      " + ordered_json(filler).dump() + ": " + std::to_string(token_count++);
    }
    // Newlines inside JSON strings are escaped, so a raw newline with this indent can only be
    // layout, not token text. The last closing brace at the same indent before "merges" ends the
    // vocabulary. Changing the dump indent breaks both searches.
    const std::size_t merges_at = files.tokenizer_json.find("\n    \"merges\": [");
    const std::size_t vocab_end = files.tokenizer_json.rfind("\n    }", merges_at);
    if (merges_at == std::string::npos || vocab_end == std::string::npos)
      throw std::logic_error("test tokenizer: vocabulary not found");
    // Inserts ahead of the newline before the closing brace, right after the last trained entry,
    // so the leading comma keeps the JSON valid.
    files.tokenizer_json.insert(vocab_end, fillers);
  }
  files.tokenizer_config_json = config.dump(2);
  files.generation_config_json = generation.dump(2);
  files.token_count = token_count;
  return files;
}

}  // namespace drelix::tools
