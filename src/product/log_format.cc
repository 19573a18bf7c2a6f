/*
 * Formats numbers for log lines and makes foreign text fit for one. The number functions pick a
 * unit and a precision from the value and leave the digits to format_fixed, which does not depend
 * on the global locale. The unit is chosen before rounding, so a value just under a limit can
 * print as the limit itself. sanitize_for_log walks the text once and relies on
 * utf8_sequence_length to tell whole characters from stray bytes.
 */
#include "product/log_format.h"

#include <array>
#include <cmath>
#include <locale>
#include <sstream>

namespace drelix::product {
namespace {

// NaN needs its own test because value < 0.0 is false for it.
bool not_reportable(double value) { return std::isnan(value) || std::isinf(value) || value < 0.0; }

// The default bounds fit a general continuation byte; the caller narrows them for the second byte
// after certain lead bytes.
bool continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

// Length of the well-formed UTF-8 sequence at text[i] (lead byte >= 0x80), or
// 0 when it is malformed: overlong forms, surrogates and values above
// U+10FFFF included.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  // Positions past the end read as 0, which is no continuation byte, so a sequence cut off by the
  // end of the text fails without a separate length test.
  const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  const unsigned char lead = at(0);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would be a
    // surrogate.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(at(1), low, high) && continuation(at(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(at(1), low, high) && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string format_fixed(double value, int precision) {
  std::ostringstream out;
  // A new stream takes the global locale, which could bring a decimal comma or digit grouping.
  out.imbue(std::locale::classic());
  out.setf(std::ios::fixed, std::ios::floatfield);
  out.precision(precision);
  out << value;
  return out.str();
}

std::string format_bytes(std::uint64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  if (value < 1024.0) return std::to_string(bytes) + " B";
  int steps = 0;
  // 1536 takes one step to 1.5 and prints "1.50 KiB". The largest input takes six steps to 16.0,
  // the last unit. 10239 is still below 10 KiB when the precision is chosen and prints "10.00
  // KiB".
  do {
    value *= 1.0 / 1024.0;
    ++steps;
  } while (value >= 1024.0 && steps < 6);
  return format_fixed(value, value < 10.0 ? 2 : 1) + " " + kUnits[static_cast<std::size_t>(steps - 1)];
}

std::string format_grouped(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Digits left, this one included. For 1234567 it is 6 at '2' and 3 at '5', giving "1,234,567";
    // the test on i keeps a comma from the front of "123".
    const std::size_t following = digits.size() - i;
    if (i != 0 && following % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_duration(double seconds) {
  if (not_reportable(seconds)) return "n/a";
  if (seconds < 0.001) return format_fixed(seconds * 1e6, 0) + " us";
  if (seconds < 1.0) {
    const double ms = seconds * 1e3;
    // Keeps about three digits: 5.12, 51.2, 512. 0.9996 s is still in this branch and prints "1000
    // ms".
    return format_fixed(ms, ms < 10.0 ? 2 : (ms < 100.0 ? 1 : 0)) + " ms";
  }
  if (seconds < 60.0) return format_fixed(seconds, 1) + "s";
  if (seconds < 3600.0) {
    const auto minutes = static_cast<std::uint64_t>(seconds / 60.0);
    const double rest = seconds - static_cast<double>(minutes) * 60.0;
    return std::to_string(minutes) + "m " + format_fixed(rest, 1) + "s";
  }
  const auto hours = static_cast<std::uint64_t>(seconds / 3600.0);
  const double rest = seconds - static_cast<double>(hours) * 3600.0;
  // Truncated, and the seconds are dropped: 3725 s gives "1h 2m".
  const auto minutes = static_cast<std::uint64_t>(rest / 60.0);
  return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
}

std::string format_percent(double fraction) {
  if (not_reportable(fraction)) return "n/a";
  return format_fixed(fraction * 100.0, 1) + "%";
}

std::string format_si_value(double per_second, std::string_view unit) {
  static constexpr std::array<const char*, 5> kPrefixes = {"", "k", "M", "G", "T"};
  if (not_reportable(per_second)) return "n/a";
  double value = per_second;
  std::size_t divisions = 0;
  // Stops at "T", so 5e15 prints as "5000.0T".
  while (value >= 1000.0 && divisions < 4) {
    value /= 1000.0;
    ++divisions;
  }
  const int precision = (divisions > 0 && value < 10.0) ? 2 : 1;
  std::string out = format_fixed(value, precision);
  out += kPrefixes[divisions];
  out += ' ';
  out += unit;
  out += "/s";
  return out;
}

std::string sanitize_for_log(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size();) {
    const auto byte = static_cast<unsigned char>(out[i]);
    if (byte >= 0x80) {
      // Replacements keep the length, so i is valid in both strings; the check reads the
      // unmodified input.
      const std::size_t length = utf8_sequence_length(text, i);
      const bool c1_control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(out[i + 1]) <= 0x9F;
      if (length == 0 || c1_control) {
        const std::size_t replaced = length == 0 ? 1 : length;
        out.replace(i, replaced, replaced, '?');
        i += replaced;
      } else {
        i += length;
      }
      continue;
    }
    if (byte == '\t' || byte == '\n' || byte == '\r') {
      out[i] = ' ';
    } else if (byte < 0x20 || byte == 0x7F) {
      out[i] = '?';
    }
    ++i;
  }
  return out;
}

}  // namespace drelix::product
