/*
 * Converts between raw bytes and the code points that stand for them in vocabulary strings. The
 * forward and the inverse table are both derived from byte_codepoints, so they cannot disagree,
 * and each is built once in a function-local static.
 */
#include "models/qwen3_5/frontend/tokenizer_byte_level.h"

#include <cstdint>
#include <stdexcept>

#include "text/utf8.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

bool printable_byte(std::uint32_t b) {
  // The gaps are 0 to 32, 127 to 160 and 173, which makes 33 + 34 + 1 = 68 bytes.
  return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
}

// Code point of each byte value: printable bytes map to themselves, the other
// 68 to U+0100 upward in ascending byte order.
std::array<std::uint32_t, 256> byte_codepoints() {
  std::array<std::uint32_t, 256> result{};
  std::uint32_t next = 256;
  // The space, byte 32, is the 33rd unprintable byte and gets 256 + 32 = 288 (U+0120); byte 173 is
  // the last and gets 323 (U+0143).
  for (std::uint32_t b = 0; b < 256; ++b) result[b] = printable_byte(b) ? b : next++;
  return result;
}

// Inverse map over U+0000..U+0143 (the largest code point used); -1 outside.
const std::array<std::int16_t, 324>& inverse_alphabet() {
  static const std::array<std::int16_t, 324> table = [] {
    std::array<std::int16_t, 324> inverse{};
    inverse.fill(-1);
    const auto codepoints = byte_codepoints();
    for (std::uint32_t b = 0; b < 256; ++b) inverse[codepoints[b]] = static_cast<std::int16_t>(b);
    return inverse;
  }();
  return table;
}

}  // namespace

const std::array<std::string, 256>& byte_level_alphabet() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> alphabet;
    const auto codepoints = byte_codepoints();
    for (std::size_t b = 0; b < 256; ++b) alphabet[b] = text::encode_utf8_codepoint(codepoints[b]);
    return alphabet;
  }();
  return table;
}

std::string decode_byte_level(std::string_view written, TokenId id) {
  const std::string label = "Tokenizer::decode token id " + std::to_string(id);
  const auto& inverse = inverse_alphabet();
  std::string bytes;
  bytes.reserve(written.size());
  for (const text::Utf8Codepoint& cp : text::decode_utf8(written, label)) {
    // The size test guards the index. Code points inside the table can be refused too: a literal
    // space (U+0020) has no entry, since byte 32 is written as U+0120.
    if (cp.codepoint >= inverse.size() || inverse[cp.codepoint] < 0) {
      throw std::invalid_argument(label + " contains a character outside the byte-level alphabet");
    }
    bytes.push_back(static_cast<char>(inverse[cp.codepoint]));
  }
  return bytes;
}

}  // namespace drelix::models::qwen3_5::frontend
