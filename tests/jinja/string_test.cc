/*
 * Exercises a string type that holds its text as a list of parts, each with an input flag, a tag
 * and a byte offset. The cases check how appending, slicing, splitting, stripping and retagging
 * carry those marks along. Two helpers serve them: one builds a single tagged part at a chosen
 * offset, the other flattens pieces to plain text for comparison. The last case guards running
 * time through its sheer size, not through a timer.
 */
#include "jinja/string.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "jinja/hasher.h"

namespace drelix::jinja {
namespace {

// Retagging counts offsets from zero, so the part is copied out, given the wanted offset and
// appended to a new string. The text must yield a part, because parts()[0] is read unchecked.
string tagged(const std::string& text, std::int32_t tag, std::uint64_t offset) {
  string s = string::from_text(text, tag, true);
  s.retag(tag, true);
  string shifted;
  string_part part = s.parts()[0];
  part.offset = offset;
  shifted.append_part(part);
  return shifted;
}

std::vector<std::string> texts(const std::vector<string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(p.str());
  return out;
}

TEST(JinjaString, AppendMergesByInputAndTagContinuity) {
  string s = string::from_text("a", 0, false);
  s.append(string::from_text("b", 0, false));
  EXPECT_EQ(s.parts().size(), 1u);
  s.append(string::from_text("c", 0, true));
  EXPECT_EQ(s.parts().size(), 2u);
  // Pieces 0-5 and 5-11 meet at offset 5 and fuse back into one part. Below, 0-2 and 3-5 leave
  // byte 2 out, so they stay apart despite equal tag and flag.
  const string whole = tagged("hello world", 3, 0);
  string rejoined = whole.byte_slice(0, 5);
  rejoined.append(whole.byte_slice(5, 11));
  EXPECT_EQ(rejoined.parts().size(), 1u);
  string skipped = whole.byte_slice(0, 2);
  skipped.append(whole.byte_slice(3, 5));
  EXPECT_EQ(skipped.parts().size(), 2u);
  // Source and destination are the same object here, so append must cope with its own part list
  // growing.
  s.append(s);
  EXPECT_EQ(s.str(), "abcabc");
}

TEST(JinjaString, ByteSliceKeepsOrDropsOffsets) {
  const string t = tagged("0123456789", 4, 5);
  const string piece = t.byte_slice(2, 4);
  ASSERT_EQ(piece.parts().size(), 1u);
  EXPECT_EQ(piece.parts()[0].offset, 7u);
  EXPECT_EQ(piece.parts()[0].tag, 4);
  // Without an offset, a partial cut cannot say where in the source it came from, so its tag falls
  // to 0. A slice of the whole part keeps tag 4.
  string_part no_offset{4, "abcd", 0, false, true};
  string s;
  s.append_part(no_offset);
  EXPECT_EQ(s.byte_slice(1, 3).parts()[0].tag, 0);
  EXPECT_EQ(s.byte_slice(0, 4).parts()[0].tag, 4);
  EXPECT_THROW(s.byte_slice(1, 5), std::out_of_range);
  EXPECT_THROW(s.byte_slice(3, 2), std::out_of_range);
}

TEST(JinjaString, CodePointSlices) {
  // The accented letter takes two bytes: six bytes, five code points. Reversal must keep those two
  // bytes in order.
  const string s = string::from_text("h\xC3\xA9llo", 0, true);
  EXPECT_EQ(s.length(), 5);
  EXPECT_EQ(s.slice(1, 3, 1).str(), "\xC3\xA9l");
  EXPECT_EQ(s.slice(std::nullopt, std::nullopt, -1).str(), "oll\xC3\xA9h");
  EXPECT_EQ(s.slice(std::nullopt, std::nullopt, 2).parts().size(), 1u);
  // Picks a, c and e at offsets 0, 2 and 4; the gaps prevent merging, unlike the untagged case
  // above.
  EXPECT_EQ(tagged("abcdef", 2, 0).slice(std::nullopt, std::nullopt, 2).parts().size(), 3u);
  EXPECT_THROW(s.slice(std::nullopt, std::nullopt, 0), std::invalid_argument);
  // Extreme bounds must clamp to the text, and adding the huge step to an index must not overflow.
  EXPECT_EQ(s.slice(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                    std::numeric_limits<std::int64_t>::max())
                .str(),
            "h");
  EXPECT_THROW(string::from_text("\xFF", 0, false).length(), std::invalid_argument);
}

TEST(JinjaString, SplitAndStrip) {
  const string csv = string::from_text("a,b,", 0, true);
  EXPECT_EQ(texts(csv.split(",", -1, false)), (std::vector<std::string>{"a", "b", ""}));
  const string spaced = string::from_text("  a  b  ", 0, true);
  EXPECT_EQ(texts(spaced.split(std::nullopt, -1, false)), (std::vector<std::string>{"a", "b"}));
  // After the one allowed split the remainder keeps its trailing spaces.
  EXPECT_EQ(texts(spaced.split(std::nullopt, 1, false)), (std::vector<std::string>{"a", "b  "}));
  EXPECT_EQ(texts(string::from_text("a b c", 0, false).split(std::nullopt, 1, true)),
            (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(texts(string::from_text("a,b,c", 0, false).split(",", 1, true)), (std::vector<std::string>{"a,b", "c"}));
  // The literal is broken in two so that b is not read as another hex digit of the escape.
  EXPECT_EQ(texts(string::from_text("a\x1c" "b", 0, false).split(std::nullopt, -1, false)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_THROW(csv.split("", -1, false), std::invalid_argument);
  EXPECT_EQ(string::from_text("xyaxy", 0, false).strip("xy", true, true).str(), "a");
  EXPECT_EQ(string::from_text(" \t\n", 0, false).strip(std::nullopt, true, true).str(), "");
  EXPECT_EQ(string::from_text("\xC2\xA0x\xE3\x80\x80", 0, false).strip(std::nullopt, true, true).str(), "x");
  EXPECT_TRUE(spaced.split(std::nullopt, -1, false)[0].parts()[0].input);
}

TEST(JinjaString, RetagAndHashIgnorePartBoundaries) {
  string s = string::from_text("ab", 0, false);
  s.append(string::from_text("cd", 0, true));
  s.retag(9, true);
  // The second part starts after the two bytes of "ab".
  EXPECT_EQ(s.parts()[1].offset, 2u);
  EXPECT_EQ(s.parts()[1].tag, 9);
  value_hasher a;
  a.begin(1);
  s.hash_into(a);
  value_hasher b;
  b.begin(1);
  string::from_text("abcd", 0, false).hash_into(b);
  EXPECT_EQ(a.finish(), b.finish());
}

// A string of many alternating input and template parts (a template can build
// one in a loop) is cut piece by piece by step slices, split and replace, and
// stripped with a long character set; each cut must find its parts directly,
// or these single, uninterruptible operations take quadratic time (minutes
// here).
TEST(JinjaString, ManyPartStringsAreCutInLinearTime) {
  string s;
  // Alternating the input flag stops neighbours from merging, which gives 200000 parts.
  for (int i = 0; i < 200000; ++i) s.append(string::from_text("ab", 0, i % 2 == 0));
  ASSERT_EQ(s.parts().size(), 200000u);
  const string every_other = s.slice(std::nullopt, std::nullopt, 2);
  EXPECT_EQ(every_other.size(), 200000u);
  EXPECT_TRUE(every_other.parts().front().input);
  EXPECT_EQ(s.split(std::string("b"), -1, false).size(), 200001u);
  std::string set;
  for (char32_t c = 0x4E00; c < 0x4E00 + 20000; ++c) {  // CJK ideographs, three bytes each
    set += static_cast<char>(0xE0 | (c >> 12));
    set += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    set += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::string subject;
  // The subject has 400000 characters, all in the set, so scanning the set for each one would take
  // billions of comparisons.
  for (int i = 0; i < 20; ++i) subject += set;
  const string wide = string::from_text(subject + "x", 0, true);
  EXPECT_EQ(wide.strip(set, true, true).str(), "x");
}

}  // namespace
}  // namespace drelix::jinja
