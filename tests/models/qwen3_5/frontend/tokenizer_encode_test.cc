#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include "support/address_sanitizer.h"
#include "tokenizer_fixture.h"

namespace drelix::models::qwen3_5::frontend::testing {
namespace {

using Raw = std::vector<std::string>;

std::vector<TokenId> ids_of(const MiniVocabulary& v, const Raw& raw) {
  std::vector<TokenId> ids;
  for (const std::string& piece : raw) ids.push_back(mini_id(v, piece));
  return ids;
}

TEST(TokenizerEncode, MergesByRankWithinPreTokens) {
  const struct {
    std::vector<std::pair<std::string, std::string>> merges;
    std::string text;
    Raw tokens;
  } cases[] = {
      {{{"a", "a"}}, "aaaa", {"aa", "aa"}},
      {{{"a", "a"}}, "aaa", {"aa", "a"}},
      {{{"b", "c"}, {"a", "b"}}, "abc", {"a", "bc"}},
      {{{"a", "b"}, {"b", "c"}}, "abc", {"ab", "c"}},
      {{{"b", "c"}, {"a", "b"}, {"a", "bc"}}, "abc", {"abc"}},
      {{{"a", " "}}, "a b", {"a", " ", "b"}},
      {{{" ", "b"}, {"a", "b"}}, "ab b", {"ab", " b"}},
      {{{"l", "l"}, {"e", "ll"}, {"h", "ell"}, {"hell", "o"}}, "hello", {"hello"}},
      {{{"l", "o"}, {"l", "l"}}, "hello", {"h", "e", "l", "lo"}},
  };
  for (const auto& c : cases) {
    MiniVocabulary v;
    v.merges = c.merges;
    EXPECT_EQ(load_mini(v).encode(c.text, {}), ids_of(v, c.tokens)) << c.text;
  }
}

MiniVocabulary chat_vocabulary() {
  MiniVocabulary v;
  v.merges = {{"a", "b"}};
  v.added = {{300, "<|im_start|>", true}, {301, "<|im_end|>", true}};
  return v;
}

std::uint64_t peak_resident_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

TEST(TokenizerEncode, OutputLimit) {
  MiniVocabulary v;
  v.merges = {{"a", "a"}, {"q", "q"}};
  v.added = {{300, "<|im_start|>", true}};
  const Tokenizer t = load_mini(v);
  const auto encode = [&](std::string_view text, std::uint64_t max_tokens) {
    return t.encode(text, TokenizerEncodeOptions{true, max_tokens});
  };
  EXPECT_EQ(encode("abc", 0), std::vector<TokenId>{});
  // A cut inside the pre-token "abcd" (4 tokens, at least 2) keeps its prefix.
  EXPECT_EQ(encode("abcd", 3), (std::vector<TokenId>{'a', 'b', 'c'}));
  EXPECT_EQ(encode("x abcd", 3), (std::vector<TokenId>{'x', ' ', 'a'}));
  // The marker that would be the fourth id is not emitted.
  EXPECT_EQ(encode("abc<|im_start|>defghij", 3), (std::vector<TokenId>{'a', 'b', 'c'}));
  EXPECT_EQ(encode("ab<|im_start|>defghij", 3), (std::vector<TokenId>{'a', 'b', 300}));
  // A pre-token that cannot fit ("aaaaaa" needs at least 3 tokens) is not
  // merged; the output is filled to the limit so the caller sees it reached.
  EXPECT_EQ(encode("aaaaaa", 2).size(), 2u);
  EXPECT_EQ(encode("aaaaaa", 3), (std::vector<TokenId>{256, 256, 256}));

  // A 100 MB run of letters under a small limit is cut without being
  // merged: its leading byte tokens, where merging would have given "qq"
  // tokens, and no merge working set (12-byte symbols, over 1 GB here)
  // beside the normalised copy.
  const std::string run(100'000'000, 'q');
  const std::uint64_t before = peak_resident_bytes();
  EXPECT_EQ(encode(run, 1000), std::vector<TokenId>(1000, 'q'));
  if (!drelix::testing::address_sanitizer_runs()) {  // its allocator changes the footprint
    EXPECT_LT(peak_resident_bytes() - before, 3 * run.size());
  }
}

// One pre-token of 4 MiB (a run of letters) merged down to 16-letter tokens:
// the merge working set stays a small multiple of the input.
TEST(TokenizerEncode, LongPreTokenMergesInBoundedMemory) {
  if (drelix::testing::address_sanitizer_runs()) GTEST_SKIP() << "AddressSanitizer's allocator changes the footprint";
  MiniVocabulary v;
  v.merges = {{"a", "a"}, {"aa", "aa"}, {"aaaa", "aaaa"}, {"aaaaaaaa", "aaaaaaaa"}};
  const Tokenizer t = load_mini(v);
  const std::uint64_t bytes = 4u << 20;
  const std::string run(bytes, 'a');
  const std::uint64_t before = peak_resident_bytes();
  const std::vector<TokenId> ids = t.encode(run, {});
  const std::uint64_t growth = peak_resident_bytes() - before;
  ASSERT_EQ(ids.size(), bytes / 16);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(),
                          [&](TokenId id) { return id == mini_id(v, std::string(16, 'a')); }));
  // Input copy, 12-byte symbols and 8-byte candidates: about 22 bytes a byte.
  EXPECT_LT(growth, 28 * bytes) << growth / bytes << " bytes per input byte";
}

