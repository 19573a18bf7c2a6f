// Log value formatting: the short human-readable pieces every console line of
// both programs is built from. Pure functions; thread-safe; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drelix::product {

// Fixed notation with exactly `precision` digits after a '.' point.
std::string format_fixed(double value, int precision);
// Size in units of 1024: "1023 B", "1.00 KiB" … "16.0 EiB".
std::string format_bytes(std::uint64_t bytes);
// Decimal digits with ',' between groups of three.
std::string format_grouped(std::uint64_t count);
// "500 us", "5.12 ms", "12.3s", "1m 1.5s", "2h 2m"; "n/a" for NaN, infinities
// and negative values. Fields are rounded after the split ("1m 60.0s").
std::string format_duration(double seconds);
// One decimal and '%'; "n/a" for NaN, infinities and negative values.
std::string format_percent(double fraction);
// Rate with a decimal prefix: "1.50k tok/s"; "n/a" as above.
std::string format_si_value(double per_second, std::string_view unit);
// Same length as the input; tab, LF and CR become ' ', other control bytes '?'.
// Well-formed UTF-8 passes unchanged, except the C1 controls U+0080..U+009F
// (terminals obey them as escapes), whose two bytes become "??"; every byte
// of a malformed sequence becomes '?'. Never throws except for allocation
// failure.
std::string sanitize_for_log(std::string_view text);

}  // namespace drelix::product
