/*
 * Checks how commit_generated_prefix_identity brings a sequence's identity and shortlist up to the
 * end of its token ledger. The caller appends generated tokens to the ledger first, then passes
 * the base length, the same tokens and an optional split. The identity must stand either at the
 * base, to be extended, or already at the end. The tests cover both starts, a rebuild with a
 * split, and the spans that are refused.
 */
#include "models/qwen3_5/program/transactions/commit/generated_prefix_commit.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace drelix::models::qwen3_5 {
namespace {

// All three describe the same tokens. The ledger grows first, and a commit then brings the other
// two up to it.
struct Sequence {
  std::vector<TokenId> ledger;
  ResidentPrefixIdentity identity;
  PrefixShortlist shortlist;
};

// A prompt of `n` tokens whose identity and shortlist cover it.
Sequence prompt_sequence(std::uint32_t n) {
  PreparedPromptContents prompt;
  for (std::uint32_t i = 0; i < n; ++i) prompt.ids.push_back(static_cast<TokenId>(10 + i));
  frontend::fill_text_positions(prompt);
  Sequence s;
  s.ledger = prompt.ids;
  build_resident_prefix_identity(s.identity, prompt);
  build_prefix_shortlist(s.shortlist, prompt);
  return s;
}

// Runs f and requires a std::logic_error, or a type derived from it, with exactly this message.
// Returning normally is a failure too.
void expect_logic_error(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << message;
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(GeneratedPrefixCommit, ExtendsFromTheBaseOrKeepsACommittedExtent) {
  Sequence s = prompt_sequence(4);
  s.ledger.insert(s.ledger.end(), {50, 51});
  const std::vector<TokenId> tokens{50, 51};
  // Base 4 plus two tokens must equal the ledger length of 6.
  commit_generated_prefix_identity(s.ledger, s.identity, s.shortlist, 3, 4, tokens, std::nullopt);
  EXPECT_EQ(s.identity.length(), 6u);
  // One entry for each prefix length from 0 to 6, the empty prefix included.
  EXPECT_EQ(s.shortlist.entries.size(), 7u);
  // The fourth argument, 3, is added to the index of a generated token: index 5 gets position 8.
  EXPECT_EQ(s.identity.plane0[5], 5 + 3);
  const auto committed = s.shortlist.entries;

  // Already at the committed extent without a split: nothing changes.
  commit_generated_prefix_identity(s.ledger, s.identity, s.shortlist, 3, 4, tokens, std::nullopt);
  EXPECT_EQ(s.shortlist.entries, committed);

  // With a split the extent is rebuilt and the split becomes a frontier.
  commit_generated_prefix_identity(s.ledger, s.identity, s.shortlist, 3, 4, tokens, 1u);
  // Split 1 counts from the base, so the frontier is 4 + 1 = 5. Entry 4 covers only tokens before
  // it and keeps its value, while entry 5 changes.
  EXPECT_EQ(s.identity.frontiers, std::vector<std::uint32_t>{5});
  EXPECT_EQ(s.shortlist.entries.size(), 7u);
  EXPECT_EQ(s.shortlist.entries[4], committed[4]);
  EXPECT_NE(s.shortlist.entries[5], committed[5]);
}

TEST(GeneratedPrefixCommit, RefusesSpansThatDoNotDescribeTheLedger) {
  Sequence s = prompt_sequence(4);
  s.ledger.insert(s.ledger.end(), {50, 51});
  const std::vector<TokenId> tokens{50, 51};
  const char* span = "committed generated-prefix identity has an invalid span";
  // Base 7 lies beyond the six-token ledger.
  expect_logic_error(
      [&] { commit_generated_prefix_identity(s.ledger, s.identity, s.shortlist, 0, 7, {}, {}); }, span);
  expect_logic_error(
      [&] {
        // 3 + 2 = 5 stops short of the ledger's end at 6.
        commit_generated_prefix_identity(s.ledger, s.identity, s.shortlist, 0, 3, tokens, std::nullopt);
      },
      span);
  // The length fits, but the ledger holds 51 where this span has 52.
  const std::vector<TokenId> other{50, 52};
  expect_logic_error(
      [&] { commit_generated_prefix_identity(s.ledger, s.identity, s.shortlist, 0, 4, other, std::nullopt); },
      span);
  // With two tokens a split must be 1 or 2, so both 0 and 3 are refused.
  expect_logic_error(
      [&] { commit_generated_prefix_identity(s.ledger, s.identity, s.shortlist, 0, 4, tokens, 0u); }, span);
  expect_logic_error(
      [&] { commit_generated_prefix_identity(s.ledger, s.identity, s.shortlist, 0, 4, tokens, 3u); }, span);
  // The identity stands one token past the base: neither at the base nor at the end.
  s.ledger.push_back(52);
  const std::vector<TokenId> one{52};
  // Passing only the first five ledger tokens moves the identity from 4 to 5. This works because
  // the refused calls above left it at its base.
  commit_generated_prefix_identity(std::span<const TokenId>(s.ledger).first(5), s.identity, s.shortlist, 0, 4,
                                   std::span<const TokenId>(s.ledger).subspan(4, 1), std::nullopt);
  expect_logic_error(
      [&] {
        // The span itself is valid, since 6 + 1 = 7 matches the ledger, so the refusal comes from
        // the identity standing at 5 rather than 6 or 7.
        commit_generated_prefix_identity(s.ledger, s.identity, s.shortlist, 0, 6,
                                         std::span<const TokenId>(s.ledger).subspan(6), std::nullopt);
      },
      "generated-prefix identity is not at its base or committed extent");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
