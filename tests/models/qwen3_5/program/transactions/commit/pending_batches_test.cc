/*
 * Exercises the life of a pending batch: a decode round opens it, and a commit or an abort
 * consumes it. While it is open its lanes are pending and no second batch can start. A commit
 * takes one decision per row, which keeps, finishes or cancels that row, and releasing lanes
 * advances the epoch. The tests also cover refused calls, a context transaction that overlaps the
 * batch, and device work that throws.
 */
#include "models/qwen3_5/program/transactions/commit/pending_batches.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "models/qwen3_5/program/decode/round_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::next_token;
using testing::RoundFixture;

struct Rounds : ::testing::Test {
  void SetUp() override { host::reset_controls(); }
  void TearDown() override { host::reset_controls(); }

  // The runner reads forward when the round runs, not when it is built, so a test can swap in a
  // failing pass and later set it back to null to regain the fixture's own.
  DecodeRoundRunner runner() {
    return [this](std::span<const std::uint32_t> lanes, std::span<const std::uint32_t> budgets,
                  PhaseTimes* sink) {
      return decode_ordinary_batch(f.env, f.io, lanes, budgets, sink, forward ? forward : f.forward());
    };
  }
  PendingBatch decode(std::vector<std::uint32_t> lanes) {
    std::vector<SequenceCapability> rows;
    for (std::uint32_t l : lanes) rows.push_back(f.capability(l));
    const std::vector<std::uint32_t> budgets(lanes.size(), 100);
    return batches.decode(rows, budgets, nullptr, runner());
  }

  RoundFixture f;
  ProgramEpoch epoch = 1;
  // Built from the members above it, so it must stay declared after them. It advances this epoch
  // variable itself, which is how the tests see the change.
  PendingBatches batches{f.env, epoch, f.hooks};
  OrdinaryForward forward;
};

// Decisions that each take the single token an ordinary round produces. The second field ends the
// row, and the third, false here, cancels it.
std::vector<PendingDecision> keep(std::size_t n, bool finish = false) {
  return std::vector<PendingDecision>(n, PendingDecision{1, finish, false, 0, false});
}

TEST_F(Rounds, DecodeCommitAdvancesEachLaneAsItWouldAlone) {
  f.decode_ready(0, 0, 10);
  f.decode_ready(1, 1, 70);
  for (int round = 0; round < 3; ++round) {
    // Worked out before the decode, because the commit replaces the last candidate token that the
    // expectation is computed from.
    const std::int32_t expected0 = next_token(f.storage.active_sequence(0).candidate_tokens.back(),
                                              static_cast<std::int32_t>(10 + round));
    PendingBatch batch = decode({0, 1});
    EXPECT_TRUE(batches.has_pending());
    EXPECT_EQ(batch.round.tokens[0], expected0);
    const PendingCommitResult result = batches.commit(std::move(batch), keep(2), true, nullptr);
    EXPECT_FALSE(batches.has_pending());
    EXPECT_EQ(result.count, 2u);
    EXPECT_EQ(result.rows[0].outcome, 0u);
  }
  const PrivateContinuation& c = f.storage.active_sequence(0);
  EXPECT_EQ(c.verified_frontier, 13u);
  // The ledger includes the newest token, which has not been fed yet, so it is one longer than the
  // frontier.
  EXPECT_EQ(c.verified_ledger_length, 14u);
  EXPECT_EQ(c.endpoint_work.tokens, 13u);
  // Token k attends to k tokens including itself, so 13 tokens make 1 + 2 + ... + 13 = 91 pairs.
  EXPECT_EQ(c.endpoint_work.attention_pairs, 13u * 14u / 2);
  EXPECT_EQ(f.storage.lane(0).state, LaneState::decode_ready);
  EXPECT_EQ(f.storage.lane(0).pending, PendingTokenRecord{});
  // Commits that release no lane leave the epoch alone.
  EXPECT_EQ(epoch, 1u);

  // A finishing row ends terminal.
  PendingBatch batch = decode({0});
  batches.commit(std::move(batch), keep(1, true), false, nullptr);
  EXPECT_EQ(f.storage.lane(0).state, LaneState::terminal);
}

TEST_F(Rounds, MembershipRefusals) {
  f.decode_ready(0, 0, 10);
  f.decode_ready(1, 1, 20);
  try {
    decode({0, 0});
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "decode membership is duplicate or not active");
  }
  PendingBatch batch = decode({0});
  try {
    decode({1});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // std::invalid_argument derives from std::logic_error, so this catch is narrower than the one
    // above. Lane 1 is ready, and the batch still open on lane 0 is what blocks it.
    EXPECT_EQ(std::string(e.what()), "decode membership is invalid");
  }
  try {
    const std::uint32_t lane = 1;
    // Calling open directly bypasses the checks in decode and reaches open's own guard.
    batches.open(std::span(&lane, 1), DecodeRoundOutput{});
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "Program already owns a pending transaction");
  }
  // A decision that does not fit abandons the batch's lanes and consumes it.
  std::vector<PendingDecision> bad{{2, false, false, 0, false}};
  EXPECT_THROW(batches.commit(std::move(batch), bad, false, nullptr), std::logic_error);
  // The batch was moved into commit, so it is spent even though commit threw.
  EXPECT_EQ(batch.count, 0u);
  EXPECT_FALSE(batches.has_pending());
  EXPECT_EQ(f.storage.lane(0).state, LaneState::free);
  EXPECT_EQ(f.storage.lane(1).state, LaneState::decode_ready);
}

