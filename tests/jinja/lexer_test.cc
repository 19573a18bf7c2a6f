/*
 * Feeds template sources to the lexer and compares tokens, normalised source, error messages and
 * excerpts with literal text. lex() flattens a token into one string, so a table row is a source
 * and a list; lex_error() runs the same path and keeps the message. Token kinds appear as their
 * enum numbers, so a kind inserted in the middle of the enum shifts the expected values here.
 */
#include "jinja/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drelix::jinja {
namespace {

// Compact token form: "kind:text@pos".
std::vector<std::string> lex(const std::string& source) {
  lexer l;
  std::vector<std::string> out;
  for (const auto& t : l.tokenize(source).tokens) {
    out.push_back(std::to_string(static_cast<int>(t.kind)) + ":" + t.text + "@" + std::to_string(t.pos));
  }
  return out;
}

// Turns a lexer_exception into its text; another exception type leaves the helper and fails the
// test.
std::string lex_error(const std::string& source) {
  try {
    lex(source);
  } catch (const lexer_exception& e) {
    return e.what();
  }
  return "<no error>";
}

struct TokenCase {
  const char* source;
  std::vector<std::string> tokens;
};

TEST(Lexer, TokenTable) {
  // A text token is placed where the raw text starts, before trimming: the newline at 10 after {%
  // if a %} is dropped, yet the token is @10. A minus gets its kind from its neighbours: 21 after
  // a, 24 before x, and part of the number in (-1).
  const TokenCase cases[] = {
      {"{{ x }}\n", {"10:{{@0", "4:x@3", "11:}}@5"}},
      {"{% if a %}\n  x\n{% endif %}",
       {"8:{%@0", "4:if@3", "4:a@6", "9:%}@8", "1:  x\n@10", "8:{%@15", "4:endif@18", "9:%}@24"}},
      {"  {% if a %}", {"8:{%@2", "4:if@5", "4:a@8", "9:%}@10"}},
      {"x{% if a %}", {"1:x@0", "8:{%@1", "4:if@4", "4:a@7", "9:%}@9"}},
      {"{{ 'a' }}   {% b %}", {"10:{{@0", "3:a@3", "11:}}@7", "1:   @9", "8:{%@12", "4:b@15", "9:%}@17"}},
      {"a \n {{- x -}} \n b", {"1:a@0", "10:{{-@4", "4:x@8", "11:-}}@10", "1:b@13"}},
      {"{{ {'a': {'b': 1}} }}",
       {"10:{{@0", "14:{@3", "3:a@4", "18::@7", "14:{@9", "3:b@10", "18::@13", "2:1@15", "15:}@16", "15:}@17",
        "11:}}@19"}},
      {"{{ a-1 }}", {"10:{{@0", "4:a@3", "21:-@4", "2:1@5", "11:}}@7"}},
      {"{{ (-1) }}", {"10:{{@0", "6:(@3", "2:-1@4", "7:)@6", "11:}}@8"}},
      {"{{ -x }}", {"10:{{@0", "24:-@3", "4:x@4", "11:}}@6"}},
      {"{{ 1.5.2 }}", {"10:{{@0", "2:1.5@3", "17:.@6", "2:2@7", "11:}}@9"}},
      {"{{ 'it\\'s' }}", {"10:{{@0", "3:it's@3", "11:}}@11"}},
      {"{{ x", {"10:{{@0", "4:x@3"}},
      {"{{ not -1 }}", {"10:{{@0", "4:not@3", "21:-@7", "2:1@8", "11:}}@10"}},
      {"{{--1}}", {"10:{{-@0", "2:1@4", "11:}}@5"}},  // the second "-" is dropped
      {"{# c #}\nx", {"25: c @0", "1:x@7"}},
      {"{% a %}\n{# c #}\ny", {"8:{%@0", "4:a@3", "9:%}@5", "25: c @8", "1:y@15"}},
      {"{{ a<=b!=c//d**e }}",
       {"10:{{@0", "4:a@3", "23:<=@4", "4:b@6", "23:!=@7", "4:c@9", "22:/@10", "22:/@11", "4:d@12", "22:*@13",
        "22:*@14", "4:e@15", "11:}}@17"}},
      {"a\r\nb\rc\n", {"1:a\nb\nc@0"}},
      {"a\r", {"1:a\n@0"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.source), c.tokens) << c.source;
}

TEST(Lexer, NormalisedSourceIsReturned) {
  lexer l;
  // The carriage return that ends the second source is kept as a newline, while the newline that
  // ends the first is dropped.
  EXPECT_EQ(l.tokenize("a\r\nb\rc\n").source, "a\nb\nc");
  EXPECT_EQ(l.tokenize("a\r").source, "a\n");
}

TEST(Lexer, ErrorTable) {
  // The caret is indented by three for the dots plus the offset: $ stands at 3, hence six spaces.
  // A plus sign outside a tag is plain text and raises nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"{{ $ }}", "lexer: unexpected character: $\n...{{ $ }}...\n      ^"},
      {"{{ 'a\\q' }}", "lexer: unknown escape character \\q\n...{{ 'a\\q' }}...\n          ^"},
      {"{{ 'abc", "lexer: unexpected end of input during consume_while\n...{{ 'abc...\n           ^"},
      {"{# never closed", "lexer: missing end of comment tag\n...{# never closed...\n                ^"},
      {"{{ '\\", "lexer: unexpected end of input after escape character\n...{{ '\\...\n        ^"},
      {"+{{ 1 }}", "<no error>"},
  };
  for (const auto& [source, message] : cases) EXPECT_EQ(lex_error(source), message) << source;
}

TEST(Lexer, ExcerptIsBoundedAndSingleLine) {
  // The window holds 40 bytes before the position and 40 from it on: 40 a, the newline drawn as
  // one arrow, 39 b. The caret follows 3 + 40 = 43 spaces.
  const std::string source = std::string(60, 'a') + "\n" + std::string(60, 'b');
  const std::string excerpt = source_excerpt(source, 60, 40);
  EXPECT_EQ(excerpt, "..." + std::string(40, 'a') + "\xE2\x86\xB5" + std::string(39, 'b') + "...\n" +
                         std::string(43, ' ') + "^");
  EXPECT_EQ(source_excerpt("", 0, 40), "(no source available)");
}

}  // namespace
}  // namespace drelix::jinja
