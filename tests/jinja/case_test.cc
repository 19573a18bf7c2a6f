// Unicode case operations: behaviour on the classic hard cases, characters
// whose case data is newer than the distribution's utf8proc, and agreement
// with the reference over every assigned code point.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <unistd.h>

#include "jinja/case.h"
#include "jinja/render_helpers.h"
#include "jinja/string.h"
#include "test_paths.h"
#include "text/utf8.h"

namespace drelix::jinja {
namespace {

// The pinned Unicode data the tables and the reference read (scripts/setup.sh
// fetches it).
const std::filesystem::path kUnicodeSources = std::string(DRELIX_SOURCE_DIR) + "/.venv/ucd/unicodedata2-16.0.0.tar.gz";

// Hands convert_case an empty offset list, so it has no positions to move and the caller compares
// nothing but the mapped text. OffsetsFollowTheMappedText covers the offsets.
std::string map_case(const std::string& text, case_mode mode) {
  std::vector<std::uint64_t> offsets;
  return convert_case(text, mode, offsets);
}

TEST(Case, HardCases) {
  // A capital sigma at the end of a word becomes the final form U+03C2 (CF 82). It counts as final
  // when a cased letter stands before it and none follows.
  EXPECT_EQ(map_case("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", case_mode::lower), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // ΟΔΟΣ
  // With no letter before it, the same sigma takes the ordinary form U+03C3 (CF 83).
  EXPECT_EQ(map_case("\xCE\xA3", case_mode::lower), "\xCF\x83");                                                // Σ
  // The full stop is not a cased letter, so the sigma before it still ends the word. In the next
  // check an alpha follows, and the sigma stays ordinary.
  EXPECT_EQ(map_case("\xCE\x91\xCE\xA3.", case_mode::lower), "\xCE\xB1\xCF\x82.");                              // ΑΣ.
  EXPECT_EQ(map_case("\xCE\x91\xCE\xA3\xCE\x91", case_mode::lower), "\xCE\xB1\xCF\x83\xCE\xB1");                // ΑΣΑ
  // The literal is split after \x9F because a hex escape swallows the hex digits that follow it,
  // and 'e' is one. The single sharp s grows into two letters.
  EXPECT_EQ(map_case("stra\xC3\x9F" "e", case_mode::upper), "STRASSE");
  // One code point becomes two, and the first alone is capitalised: title case gives "Fi", not
  // "FI".
  EXPECT_EQ(map_case("\xEF\xAC\x81", case_mode::title), "Fi");                                                  // ﬁ
  EXPECT_EQ(map_case("hello world", case_mode::title), "Hello World");
  // The apostrophe ends a word for title case, so the letter after it is capitalised again.
  EXPECT_EQ(map_case("they're", case_mode::title), "They'Re");
  EXPECT_EQ(map_case("aBC", case_mode::capitalize), "Abc");
  // U+01C5 is a title-case letter with separate upper (U+01C4) and lower (U+01C6) partners, so
  // both mappings must change it.
  EXPECT_EQ(map_case("\xC7\x85", case_mode::upper), "\xC7\x84");  // ǅ
  EXPECT_EQ(map_case("\xC7\x85", case_mode::lower), "\xC7\x86");
  EXPECT_TRUE(is_lower_text("abc"));
  // Text without a cased letter is neither lower nor upper, so both tests must answer false here.
  EXPECT_FALSE(is_lower_text("123"));
  EXPECT_FALSE(is_upper_text("123"));
  // A title-case letter is cased but belongs to neither side, so it fails both tests. Digits, as
  // in "ABC1" below, do not spoil an answer that the letters give.
  EXPECT_FALSE(is_lower_text("\xC7\x85"));
  EXPECT_FALSE(is_upper_text("\xC7\x85"));
  EXPECT_TRUE(is_upper_text("ABC1"));
}

// Characters added in Unicode 16.0, and an older one whose upper case was
// added then, through the template filters and tests: utf8proc's 15.0 data
// knows none of these mappings, the generated tables supply them.
TEST(Case, NewerThanTheLibrary) {
  // One row: the template to render, the text bound to its variable s, and the exact output. The
  // is-tests print True or False, so they share the string comparison with the filters.
  struct Case {
    const char* source;
    std::string text;
    std::string expected;
  };
  // The capital and small letters lie 0x20 apart: U+10D50 maps to U+10D70. All four take four
  // bytes in UTF-8.
  const std::string garay_a = "\xF0\x90\xB5\x90", garay_b = "\xF0\x90\xB5\x91";  // U+10D50, U+10D51
  const std::string garay_small_a = "\xF0\x90\xB5\xB0", garay_small_b = "\xF0\x90\xB5\xB1";  // U+10D70, U+10D71
  // The small letter takes two bytes and its capital three, so upper-casing lengthens the text and
  // lower-casing shortens it.
  const std::string lambda_stroke = "\xC6\x9B", capital_lambda_stroke = "\xEA\x9F\x9C";  // U+019B, U+A7DC
  const Case cases[] = {
      {"{{ s | lower }}", garay_a + garay_b, garay_small_a + garay_small_b},
      {"{{ s | upper }}", garay_small_a + garay_small_b, garay_a + garay_b},
      {"{{ s | title }}", garay_small_a + garay_small_b + " " + garay_b, garay_a + garay_small_b + " " + garay_b},
      {"{{ s | capitalize }}", garay_small_a + garay_b, garay_a + garay_small_b},
      {"{{ s is lower }}", garay_small_a + garay_small_b, "True"},
      {"{{ s is upper }}", garay_small_a + garay_small_b, "False"},
      {"{{ s is upper }}", garay_a + garay_b, "True"},
      {"{{ s is lower }}", garay_a + garay_b, "False"},
      {"{{ s is lower }}", garay_small_a + "a", "True"},
      {"{{ s is upper }}", garay_a + "a", "False"},
      {"{{ s | upper }}", lambda_stroke, capital_lambda_stroke},
      {"{{ s | lower }}", capital_lambda_stroke, lambda_stroke},
      {"{{ s | title }}", lambda_stroke, capital_lambda_stroke},
      {"{{ s is upper }}", capital_lambda_stroke, "True"},
      {"{{ s | upper }}", "\xE1\xB2\x8A", "\xE1\xB2\x89"},  // U+1C8A to U+1C89, Cyrillic
  };
  for (const Case& c : cases) {
    // One expectation serves all rows, so the trace is what tells which template and text failed.
    SCOPED_TRACE(std::string(c.source) + " " + c.text);
    EXPECT_EQ(testing::render(c.source, {{"s", c.text}}), c.expected);
  }
}

TEST(Case, OffsetsFollowTheMappedText) {
  // In the source, sharp s fills bytes 1 and 2, so offset 2 points inside it and moves to 3, the
  // end of its "SS". Offsets 4 and 6 stay, because "SS" is also two bytes long, and 9, beyond the
  // six bytes of text, is left as it was.
  std::vector<std::uint64_t> offsets = {0, 2, 4, 6, 9};
  EXPECT_EQ(convert_case("a\xC3\x9F" "bcd", case_mode::upper, offsets), "ASSBCD");
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 3, 4, 6, 9}));
  // Parts keep their flags; a part whose text changed loses its offset.
  string s = string::from_text("stra\xC3\x9F", 3, true);
  s.retag(3, true);
  s.append(string::from_text("e", 0, false));
  const string upper = s.to_upper();
  // The size must hold before the parts are indexed. The two parts differ in their input flag and
  // must not be merged.
  ASSERT_EQ(upper.parts().size(), 2u);
  EXPECT_EQ(upper.parts()[0].text, "STRASS");
  // "STRASS" has as many bytes as the source part, yet the offset still goes: changed text
  // decides, not changed length.
  EXPECT_FALSE(upper.parts()[0].has_offset);
  EXPECT_TRUE(upper.parts()[0].input);
  EXPECT_EQ(upper.parts()[1].text, "E");
  string parts = string::from_text("hello", 0, true);
  parts.append(string::from_text(" WORLD", 0, false));
  const string capitalized = parts.capitalize();
  EXPECT_EQ(capitalized.parts()[0].text, "Hello");
  // Capitalising treats the parts as one text: the second part is lower-cased and gets no capital
  // of its own.
  EXPECT_EQ(capitalized.parts()[1].text, " world");
}

