/*
 * Runs whole requests through ProgramRounds over a RoundFixture, whose storage both the rounds and
 * the checks read. Admission publishes a capability, prefill advances chunk by chunk until a first
 * token is pending, and each decode round's batch is committed before the next round starts. One
 * test ends in settlement, the other in abort_all with a batch still uncommitted.
 */
#include "models/qwen3_5/program/transactions/program_rounds.h"

#include <gtest/gtest.h>

#include "models/qwen3_5/program/transactions/request_lifecycle.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::prompt_of;
using testing::RoundFixture;

struct ProgramRoundsTest : ::testing::Test {
  // The fixture's members are built before SetUp runs, so the reset in TearDown is what gives the
  // next test's members clean controls.
  void SetUp() override { host::reset_controls(); }
  void TearDown() override { host::reset_controls(); }

  SequenceCapability admit(std::uint32_t lane, std::uint32_t tokens) {
    PreparedPromptContents prompt = prompt_of(tokens, lane);
    ResolvedRequestOptions options;
    options.max_new_tokens = 16;
    RequestPlanningContext program;
    program.max_context = 1024;
    program.prefill_chunk = 64;
    program.public_token_domain = testing::kTokenDomain;
    const RequestPlan plan = plan_request(program, prompt, options);
    const AdmissionAssessmentRecord a = rounds.assess_root(prompt, plan, lane);
    EXPECT_EQ(a.outcome.blocked, 0u);
    EXPECT_EQ(rounds.begin_materialization(a, prompt, nullptr), 0u);
    const MaterializationResult r = rounds.progress_context_transaction();
    rounds.release_context_transaction();
    return *r.published;
  }

  // Accepts one token per row; `finish` marks every row finished. The decisions are sized from
  // batch.count before the batch is moved into the commit.
  PendingCommitResult keep_all(PendingBatch batch, bool finish = false) {
    const std::vector<PendingDecision> decisions(batch.count, PendingDecision{1, finish, false, 0, false});
    return rounds.commit_pending_batch(std::move(batch), decisions, false, nullptr);
  }

  RoundFixture f;
  ProgramEpoch epoch = 1;
  // Declared last because its initializer uses f and epoch, and members are initialized in
  // declaration order.
  ProgramRounds rounds{f.env, f.io, f.prefill_io, RoundModel{f.forward(), f.prefill_pass(), {}, {}, {}, {}, {}}, epoch};
};

TEST_F(ProgramRoundsTest, TwoRequestsFromAdmissionToSettlement) {
  const SequenceCapability a = admit(0, 100);
  const SequenceCapability b = admit(1, 40);
  for (const SequenceCapability& s : {a, b}) {
    for (;;) {
      PrefillAdvance advance = rounds.advance_prefill(s, nullptr);
      // No pending batch means prompt tokens remain: with chunks of 64, lane 0 takes 64 then 36,
      // lane 1 its 40 at once.
      if (!advance.pending) continue;
      keep_all(std::move(*advance.pending));
      break;
    }
  }
  const std::vector<SequenceCapability> rows{f.capability(0), f.capability(1)};
  const std::vector<std::uint32_t> budgets{10, 10};
  for (int i = 0; i < 3; ++i) keep_all(rounds.decode(rows, budgets, nullptr), i == 2);
  // Four tokens were kept, but the frontier counts only those fed to the model: 100 prompt tokens
  // plus one per decode round, 103. The last kept token is not in it.
  EXPECT_EQ(f.storage.active_sequence(0).verified_frontier, 103u);
  EXPECT_EQ(f.storage.active_sequence(1).verified_frontier, 43u);
  EXPECT_FALSE(rounds.discard_sequence(f.capability(0)).refused);
  EXPECT_FALSE(rounds.retain_terminal_sequence(f.capability(1)).refused);
  EXPECT_EQ(f.storage.resource_usage().lanes, 0u);
}

TEST_F(ProgramRoundsTest, AbortAllMidRunEmptiesEveryTable) {
  const SequenceCapability a = admit(0, 100);
  rounds.advance_prefill(a, nullptr);  // 64 of 100 prompt tokens
  const SequenceCapability b = admit(1, 30);
  PrefillAdvance advance = rounds.advance_prefill(b, nullptr);
  ASSERT_TRUE(advance.pending);  // the first token of b is pending
  rounds.abort_all();
  EXPECT_FALSE(rounds.has_pending_batch());
  EXPECT_FALSE(rounds.has_context_transaction());
  EXPECT_EQ(f.storage.resource_usage(), ContextResources{});
  for (std::uint32_t l = 0; l < f.env.lane_count(); ++l) EXPECT_EQ(f.storage.lane(l).state, LaneState::free);
  // Every capability of the aborted requests is stale; new requests run.
  EXPECT_FALSE(f.storage.is_live_sequence(a));
  // Admitting again also checks, inside admit, that nothing blocks the assessment or the start of
  // a materialization.
  admit(2, 20);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
