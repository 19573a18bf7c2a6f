// Unicode text helpers: strict UTF-8 decoding and encoding with labelled
// errors, NFC normalisation and the letter/mark/number/whitespace classes.
// Called by the tokenizer, the prompt frontend and the template engine from any
// thread; the functions are pure and lock nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drelix::text {

// One decoded code point and the bytes it occupies in its text.
struct Utf8Codepoint {
  std::uint32_t codepoint = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Decodes the one sequence starting at `offset`. Throws std::out_of_range
// "UTF-8 codepoint offset exceeds <label>" when offset >= text.size(), and
// std::invalid_argument "invalid UTF-8 in <label>: <reason>" on a malformed
// sequence (RFC 3629 forms only).
Utf8Codepoint decode_utf8_codepoint_at(std::string_view text, std::uint64_t offset, std::string_view label);

// Decodes a whole text; the entries tile it without gaps. Errors as above.
std::vector<Utf8Codepoint> decode_utf8(std::string_view text, std::string_view label);

// Encodes one code point (surrogates included) as 1 to 4 bytes. Throws
// std::invalid_argument "invalid Unicode codepoint" above U+10FFFF.
std::string encode_utf8_codepoint(std::uint32_t codepoint);

// The NFC form of a text; pure ASCII is copied unchanged. Throws
// std::invalid_argument "failed to normalize UTF-8 text as NFC: <reason>".
std::string normalize_nfc(std::string_view text);

// General-category classes (never throw).
bool is_unicode_letter(std::uint32_t codepoint);      // Lu Ll Lt Lm Lo
bool is_unicode_mark(std::uint32_t codepoint);        // Mn Mc Me
bool is_unicode_number(std::uint32_t codepoint);      // Nd Nl No
bool is_unicode_whitespace(std::uint32_t codepoint);  // space, \t..\r, Zs Zl Zp

}  // namespace drelix::text
