/*
 * Runs ordinary decode rounds over fixture sequences, with a fake forward standing in for the
 * model, and checks what they leave on the host. A round takes parallel lists of lanes and
 * budgets, validates the rows, runs the forward once for the batch, then appends the sampled
 * tokens to the ledgers and marks the lanes pending. The tests follow that path: a successful
 * round with its transfers counted, refusals before the forward, and a refusal after it. In both
 * refusals the sequences must stay as they were.
 */
#include "models/qwen3_5/program/decode/ordinary_decode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "models/qwen3_5/program/decode/round_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::next_token;
using testing::RoundFixture;

// Controls are reset on both sides of a test because they outlive the fixture: a test here
// switches on the call log, which must not reach the next one.
struct OrdinaryDecode : ::testing::Test {
  void SetUp() override { host::reset_controls(); }
  void TearDown() override { host::reset_controls(); }
};

TEST_F(OrdinaryDecode, MixedPositionsOneUploadOneDownloadOneWait) {
  RoundFixture f;
  const std::uint32_t frontiers[] = {10, 70, 130};
  std::vector<std::int32_t> expected;
  for (std::uint32_t lane = 0; lane < 3; ++lane) {
    PrivateContinuation& c = f.decode_ready(lane, lane, frontiers[lane]);
    // Computed before the round, while `back()` is still the token to be fed. A decode-ready
    // ledger holds frontier + 1 tokens, so that token sits at position `frontier`.
    expected.push_back(next_token(c.candidate_tokens.back(), static_cast<std::int32_t>(frontiers[lane])));
  }
  // The lanes are out of order on purpose: row i of the output belongs to `lanes[i]`, and a mix-up
  // of row and lane would show up as a wrong token.
  const std::uint32_t lanes[] = {2, 0, 1};
  const std::uint32_t budgets[] = {5, 5, 5};
  host::set_call_log_enabled(true);
  // Drops whatever was logged earlier, so the counts cover the round alone.
  host::clear_call_log();
  const DecodeRoundOutput out = decode_ordinary_batch(f.env, f.io, lanes, budgets, nullptr, f.forward());
  const auto log = host::call_log();
  int uploads = 0, downloads = 0, waits = 0;
  for (const host::CallRecord& r : log) {
    // Argument 3 of the copy is its direction; a copy that is not host to device counts as a
    // download.
    if (r.function == "cudaMemcpyAsync") (r.args[3] == cudaMemcpyHostToDevice ? uploads : downloads)++;
    if (r.function == "cudaStreamSynchronize" || r.function == "cudaDeviceSynchronize") ++waits;
  }
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(waits, 1);
  // One envelope serves the whole batch, taken from its furthest row: frontier 130 plus the token
  // being fed gives 131.
  EXPECT_EQ(f.last_envelope.min_context, 131u);
  EXPECT_EQ(f.last_envelope.max_context, 131u);

  ASSERT_EQ(out.token_slots, 3u);
  EXPECT_EQ(out.stride, 1u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint32_t lane = lanes[i];
    EXPECT_EQ(out.tokens[i], expected[lane]);
    const PrivateContinuation& c = f.storage.active_sequence(lane);
    EXPECT_EQ(c.candidate_tokens.back(), expected[lane]);
    // For lane 0 the ledger grows from 11 tokens to 12, and the identity must grow with it. The
    // committed frontier moves from 10 to 11 because the fed token has now been executed.
    EXPECT_EQ(c.candidate_tokens.size(), frontiers[lane] + 2);
    EXPECT_EQ(c.identity.length(), frontiers[lane] + 2);
    EXPECT_EQ(c.verified_frontier, frontiers[lane]);  // moves only when the round is resolved
    EXPECT_EQ(c.committed_frontier, frontiers[lane] + 1);
    EXPECT_EQ(f.storage.lane(lane).state, LaneState::pending);
    EXPECT_EQ(f.storage.lane(lane).pending,
              (PendingTokenRecord{PendingKind::Ordinary, frontiers[lane], frontiers[lane] + 1, 0, 1}));
  }
}

TEST_F(OrdinaryDecode, RefusesRowsThatAreNotDecodeReadyBeforeAnyDeviceWork) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> lanes, budgets;
    std::uint32_t max_context;
    const char* message;
  };
  // Lane 0 stands at frontier 10, lane 1 at 70 and lane 2 is still prefilling; lane 7 is beyond
  // the fixture's four. In the spent-budget case the first row is valid, so one bad row must
  // refuse the whole batch. Frontier 70 with a maximum of 70 has no position left.
  const Case cases[] = {
      {"duplicate", {0, 0}, {1, 1}, 256, "ordinary batch contains an invalid or duplicate lane"},
      {"out of range", {7}, {1}, 256, "ordinary batch contains an invalid or duplicate lane"},
      {"budget spent", {0, 1}, {1, 0}, 256, "ordinary batch row is not decode-ready"},
      {"at max context", {1}, {1}, 70, "ordinary batch row is not decode-ready"},
      {"prefilling", {2}, {1}, 256, "ordinary batch row is not decode-ready"},
      {"shape", {0, 1}, {1}, 256, "ordinary batch membership is invalid"},
  };
  for (const Case& c : cases) {
    RoundFixture f;
    f.decode_ready(0, 0, 10);
    f.decode_ready(1, 1, 70);
    f.prefilling(2, 2, 20);
    f.env.max_context = c.max_context;
    const auto before = testing::snapshot(f);
    try {
      decode_ordinary_batch(f.env, f.io, c.lanes, c.budgets, nullptr, f.forward());
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_EQ(f.forward_calls, 0) << c.name;
    EXPECT_EQ(testing::snapshot(f), before) << c.name;
  }
  // One position short of max_context still decodes.
  RoundFixture f;
  // Feeding position 69 makes a context of exactly 70, which the limit still allows.
  f.decode_ready(0, 0, 69);
  f.env.max_context = 70;
  const std::uint32_t lane = 0, budget = 1;
  EXPECT_NO_THROW(
      decode_ordinary_batch(f.env, f.io, std::span(&lane, 1), std::span(&budget, 1), nullptr, f.forward()));
}

TEST_F(OrdinaryDecode, TokenOutsideThePublicDomainChangesNoLedger) {
  RoundFixture f;
  f.decode_ready(0, 0, 10);
  f.decode_ready(1, 1, 20);
  f.env.public_token_domain = 1;  // every sampled token but 0 is out of domain
  const std::uint32_t lanes[] = {0, 1};
  const std::uint32_t budgets[] = {3, 3};
  try {
    decode_ordinary_batch(f.env, f.io, lanes, budgets, nullptr, f.forward());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "target returned a token outside the public token domain");
  }
  // The fake model returns 123 and 266 here, both outside a domain of one token. The forward has
  // already run by then, yet the ledgers must still hold 11 and 21 tokens and the lanes must
  // remain ready.
  for (std::uint32_t lane : lanes) {
    EXPECT_EQ(f.storage.active_sequence(lane).candidate_tokens.size(),
              f.storage.active_sequence(lane).verified_frontier + 1);
    EXPECT_EQ(f.storage.lane(lane).state, LaneState::decode_ready);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
