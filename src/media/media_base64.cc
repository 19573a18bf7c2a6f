/*
 * Decodes standard base64 one character at a time through a small bit accumulator, and counts the
 * characters that carry data. Both use the same alphabet lookup, so the count can size the output
 * buffer. Padding is optional, but once it has appeared only white space and more padding may
 * follow.
 */
#include <cstdint>
#include <stdexcept>

#include "media/media_acquire.h"

namespace drelix::product::media_acquire {
namespace {

// 6-bit value of a standard-alphabet byte, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_base64_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::uint64_t count_base64_alphabet(std::string_view payload) noexcept {
  std::uint64_t count = 0;
  for (const char c : payload) count += base64_value(static_cast<unsigned char>(c)) >= 0 ? 1 : 0;
  return count;
}

std::vector<std::uint8_t> decode_base64_media(std::string_view payload) {
  std::vector<std::uint8_t> out;
  // Sized by the data characters, so white space cannot inflate the buffer.
  out.reserve(count_base64_alphabet(payload) * 3 / 4);
  std::uint32_t accumulator = 0;
  int pending_bits = 0;
  bool padding_seen = false;
  for (const char ch : payload) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      padding_seen = true;
      continue;
    }
    if (is_base64_space(c)) continue;
    const int value = base64_value(c);
    if (padding_seen || value < 0) throw std::invalid_argument("malformed base64 media data");
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    pending_bits += 6;
    // A byte is emitted as soon as eight bits are waiting. For TWE=, T and W give 12 bits, of
    // which the top eight are 0x4D and four remain; E brings these to ten, giving 0x61 and two
    // left over.
    if (pending_bits >= 8) {
      pending_bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> pending_bits) & 0xFFu));
      // Dropping the bits already emitted keeps the accumulator within 12 bits, however long the
      // payload is.
      accumulator &= (1u << pending_bits) - 1u;
    }
  }
  // Six bits left over mean a lone final character, which cannot form a byte. Two or four leftover
  // bits are the normal tail of a shortened last group and are dropped.
  if (pending_bits == 6) throw std::invalid_argument("malformed base64 media padding");
  return out;
}

}  // namespace drelix::product::media_acquire
