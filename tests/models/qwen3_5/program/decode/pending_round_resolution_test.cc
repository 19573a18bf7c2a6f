/*
 * Checks how a pending round of one generated token is settled. `pend` brings a decode-ready lane
 * into the state a round leaves, and the resolution then advances the verified counters, clears
 * the pending record and makes the lane ready or terminal. The refusal cases cover a lane with
 * nothing pending and a commit of zero tokens.
 */
#include "models/qwen3_5/program/decode/pending_round_resolution.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "models/qwen3_5/program/decode/round_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::RoundFixture;

// Puts one generated token behind a decode-ready sequence, as a round would.
void pend(RoundFixture& f, std::uint32_t lane, PrivateContinuation& c) {
  const TokenId token = 7;
  c.candidate_tokens.push_back(token);
  append_generated_prefix_identity(c.identity, 1, c.rope_delta);
  append_generated_shortlist(c.shortlist, std::span<const TokenId>(&token, 1), c.rope_delta);
  c.committed_frontier = c.verified_frontier + 1;
  f.storage.commit_kv(c, c.committed_frontier, 0);
  // The record is built from the verified frontier and ledger length, which `pend` leaves where
  // they were; advancing them is the job of the resolution.
  f.storage.lane(lane).pending =
      PendingTokenRecord{PendingKind::Ordinary, c.verified_frontier, c.verified_ledger_length, 0, 1};
  f.storage.lane(lane).state = LaneState::pending;
}

TEST(PendingRoundResolution, CommitsTheTokenAndSettlesTheLane) {
  for (const bool terminal : {false, true}) {
    RoundFixture f;
    PrivateContinuation& c = f.decode_ready(0, 0, 63);
    // Frontier 63 is chosen against the prefill chunk of 64: committing one token fills the first
    // chunk exactly, so the endpoint work must report 64 tokens and still one chunk.
    pend(f, 0, c);
    resolve_pending_round(f.env, c, f.storage.lane(0), 1, terminal, 1u, nullptr);
    EXPECT_EQ(c.verified_frontier, 64u);
    EXPECT_EQ(c.verified_ledger_length, 65u);
    EXPECT_EQ(c.endpoint_work.tokens, 64u);
    EXPECT_EQ(c.endpoint_work.chunks, 1u);
    EXPECT_EQ(c.identity.frontiers.back(), 65u);  // the execution split
    EXPECT_EQ(f.storage.lane(0).state, terminal ? LaneState::terminal : LaneState::decode_ready);
    EXPECT_EQ(f.storage.lane(0).pending, PendingTokenRecord{});
  }
}

TEST(PendingRoundResolution, RefusesRoundsItCannotResolve) {
  RoundFixture f;
  PrivateContinuation& c = f.decode_ready(0, 0, 10);
  try {
    resolve_pending_round(f.env, c, f.storage.lane(0), 1, false, std::nullopt, nullptr);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "pending resolution requires a pending generated round");
  }
  pend(f, 0, c);
  // Committing zero tokens is refused even when the round is terminal.
  try {
    resolve_pending_round(f.env, c, f.storage.lane(0), 0, true, std::nullopt, nullptr);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "non-speculative pending round must commit its single token");
  }
  // The refusal keeps the round pending, so the lane is not settled by a failed call.
  EXPECT_EQ(f.storage.lane(0).state, LaneState::pending);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
