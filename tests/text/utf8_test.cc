#include "text/utf8.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace drelix::text {
namespace {

template <typename Exception, typename Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const Exception& error) {
    return error.what();
  }
  return "<no exception>";
}

TEST(Utf8, DecodesSequencesOfEveryLengthWithTilingOffsets) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const auto decoded = decode_utf8(text, "t");
  ASSERT_EQ(decoded.size(), 4u);
  const std::uint32_t expected_cp[] = {0x61, 0xE9, 0x20AC, 0x1F600};
  const std::uint64_t expected_offset[] = {0, 1, 3, 6};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(decoded[i].codepoint, expected_cp[i]);
    EXPECT_EQ(decoded[i].offset, expected_offset[i]);
    EXPECT_EQ(decoded[i].length, i + 1);
  }
  EXPECT_TRUE(decode_utf8("", "t").empty());
  // NUL bytes are ordinary code points.
  EXPECT_EQ(decode_utf8(std::string("a\0b", 3), "t").size(), 3u);
}

TEST(Utf8, RejectsEveryMalformedForm) {
  const std::string cases[] = {
      std::string("\xC0\x80", 2),  "\xE0\x80\x80",     "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",          "\x80",             "x\xE2\x82",    "\xC2",
      "\xE2\x28\xA1",              "\xF0\x8F\xBF\xBF",
  };
  for (const auto& bytes : cases) {
    EXPECT_EQ(message_of<std::invalid_argument>([&] { decode_utf8(bytes, "Jinja string"); }),
              "invalid UTF-8 in Jinja string: Invalid UTF-8 string")
        << testing::PrintToString(bytes);
  }
}

TEST(Utf8, DecodeAtChecksTheOffset) {
  const std::string text = "\xC3\xA9";
  EXPECT_EQ(message_of<std::out_of_range>([&] { decode_utf8_codepoint_at(text, 2, "stop string"); }),
            "UTF-8 codepoint offset exceeds stop string");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { decode_utf8_codepoint_at(text, 1, "stop string"); }),
            "invalid UTF-8 in stop string: Invalid UTF-8 string");
  const auto cp = decode_utf8_codepoint_at(text, 0, "stop string");
  EXPECT_EQ(cp.codepoint, 0xE9u);
  EXPECT_EQ(cp.length, 2u);
}

TEST(Utf8, EncodesCodepoints) {
  EXPECT_EQ(encode_utf8_codepoint(0x41), "A");
  EXPECT_EQ(encode_utf8_codepoint(0x7FF), "\xDF\xBF");
  EXPECT_EQ(encode_utf8_codepoint(0x10FFFF), "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(encode_utf8_codepoint(0xD800), "\xED\xA0\x80");
  EXPECT_EQ(encode_utf8_codepoint(0), std::string(1, '\0'));
  for (const std::uint32_t bad : {0x110000u, 0xFFFFFFFFu, 0x80000000u}) {
    EXPECT_EQ(message_of<std::invalid_argument>([&] { encode_utf8_codepoint(bad); }), "invalid Unicode codepoint");
  }
}

TEST(Utf8, NormalizesToNfc) {
  EXPECT_EQ(normalize_nfc("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(normalize_nfc("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(normalize_nfc("plain ascii"), "plain ascii");
  EXPECT_EQ(normalize_nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");  // U+FB01 is a compatibility form only
  EXPECT_EQ(normalize_nfc(std::string("a\0\xC3\xA9", 4)), std::string("a\0\xC3\xA9", 4));
  EXPECT_EQ(message_of<std::invalid_argument>([] { normalize_nfc("ok\xFF"); }),
            "failed to normalize UTF-8 text as NFC: Invalid UTF-8 string");
}

TEST(Utf8, CharacterClasses) {
  struct Case {
    std::uint32_t cp;
    bool letter, mark, number, space;
  };
  const Case cases[] = {
      {0x0B, false, false, false, true},    {0xA0, false, false, false, true},
      {0x3000, false, false, false, true},  {0x2028, false, false, false, true},
      {0x85, false, false, false, false},   {0x1F, false, false, false, false},
      {0x200B, false, false, false, false}, {0x02B0, true, false, false, false},
      {0x4E00, true, false, false, false},  {0x0301, false, true, false, false},
      {0x2160, false, false, true, false},  {0xBD, false, false, true, false},
      {0x37, false, false, true, false},    {0x110000, false, false, false, false},
      {0xFFFFFFFF, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unicode_letter(c.cp), c.letter) << std::hex << c.cp;
    EXPECT_EQ(is_unicode_mark(c.cp), c.mark) << std::hex << c.cp;
    EXPECT_EQ(is_unicode_number(c.cp), c.number) << std::hex << c.cp;
    EXPECT_EQ(is_unicode_whitespace(c.cp), c.space) << std::hex << c.cp;
  }
}

}  // namespace
}  // namespace drelix::text
