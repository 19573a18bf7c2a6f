#include "models/qwen3_5/program/prefill/staged_prefill_step.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "models/qwen3_5/program/decode/round_fixture.h"
#include "models/qwen3_5/program/prefill/pending_batch_resolution.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::next_token;
using testing::RoundFixture;

struct StagedPrefillStep : ::testing::Test {
  void SetUp() override { host::reset_controls(); }
  void TearDown() override { host::reset_controls(); }
  PrefillStepResult step(std::uint32_t lane) {
    return staged_prefill_step(f.env, f.prefill_io, lane, f.prefill_pass(), nullptr);
  }
  RoundFixture f;
};

TEST_F(StagedPrefillStep, ThousandTokensInChunksOf512SampleOnce) {
  f.env.prefill_chunk = 512;
  PrivateContinuation& c = f.prefilling(0, 0, 1000, 16);
  const std::int32_t expected = next_token(c.candidate_tokens.back(), 999);
  const PrefillStepResult first = step(0);
  EXPECT_EQ(first.advanced, 512u);
  EXPECT_FALSE(first.sampled);
  EXPECT_EQ(c.committed_frontier, 512u);
  EXPECT_EQ(f.storage.lane(0).state, LaneState::prefilling);
  const PrefillStepResult second = step(0);
  EXPECT_EQ(second.advanced, 488u);
  ASSERT_TRUE(second.sampled);
  EXPECT_EQ(f.pass_calls, 2);
  EXPECT_EQ(second.sampled_count, 1u);
  EXPECT_EQ(second.sampled_tokens[0], expected);
  EXPECT_EQ(c.candidate_tokens.size(), 1001u);
  EXPECT_EQ(c.candidate_tokens.back(), expected);
  EXPECT_EQ(c.identity.length(), 1001u);
  EXPECT_EQ(f.storage.lane(0).state, LaneState::pending);
  EXPECT_EQ(f.storage.lane(0).pending, (PendingTokenRecord{PendingKind::Prefill, 0, 0, 1000, 1}));
  EXPECT_FALSE(f.storage.lane(0).staged.has_value());

  // Keeping the first token makes the sequence decode-ready at the prompt end.
  const std::uint32_t lane = 0, one = 1;
  const std::uint8_t no = 0;
  const std::optional<std::uint32_t> split;
  resolve_pending_batch(f.env, std::span(&lane, 1), std::span(&one, 1), std::span(&no, 1), std::span(&no, 1),
                        std::span(&split, 1), nullptr);
  EXPECT_EQ(f.storage.lane(0).state, LaneState::decode_ready);
  EXPECT_EQ(c.verified_frontier, 1000u);
  EXPECT_EQ(c.verified_ledger_length, 1001u);
}

TEST_F(StagedPrefillStep, PassesStopAtRewriteExecutionFrontiers) {
  PrivateContinuation& c = f.prefilling(0, 0, 100);
  f.storage.lane(0).staged->prompt.rewrite_frontiers = {30, 64};
  const PrefillStepResult first = step(0);  // [0, 30) then [30, 64): the chunk is 64
  EXPECT_EQ(first.advanced, 64u);
  EXPECT_EQ(f.pass_calls, 2);
  EXPECT_FALSE(first.sampled);
  const PrefillStepResult second = step(0);
  EXPECT_EQ(second.advanced, 36u);
  EXPECT_TRUE(second.sampled);
  EXPECT_EQ(c.committed_frontier, 100u);
}

TEST_F(StagedPrefillStep, RefusesLanesWithoutStagedWorkAndBadProgress) {
  f.prefilling(0, 0, 20);
  f.decode_ready(1, 1, 10);
  EXPECT_THROW(staged_prefill_step(f.env, f.prefill_io, 9, f.prefill_pass(), nullptr), std::out_of_range);
  try {
    step(1);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "staged prefill step requires an active concurrent request");
  }
  const PrefillPass stuck = [](const PrefillPassRequest&) { return PrefillPassResult{0, false, {}}; };
  try {
    staged_prefill_step(f.env, f.prefill_io, 0, stuck, nullptr);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "ordinary prefill chunk made invalid progress");
  }
  const PrefillPass silent = [](const PrefillPassRequest& r) {
    return PrefillPassResult{r.count, false, {}};
  };
  f.prefilling(2, 2, 20);
  try {
    staged_prefill_step(f.env, f.prefill_io, 2, silent, nullptr);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "staged prefill reached the prompt without sampling");
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