TEST_F(Rounds, StaleTokenIsRefusedWithoutTouchingTheLiveBatch) {
  f.decode_ready(0, 0, 10);
  PendingBatch first = decode({0});
  PendingBatch forged;
  forged.owner = first.owner;
  // Owner and row match the live batch, so only the sequence number tells the two apart.
  forged.sequence = first.sequence + 1;
  forged.count = 1;
  forged.rows[0] = first.rows[0];
  EXPECT_THROW(batches.commit(std::move(forged), keep(1), false, nullptr), std::logic_error);
  EXPECT_TRUE(batches.has_pending());
  EXPECT_EQ(f.storage.lane(0).state, LaneState::pending);
  EXPECT_NO_THROW(batches.commit(std::move(first), keep(1), false, nullptr));
}

TEST_F(Rounds, CancellationReleasesTheLaneAndAdvancesTheEpochOnce) {
  f.decode_ready(0, 0, 10);
  f.decode_ready(1, 1, 20);
  const std::uint64_t generation = f.storage.lane(1).generation;
  PendingBatch batch = decode({0, 1});
  // Row 0 keeps its token and row 1 is cancelled with none taken, so one commit has to handle both
  // outcomes.
  const std::vector<PendingDecision> decisions{{1, false, false, 0, false}, {0, true, true, 0, false}};
  const PendingCommitResult result = batches.commit(std::move(batch), decisions, false, nullptr);
  EXPECT_EQ(result.rows[1].outcome, 2u);
  EXPECT_EQ(f.storage.lane(1).state, LaneState::free);
  // The generation must change on release, so that a capability taken for the earlier use of the
  // lane no longer matches.
  EXPECT_NE(f.storage.lane(1).generation, generation);
  EXPECT_EQ(f.storage.lane(0).state, LaneState::decode_ready);
  EXPECT_EQ(epoch, 2u);
  EXPECT_EQ(f.storage.resource_usage().lanes, 1u);
}

TEST_F(Rounds, CancellationWhileAContextTransactionIsOpenIsRefused) {
  f.decode_ready(0, 0, 10);
  PendingBatch batch = decode({0});
  // Set after the decode, so the batch is already open when the transaction appears.
  f.hooks.transaction = true;
  const std::vector<PendingDecision> cancel{{0, true, true, 0, false}};
  try {
    batches.commit(std::move(batch), cancel, false, nullptr);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "active cancellation overlaps the global context transaction");
  }
  // Nothing is released while the transaction is open, but the batch is gone.
  EXPECT_FALSE(batches.has_pending());
  EXPECT_EQ(f.storage.lane(0).state, LaneState::pending);
}

TEST_F(Rounds, AbortReleasesRowsUnlessATransactionIsOpen) {
  f.decode_ready(0, 0, 10);
  f.decode_ready(1, 1, 20);
  PendingBatch batch = decode({0, 1});
  const PendingAbortResult done = batches.abort(std::move(batch));
  EXPECT_FALSE(done.refused);
  EXPECT_EQ(done.rows, 2u);
  EXPECT_EQ(f.storage.lane(0).state, LaneState::free);
  // Two lanes were released, but the epoch moved only from 1 to 2: it advances once per abort, not
  // once per row.
  EXPECT_EQ(epoch, 2u);
  // An empty batch has nothing to release and is reported as refused instead of throwing.
  EXPECT_TRUE(batches.abort(PendingBatch{}).refused);

  f.decode_ready(2, 2, 30);
  PendingBatch other = decode({2});
  f.hooks.transaction = true;
  EXPECT_TRUE(batches.abort(std::move(other)).refused);
  // Even a refused abort uses up the batch, but no lane is released and so the epoch stays at 2.
  EXPECT_FALSE(batches.has_pending());
  EXPECT_EQ(epoch, 2u);
}

TEST_F(Rounds, FailedDeviceWorkFailsItsRowsAndLeavesTheProgramUsable) {
  f.decode_ready(0, 0, 10);
  f.decode_ready(1, 1, 20);
  // Throws from inside the round, before there is any output to open a batch with.
  forward = [](std::int32_t, ops::CausalAttentionExecutionEnvelope) {
    throw std::runtime_error("device work failed");
  };
  EXPECT_THROW(decode({0, 1}), std::runtime_error);
  EXPECT_FALSE(batches.has_pending());
  EXPECT_EQ(f.storage.lane(0).state, LaneState::free);
  EXPECT_EQ(f.storage.lane(1).state, LaneState::free);
  // The failed lanes must return their KV pages as well as their slots.
  EXPECT_EQ(f.storage.resource_usage().main_kv_pages, 0u);

  forward = nullptr;
  // Lane 0 is taken again after the failure, and one kept token moves it from 40 to 41.
  f.decode_ready(0, 0, 40);
  PendingBatch batch = decode({0});
  EXPECT_NO_THROW(batches.commit(std::move(batch), keep(1), false, nullptr));
  EXPECT_EQ(f.storage.active_sequence(0).verified_frontier, 41u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
