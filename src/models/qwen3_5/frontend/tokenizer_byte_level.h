#pragma once

// The byte-level alphabet of GPT-2 style BPE vocabularies: every byte value is
// written in "tokenizer.json" as one printable code point. Loading maps each
// vocabulary string back to raw bytes with decode_byte_level.

#include <array>
#include <string>
#include <string_view>

#include "models/qwen3_5/frontend/tokenizer_types.h"

namespace drelix::models::qwen3_5::frontend {

// The UTF-8 string of each byte value's code point; built once on first use.
const std::array<std::string, 256>& byte_level_alphabet();

// The raw bytes of a vocabulary string. Throws std::invalid_argument for
// malformed UTF-8 ("invalid UTF-8 in Tokenizer::decode token id <id>: ...") and
// for a code point outside the alphabet ("Tokenizer::decode token id <id>
// contains a character outside the byte-level alphabet").
std::string decode_byte_level(std::string_view written, TokenId id);

}  // namespace drelix::models::qwen3_5::frontend