TEST(TokenizerEncode, BoundariesBetweenAndInsideTokens) {
  const MiniVocabulary v = chat_vocabulary();
  const Tokenizer t = load_mini(v);
  const TokenId ab = mini_id(v, "ab");
  // "ab" | " " "ab" | marker | "c"
  const std::string text = "ab ab<|im_end|>c";
  const std::vector<std::uint64_t> positions = {0, 1, 2, 3, 5, 7, 15, 15, 16, 4};
  const TokenizedText r = t.encode_with_spans(text, positions, {}, {});
  EXPECT_EQ(r.ids, (std::vector<TokenId>{ab, ' ', ab, 301, 'c'}));
  const std::vector<TokenBoundary> expected = {
      {0, true, 0},                 // start
      {0, false, 0},                // inside "ab"
      {1, true, 1},                 // between pre-tokens
      {2, true, 1},                 // between tokens inside the pre-token " ab"
      {3, true, 3},                 // right before the marker
      {0, false, 3},                // inside the marker's text
      {4, true, 4},                 // right after the marker (twice)
      {4, true, 4},  {5, true, 5},  // end of text
      {0, false, 1},                // inside the second "ab"
  };
  EXPECT_EQ(r.boundaries, expected);

  EXPECT_THROW(t.encode_with_spans(text, std::vector<std::uint64_t>{17}, {}, {}), std::out_of_range);
  const TokenizedText empty = t.encode_with_spans("", std::vector<std::uint64_t>{0, 0}, {}, {});
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_EQ(empty.boundaries, (std::vector<TokenBoundary>{{0, true, 0}, {0, true, 0}}));
  const TokenizedText none = t.encode_with_spans(text, std::vector<std::uint64_t>{0, 16}, {true, 0}, {});
  EXPECT_EQ(none.boundaries, (std::vector<TokenBoundary>{{0, false, 0}, {0, false, 0}}));
  // Positions never reached under the limit keep their initial value.
  const TokenizedText cut = t.encode_with_spans(text, std::vector<std::uint64_t>{2, 16}, {true, 2}, {});
  EXPECT_EQ(cut.ids.size(), 2u);
  EXPECT_EQ(cut.boundaries[1], (TokenBoundary{0, false, 0}));
}

TEST(TokenizerEncode, BoundaryAcrossNfcComposition) {
  const Tokenizer t = load_mini(chat_vocabulary());
  // e + U+0301 composes to U+00E9 only as a whole.
  const std::string text = "<|im_start|>e\xCC\x81";
  const TokenizedText r = t.encode_with_spans(text, std::vector<std::uint64_t>{12, 13, 15}, {}, {});
  EXPECT_EQ(r.ids, (std::vector<TokenId>{300, 0xC3, 0xA9}));
  EXPECT_EQ(r.boundaries[0], (TokenBoundary{1, true, 1}));
  EXPECT_FALSE(r.boundaries[1].exact);
  EXPECT_EQ(r.boundaries[1].safe_token_index, 1u);
  EXPECT_EQ(r.boundaries[2], (TokenBoundary{3, true, 3}));

  // Without composition across it, a position after a multi-byte character
  // maps through normalisation.
  const TokenizedText plain = t.encode_with_spans("\xC3\xA9 x", std::vector<std::uint64_t>{2}, {}, {});
  EXPECT_EQ(plain.boundaries[0], (TokenBoundary{2, true, 2}));

  try {
    t.encode("ok \xFF", {});
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "failed to normalize UTF-8 text as NFC: Invalid UTF-8 string");
  }
}

TEST(TokenizerEncode, LiteralSpansAndMarkers) {
  const MiniVocabulary v = chat_vocabulary();
  const Tokenizer t = load_mini(v);
  const std::string text = "a<|im_start|>b";
  const auto bytes_of = [](std::string_view s) {
    std::vector<TokenId> ids;
    for (const char c : s) ids.push_back(static_cast<unsigned char>(c));
    return ids;
  };
  const std::vector<TokenId> plain = t.encode_with_spans(text, {}, {false, UINT64_MAX}, {}).ids;
  EXPECT_EQ(t.encode(text, {}), (std::vector<TokenId>{'a', 300, 'b'}));
  // The marker text pre-tokenizes as "a", "<|", "im", "_start", "|>", "b".
  EXPECT_EQ(plain, bytes_of(text));
  const struct {
    std::vector<LiteralSpan> spans;
    bool matched;
  } cases[] = {
      {{{0, 14}}, false},          // whole text
      {{{1, 13}}, false},          // exactly the marker
      {{{3, 5}}, false},           // part of the marker
      {{{12, 13}}, false},         // its last byte
      {{{0, 1}}, true},            // before it
      {{{0, 1}, {13, 14}}, true},  // around it
  };
  for (const auto& c : cases) {
    const auto ids = t.encode_with_spans(text, {}, {}, c.spans).ids;
    const std::vector<TokenId> matched = {'a', 300, 'b'};
    EXPECT_EQ(ids, c.matched ? matched : plain) << c.spans.front().begin;
  }

  const std::vector<std::vector<LiteralSpan>> invalid = {
      {{5, 5}}, {{5, 3}}, {{0, 5}, {4, 8}}, {{5, 8}, {0, 3}}, {{10, 15}},
  };
  for (const auto& spans : invalid) {
    try {
      t.encode_with_spans(text, {}, {}, spans);
      ADD_FAILURE() << "accepted " << spans.front().begin << ", " << spans.front().end;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Tokenizer literal spans must be ordered disjoint input ranges");
    }
  }
  EXPECT_NO_THROW(t.encode_with_spans(text, {}, {}, std::vector<LiteralSpan>{{0, 5}, {5, 9}}));
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend::testing
