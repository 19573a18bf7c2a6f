/*
 * Splits a byte buffer into text that can be emitted now and an unfinished UTF-8 sequence that
 * waits for more bytes. Callers append new bytes to the same buffer and call again.
 */
#include "runtime/engine/utf8_assembly.h"

#include <cstdint>

namespace drelix::runtime {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The accepted range of the first continuation byte after `lead`.
void first_continuation_range(unsigned char lead, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  // Lower second bytes after E0 or F0 would be overlong forms, higher ones after ED would be
  // surrogates, and higher ones after F4 would pass U+10FFFF.
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF4) high = 0x8F;
}

}  // namespace

std::string take_complete_text(std::string& pending) {
  std::string out;
  out.reserve(pending.size());
  const std::size_t size = pending.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<unsigned char>(pending[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    bool bad = false;
    while (taken < length) {
      if (i + taken >= size) break;  // cut off by the end of the buffer
      const auto byte = static_cast<unsigned char>(pending[i + taken]);
      unsigned char low = 0x80;
      unsigned char high = 0xBF;
      if (taken == 1) first_continuation_range(lead, low, high);
      if (byte < low || byte > high) {
        bad = true;
        break;
      }
      ++taken;
    }
    if (bad) {
      out += kReplacement;  // the bytes taken so far; rescan at the bad byte
      // At least the lead is consumed, so the loop advances. E2 82 41 gives one replacement for E2
      // 82, then "A".
      i += taken;
      continue;
    }
    if (taken < length) {
      // Everything before i is already in `out`; the 1 to 3 bytes left start with their lead.
      pending.erase(0, i);
      return out;
    }
    out.append(pending, i, length);
    i += length;
  }
  pending.clear();
  return out;
}

}  // namespace drelix::runtime
