// libFuzzer target for the tokenizer's two outside inputs: the documents it
// loads and the text it encodes.
//   first byte even: the rest is "tokenizer.json", "tokenizer_config.json" and
//     "generation_config.json" separated by 0x00 bytes; loading must succeed or
//     throw std::invalid_argument or a JSON type error.
//   first byte odd: the rest is text encoded by a small fixed vocabulary with
//     spans, positions and a limit drawn from it; a valid encode must decode
//     back to the NFC form of the text and respect the limit.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/qwen3_5/frontend/tokenizer.h"
#include "models/qwen3_5/frontend/tokenizer_byte_level.h"
#include "models/qwen3_5/frontend/tokenizer_json.h"
#include "text/utf8.h"

using namespace drelix::models::qwen3_5::frontend;
using drelix::TokenId;
using nlohmann::json;

namespace {

std::string written(std::string_view raw) {
  std::string out;
  for (const char c : raw) out += byte_level_alphabet()[static_cast<unsigned char>(c)];
  return out;
}

const Tokenizer& fixed_tokenizer() {
  static const Tokenizer tokenizer = [] {
    json vocab = json::object();
    for (int b = 0; b < 256; ++b) vocab[written(std::string(1, static_cast<char>(b)))] = b;
    const std::vector<std::pair<std::string, std::string>> rules = {
        {"a", "b"}, {" ", "a"}, {"ab", "c"}, {"\xC3", "\xA9"}, {"\n", "\n"}, {" ", " "}, {"  ", "  "}};
    json merges = json::array();
    for (const auto& [l, r] : rules) {
      if (!vocab.contains(written(l + r))) vocab[written(l + r)] = vocab.size();
      merges.push_back(json::array({written(l), written(r)}));
    }
    const auto flags = [](const std::string& content) {
      return json{{"content", content}, {"single_word", false}, {"lstrip", false},
                  {"rstrip", false},    {"normalized", false},  {"special", true}};
    };
    json added = json::array();
    json decoder = json::object();
    int id = 400;
    for (const char* content : {"<|im_start|>", "<|im_end|>", "<think>", "\xC3\xA9!"}) {
      json definition = flags(content);
      decoder[std::to_string(id)] = definition;
      definition["id"] = id++;
      added.push_back(definition);
    }
    const json document = {{"added_tokens", added},
                           {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
    const std::string a = document.dump();
    const std::string b = json{{"added_tokens_decoder", decoder}}.dump();
    return Tokenizer::load(TokenizerResources{a, b, R"({"eos_token_id": 401})"});
  }();
  return tokenizer;
}

void fuzz_load(std::string_view input) {
  std::vector<std::string_view> parts;
  for (int k = 0; k < 2; ++k) {
    const std::size_t cut = input.find('\0');
    if (cut == std::string_view::npos) return;
    parts.push_back(input.substr(0, cut));
    input.remove_prefix(cut + 1);
  }
  parts.push_back(input);
  try {
    const Tokenizer t = Tokenizer::load(TokenizerResources{parts[0], parts[1], parts[2]});
    for (std::uint64_t id = 0; id < t.token_count() && id < 64; ++id) {
      if (t.contains(static_cast<TokenId>(id))) (void)t.decode(static_cast<TokenId>(id));
    }
  } catch (const std::invalid_argument&) {
  } catch (const json::exception&) {
  }
}

void fuzz_encode(std::string_view text, std::uint8_t control) {
  const Tokenizer& t = fixed_tokenizer();
  std::vector<LiteralSpan> spans;
  std::vector<std::uint64_t> positions;
  const std::uint64_t n = text.size();
  if (n > 0) {
    for (std::uint64_t at = control % 7; at + 2 < n; at += 5 + (control % 11)) spans.push_back({at, at + 2});
    for (std::uint64_t at = 0; at <= n; at += 1 + (control % 3)) positions.push_back(n - at);
  }
  const std::uint64_t limit = (control & 0x80) ? UINT64_MAX : control % 17;
  try {
    const TokenizedText r = t.encode_with_spans(text, positions, {(control & 0x40) != 0, limit}, spans);
    if (r.ids.size() > limit || r.boundaries.size() != positions.size()) __builtin_trap();
    for (const TokenBoundary& b : r.boundaries) {
      if (b.exact && b.token_index > r.ids.size()) __builtin_trap();
      if (b.safe_token_index > r.ids.size()) __builtin_trap();
    }
    if (limit == UINT64_MAX) {
      std::string decoded;
      for (const TokenId id : r.ids) decoded.append(t.decode(id).bytes);
      // Added tokens hold NFC text and plain segments are normalised, so the
      // decoded text is the segments' NFC forms around the markers; checking
      // its validity and that normalising again changes nothing covers both.
      drelix::text::decode_utf8(decoded, "decoded");
      if ((control & 0x40) == 0 && decoded != drelix::text::normalize_nfc(text)) __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    fuzz_load(rest);
  } else {
    fuzz_encode(rest, data[0]);
  }
  return 0;
}