TEST(Case, AgreesWithTheReference) {
  const std::filesystem::path python = DRELIX_VENV_PYTHON;
  if (!std::filesystem::exists(python) || !std::filesystem::exists(kUnicodeSources)) {
    GTEST_SKIP() << "the test venv or its Unicode data is not available";
  }
  // Besides sigma in several positions, the phrases hold U+0130, whose lower case is two code
  // points, and text that is empty or has no letters.
  const std::vector<std::string> phrases = {
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\x91\xCE\xA3.", "\xCE\xA3", "stra\xC3\x9F" "e", "\xEF\xAC\x81le",
      "\xC7\x85ungla", "they're bill's friends from the UK", "hello world", "aBC dEF", "\xC4\xB0stanbul",
      "\xCE\x91\xCE\xA3'\xCE\xA3 \xCE\xA3\xCE\xA3", "MIXED case 123 \xC3\x89t\xC3\xA9", "", "123",
  };
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("drelix-case-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(dir / "phrases.json") << nlohmann::json(phrases).dump();
  const std::string command = "'" + python.string() + "' '" + DRELIX_SOURCE_DIR + "/tests/jinja/case_oracle.py' '" +
                              (dir / "phrases.json").string() + "' '" + (dir / "out.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "out.json");
  const auto oracle = nlohmann::json::parse(in);
  // The results are already parsed into memory, so the directory can go before the comparisons
  // start.
  std::filesystem::remove_all(dir);

  // Another Unicode version would assign and map characters differently, so the comparison is
  // meaningful at this version alone.
  ASSERT_EQ(oracle["unicode"], "16.0.0");
  std::size_t compared = 0;
  for (const auto& range : oracle["assigned"]) {
    // Both ends of a range are included, hence <=.
    for (std::uint32_t cp = range[0]; cp <= range[1].get<std::uint32_t>(); ++cp) {
      const std::string c = text::encode_utf8_codepoint(cp);
      // Points are keyed by the decimal code point, so U+0041 is looked up as "65". An assigned
      // character that is not listed maps to itself and is neither lower nor upper.
      const auto found = oracle["points"].find(std::to_string(cp));
      const bool listed = found != oracle["points"].end();
      const std::string upper = listed ? (*found)[0].get<std::string>() : c;
      const std::string lower = listed ? (*found)[1].get<std::string>() : c;
      const std::string title = listed ? (*found)[2].get<std::string>() : c;
      EXPECT_EQ(map_case(c, case_mode::upper), upper) << std::hex << cp;
      EXPECT_EQ(map_case(c, case_mode::lower), lower) << std::hex << cp;
      EXPECT_EQ(map_case(c, case_mode::title), title) << std::hex << cp;
      // listed must come first: it stops found from being dereferenced when it is the end
      // iterator.
      EXPECT_EQ(is_lower_text(c), listed && (*found)[3].get<bool>()) << std::hex << cp;
      EXPECT_EQ(is_upper_text(c), listed && (*found)[4].get<bool>()) << std::hex << cp;
      ++compared;
    }
  }
  // Guards against a pass without work, for example if the list of ranges came back empty.
  EXPECT_GT(compared, 150000u);
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const auto& row = oracle["phrases"][i];
    EXPECT_EQ(map_case(phrases[i], case_mode::upper), row[0].get<std::string>()) << phrases[i];
    EXPECT_EQ(map_case(phrases[i], case_mode::lower), row[1].get<std::string>()) << phrases[i];
    EXPECT_EQ(map_case(phrases[i], case_mode::title), row[2].get<std::string>()) << phrases[i];
    EXPECT_EQ(map_case(phrases[i], case_mode::capitalize), row[3].get<std::string>()) << phrases[i];
    // Phrase rows carry capitalize in column 3, which moves the two flags to columns 4 and 5. The
    // code point rows have them in 3 and 4.
    EXPECT_EQ(is_lower_text(phrases[i]), row[4].get<bool>()) << phrases[i];
    EXPECT_EQ(is_upper_text(phrases[i]), row[5].get<bool>()) << phrases[i];
  }
}

// The committed tables are what the generator makes of the pinned Unicode
// data, and keep the data files' first and last rows.
TEST(Case, GeneratedTablesAreCurrent) {
  const std::filesystem::path python = DRELIX_VENV_PYTHON;
  if (!std::filesystem::exists(python) || !std::filesystem::exists(kUnicodeSources)) {
    GTEST_SKIP() << "the test venv or its Unicode data is not available";
  }
  const auto out = std::filesystem::temp_directory_path() / ("drelix-case-tables-" + std::to_string(::getpid()));
  const std::string source = std::string(DRELIX_SOURCE_DIR) + "/src/jinja/case_tables.cc";
  // The generator prints the tables to standard output, and the shell redirects them into the
  // temporary file, so the committed file is not touched.
  const std::string command = "'" + python.string() + "' '" + DRELIX_SOURCE_DIR +
                              "/src/jinja/gen_case_tables.py' > '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The comparison is byte for byte, so a hand edit to the committed tables fails even if it
  // changes only layout.
  EXPECT_EQ(read(out), read(source));
  std::filesystem::remove(out);
  // Checking the neighbour just past the last entry catches a range that runs one too far.
  EXPECT_TRUE(is_cased(0x41) && is_cased(0x1F189) && !is_cased(0x1F18A));
  EXPECT_TRUE(is_case_ignorable(0x27) && is_case_ignorable(0xE01EF) && !is_case_ignorable(0xE01F0));
  EXPECT_TRUE(is_cased(0x10D50) && is_cased(0x10D85) && !is_cased(0x10D66));  // Garay, new in 16.0
  EXPECT_TRUE(is_case_ignorable(0x10D4E) && is_case_ignorable(0x1171F) && !is_case_ignorable(0x1171E));
}

}  // namespace
}  // namespace drelix::jinja
