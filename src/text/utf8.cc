#include "text/utf8.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utf8proc.h>

namespace drelix::text {
namespace {

std::string invalid_message(std::string_view label) {
  std::string message = "invalid UTF-8 in ";
  message.append(label);
  message += ": ";
  message += utf8proc_errmsg(UTF8PROC_ERROR_INVALIDUTF8);
  return message;
}

utf8proc_category_t category_of(std::uint32_t codepoint) {
  if (codepoint > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(codepoint));
}

}  // namespace

Utf8Codepoint decode_utf8_codepoint_at(std::string_view text, std::uint64_t offset, std::string_view label) {
  if (offset >= text.size()) {
    throw std::out_of_range("UTF-8 codepoint offset exceeds " + std::string(label));
  }
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset);
  const auto remaining = static_cast<std::uint64_t>(text.size()) - offset;
  // utf8proc takes a signed length; a sequence is at most 4 bytes, so capping
  // the view never changes the result and avoids overflow on huge texts.
  const auto length = static_cast<utf8proc_ssize_t>(remaining < 4 ? remaining : 4);
  utf8proc_int32_t codepoint = -1;
  const utf8proc_ssize_t consumed = utf8proc_iterate(bytes, length, &codepoint);
  if (consumed <= 0 || codepoint < 0) throw std::invalid_argument(invalid_message(label));
  return Utf8Codepoint{static_cast<std::uint32_t>(codepoint), offset, static_cast<std::uint64_t>(consumed)};
}

std::vector<Utf8Codepoint> decode_utf8(std::string_view text, std::string_view label) {
  std::vector<Utf8Codepoint> result;
  std::uint64_t offset = 0;
  while (offset < text.size()) {
    result.push_back(decode_utf8_codepoint_at(text, offset, label));
    offset += result.back().length;
  }
  return result;
}

std::string encode_utf8_codepoint(std::uint32_t codepoint) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t written = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codepoint), buffer);
  if (written <= 0) throw std::invalid_argument("invalid Unicode codepoint");
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(written));
}

std::string normalize_nfc(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);
  utf8proc_uint8_t* output = nullptr;
  const utf8proc_ssize_t result =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &output, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(output, &std::free);
  if (result < 0) {
    throw std::invalid_argument(std::string("failed to normalize UTF-8 text as NFC: ") + utf8proc_errmsg(result));
  }
  return std::string(reinterpret_cast<const char*>(output), static_cast<std::size_t>(result));
}

bool is_unicode_letter(std::uint32_t codepoint) {
  const auto category = category_of(codepoint);
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
}

bool is_unicode_mark(std::uint32_t codepoint) {
  const auto category = category_of(codepoint);
  return category >= UTF8PROC_CATEGORY_MN && category <= UTF8PROC_CATEGORY_ME;
}

bool is_unicode_number(std::uint32_t codepoint) {
  const auto category = category_of(codepoint);
  return category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO;
}

bool is_unicode_whitespace(std::uint32_t codepoint) {
  if (codepoint == 0x20 || (codepoint >= 0x09 && codepoint <= 0x0D)) return true;
  const auto category = category_of(codepoint);
  return category >= UTF8PROC_CATEGORY_ZS && category <= UTF8PROC_CATEGORY_ZP;
}

}  // namespace drelix::text
