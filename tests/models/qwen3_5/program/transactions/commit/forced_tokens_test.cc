/*
 * Checks that force_tokens appends caller-chosen tokens to lanes that are ready to decode, and
 * that a refused call leaves them as they were. The first test forces three tokens on each of two
 * lanes, follows them into frontiers, identity and repetition counts, then runs an ordinary round
 * to show that decoding continues from the last one. The second runs a table of bad calls against
 * one shared fixture, comparing a snapshot before and after each call.
 */
#include "models/qwen3_5/program/transactions/commit/forced_tokens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/qwen3_5/program/decode/round_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::next_token;
using testing::RoundFixture;

// gtest builds a new fixture object for each test, but the host controls live outside it. They are
// reset on both sides so that no setting carries over.
struct ForcedTokens : ::testing::Test {
  void SetUp() override { host::reset_controls(); }
  void TearDown() override { host::reset_controls(); }
  RoundFixture f;
};

TEST_F(ForcedTokens, AppendCommitAndCountTheTokens) {
  PrivateContinuation& a = f.decode_ready(0, 0, 20);
  PrivateContinuation& b = f.decode_ready(1, 1, 63);
  // Lane 1 keeps repetition counts, from zero (device memory comes
  // uncleared).
  drelix::testing_support::Backing counts(testing::kTokenDomain * 4);
  std::memset(counts.at<std::int32_t>(counts.arena.base()), 0, testing::kTokenDomain * 4);
  f.storage.lane(1).sampling.token_counts = counts.arena.base();
  DeviceArena scratch(4096);
  f.env.scratch = &scratch;
  const std::vector<SequenceCapability> rows{f.capability(0), f.capability(1)};
  // Tokens are laid out row by row, three per row: lane 0 gets 5, 6, 7 and lane 1 gets 8, 8, 9.
  const std::vector<TokenId> tokens{5, 6, 7, 8, 8, 9};
  // A split counts tokens within its row, and one equal to the row length is accepted.
  const std::vector<std::optional<std::uint32_t>> splits{std::nullopt, 3u};
  force_tokens(f.env, false, rows, tokens, 3, splits, f.prefill_pass(), nullptr);
  EXPECT_EQ(a.verified_frontier, 23u);
  EXPECT_EQ(a.candidate_tokens.back(), 7);
  EXPECT_EQ(b.verified_frontier, 66u);
  EXPECT_EQ(b.committed_frontier, 66u);
  EXPECT_EQ(b.endpoint_work.tokens, 66u);
  // The ledger runs one token ahead of the frontier, so lane 1 held 64 tokens before the call and
  // the split lands at 64 + 3 = 67.
  EXPECT_EQ(b.identity.frontiers.back(), 67u);  // the split after the third forced token
  EXPECT_EQ(f.storage.lane(0).state, LaneState::decode_ready);
  const auto* c = counts.at<std::int32_t>(counts.arena.base());
  EXPECT_EQ(c[8], 2);
  EXPECT_EQ(c[9], 1);
  EXPECT_EQ(c[5], 0);  // lane 0 keeps no counts

  // The next round feeds the last forced token at the new frontier.
  const std::uint32_t lane = 0, budget = 4;
  const DecodeRoundOutput out =
      decode_ordinary_batch(f.env, f.io, std::span(&lane, 1), std::span(&budget, 1), nullptr, f.forward());
  // Token 7 was appended but not yet fed, so it is the input at position 23.
  EXPECT_EQ(out.tokens[0], next_token(7, 23));
}

TEST_F(ForcedTokens, RefusalsChangeNothing) {
  f.decode_ready(0, 0, 20);
  // Three more tokens would take this lane from 1022 to 1025, which the context case below expects
  // to be refused.
  f.decode_ready(1, 1, 1022, 16);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> lanes;
    std::vector<TokenId> tokens;
    std::uint32_t per_row;
    std::vector<std::optional<std::uint32_t>> splits;
    bool pending;
    const char* message;
  };
  // In the shape case one row of one token is given two. Splits must lie in 1 to per_row, so 0 and
  // 3 fail for a row of two. The domain case puts a valid token before the bad one, so the whole
  // row has to be checked before anything is written.
  const Case cases[] = {
      {"pending", {0}, {1}, 1, {std::nullopt}, true, "forced-token membership is invalid"},
      {"no tokens", {0}, {}, 0, {std::nullopt}, false, "forced-token membership is invalid"},
      {"shape", {0}, {1, 2}, 1, {std::nullopt}, false, "forced-token membership is invalid"},
      {"duplicate",
       {0, 0},
       {1, 2},
       1,
       {std::nullopt, std::nullopt},
       false,
       "forced-token membership is duplicate or not active"},
      {"past max context",
       {1},
       {1, 2, 3},
       3,
       {std::nullopt},
       false,
       "forced-token sequence frontier is invalid"},
      {"split 0", {0}, {1, 2}, 2, {0u}, false, "forced-token execution split is outside its row"},
      {"split past row", {0}, {1, 2}, 2, {3u}, false, "forced-token execution split is outside its row"},
      {"domain",
       {0},
       {1, 1000},
       2,
       {std::nullopt},
       false,
       "target returned a token outside the public token domain"},
  };
  for (const Case& c : cases) {
    std::vector<SequenceCapability> rows;
    for (std::uint32_t l : c.lanes) rows.push_back(f.capability(l));
    const auto before = testing::snapshot(f);
    try {
      force_tokens(f.env, c.pending, rows, c.tokens, c.per_row, c.splits, f.prefill_pass(), nullptr);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_EQ(testing::snapshot(f), before) << c.name;
    // The counter is not reset between cases, so zero here means that no case so far has reached a
    // forward pass.
    EXPECT_EQ(f.pass_calls, 0) << c.name;
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
