/*
 * Fixes the text used in log lines for byte counts, grouped integers, durations, ratios and rates,
 * with many cases next to a unit switch. The last two tests cover text cleaning, which replaces
 * bytes one for one and so keeps the length.
 */
#include "product/log_format.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace drelix::product {
namespace {

// Unit and precision are chosen before rounding. 10239 / 1024 is just under 10 and keeps two
// decimals, printing 10.00, while 10240 drops to one. 1048575 is one byte short of a MiB and stays
// 1024.0 KiB.
TEST(LogFormat, Bytes) {
  const struct {
    std::uint64_t in;
    const char* out;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.00 KiB"},
               {1536, "1.50 KiB"},
               {10239, "10.00 KiB"},
               {10240, "10.0 KiB"},
               {1048575, "1024.0 KiB"},
               {1ull << 30, "1.00 GiB"},
               {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"}};
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.in), c.out) << c.in;
}

TEST(LogFormat, Grouped) {
  EXPECT_EQ(format_grouped(0), "0");
  EXPECT_EQ(format_grouped(999), "999");
  EXPECT_EQ(format_grouped(1000), "1,000");
  EXPECT_EQ(format_grouped(1234567), "1,234,567");
  EXPECT_EQ(format_grouped(std::numeric_limits<std::uint64_t>::max()), "18,446,744,073,709,551,615");
}

// Rounding does not carry into the next unit: 119.97 is 1 minute and 59.97 seconds and prints as
// "1m 60.0s". From one hour on the seconds are dropped, so 7325 (2 h 2 min 5 s) gives "2h 2m".
TEST(LogFormat, Duration) {
  const struct {
    double in;
    const char* out;
  } cases[] = {{0, "0 us"},         {0.0005, "500 us"},     {0.001, "1.00 ms"},  {0.00512, "5.12 ms"},
               {0.0512, "51.2 ms"}, {0.512, "512 ms"},      {12.34, "12.3s"},    {59.96, "60.0s"},
               {60, "1m 0.0s"},     {61.5, "1m 1.5s"},      {119.97, "1m 60.0s"}, {3600, "1h 0m"},
               {7325, "2h 2m"},     {-1, "n/a"},            {NAN, "n/a"},        {INFINITY, "n/a"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.in), c.out) << c.in;
}

TEST(LogFormat, PercentAndRate) {
  EXPECT_EQ(format_percent(0), "0.0%");
  EXPECT_EQ(format_percent(0.5), "50.0%");
  // The input is a ratio and is not capped at 1.
  EXPECT_EQ(format_percent(2.5), "250.0%");
  EXPECT_EQ(format_percent(-0.1), "n/a");
  EXPECT_EQ(format_percent(NAN), "n/a");
  // Scaled values have two decimals below 10 and one from there on, as 1.50k and 12.3k show. 5e15
  // stays in T as 5000.0 instead of taking a larger prefix.
  const struct {
    double in;
    const char* out;
  } rates[] = {{0, "0.0 tok/s"},        {12.34, "12.3 tok/s"},   {950, "950.0 tok/s"},
               {1000, "1.00k tok/s"},   {1500, "1.50k tok/s"},   {12345, "12.3k tok/s"},
               {5e15, "5000.0T tok/s"}, {-INFINITY, "n/a"},      {INFINITY, "n/a"}};
  for (const auto& c : rates) EXPECT_EQ(format_si_value(c.in, "tok"), c.out) << c.in;
}

TEST(LogFormat, SanitizeKeepsLengthAndUtf8) {
  EXPECT_EQ(sanitize_for_log(""), "");
  EXPECT_EQ(sanitize_for_log("a\x1b[2Jb\nc\td\re"), "a?[2Jb c d e");
  // The explicit length of 4 keeps the embedded NUL, at which a plain literal would end.
  EXPECT_EQ(sanitize_for_log(std::string("x\0y\x7f", 4)), "x?y?");
  EXPECT_EQ(sanitize_for_log("caf\xc3\xa9 \xe2\x9c\x93"), "caf\xc3\xa9 \xe2\x9c\x93");
}

// Bytes that terminals obey as escapes, and bytes that are not UTF-8 at all,
// never reach a log line; the length still never changes.
TEST(LogFormat, SanitizeReplacesC1ControlsAndMalformedUtf8) {
  // Literals such as "a\x9b""31mb" are split because a hex escape would otherwise swallow the
  // digits after it. Each rejected byte gets its own question mark, so a three-byte surrogate
  // gives three.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\x9b""31mb", "a?31mb"},                           // bare 8-bit CSI
      {"a\xc2\x9b""31mb", "a??31mb"},                      // CSI as UTF-8 (U+009B)
      {"\xc2\x85\xc2\xa0", "??\xc2\xa0"},                  // NEL replaced, NBSP kept
      {"\xc3(", "?("},                                     // truncated pair
      {"\xc0\xaf", "??"},                                  // overlong "/"
      {"\xed\xa0\x80", "???"},                             // surrogate
      {"\xf4\x90\x80\x80", "????"},                        // above U+10FFFF
      {"\xf0\x9f\x98\x80 \xe2\x82", "\xf0\x9f\x98\x80 ??"},  // emoji kept, cut tail replaced
      {"\xff\xfe", "??"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_for_log(c.in), c.out) << c.in;
    EXPECT_EQ(sanitize_for_log(c.in).size(), c.in.size());
  }
}

}  // namespace
}  // namespace drelix::product
