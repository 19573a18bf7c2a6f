// Builds the byte-level BPE tokenizer of the generated test models in the
// Hugging Face "tokenizer.json" form the Qwen tokenizer loader accepts: all
// 256 byte tokens (ids 0..255 in byte order), merges learned from a fixed
// corpus, then the ChatML, thinking, tool and vision markers as added tokens.
#pragma once

#include <cstdint>
#include <string>

namespace drelix::tools {

struct TokenizerFiles {
  std::string tokenizer_json;
  std::string tokenizer_config_json;
  std::string generation_config_json;
  std::uint32_t token_count = 0;  // ids 0..token_count-1, all assigned
  std::uint32_t first_filler = 0;  // fillers from here to token_count
};

// `merges` rules are learned (fewer if the corpus runs out of pairs). With
// `public_tokens` above the learned and added tokens, filler tokens that no
// text encodes to follow them, up to that many ids.
TokenizerFiles build_test_tokenizer(std::uint32_t merges, std::uint32_t public_tokens = 0);

}  // namespace drelix::tools
