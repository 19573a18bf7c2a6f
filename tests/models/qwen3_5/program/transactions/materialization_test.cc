/*
 * Drives requests through a RoundFixture and checks that a materialization either ends in a usable
 * lane or gives back what it took. A plan and an inspected admission record, stamped with the
 * lane's generation, go into begin; the transaction then prepares its source and its capacity, and
 * step carries it to an end. Lifecycle wraps that path for tests that just admit, prefill and run
 * rounds, while the abort and refusal tests call the stages by hand. A shared helper compares the
 * storage with its empty state once a test has let go of its requests.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "models/qwen3_5/program/transactions/request_lifecycle.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::Lifecycle;
using testing::prompt_of;
using testing::RoundFixture;

// The host controls live outside the fixture, so they are reset on both sides of a test: a setting
// changed by one test, such as the stream mode, does not reach the next.
struct Materialization : ::testing::Test {
  void SetUp() override { host::reset_controls(); }
  void TearDown() override { host::reset_controls(); }
};

// Nothing a materialization reserved or staged is left behind.
void expect_nothing_held(RoundFixture& f) {
  EXPECT_EQ(f.storage.resource_usage(), ContextResources{});
  // The free count must be back at capacity, so a single descriptor or image still taken fails
  // here.
  EXPECT_EQ(f.main.table.free_count(), f.main.table.capacity());
  EXPECT_EQ(f.state.store.free_count(), f.state.store.capacity());
  // Slots and lanes are checked one at a time so that a failure prints the index of the one still
  // held.
  for (std::uint32_t s = 0; s < f.storage.config().private_capacity; ++s) {
    EXPECT_EQ(f.storage.private_header(s).state, SlotState::free) << s;
  }
  for (std::uint32_t l = 0; l < f.env.lane_count(); ++l) {
    EXPECT_EQ(f.storage.lane(l).state, LaneState::free) << l;
    EXPECT_FALSE(f.storage.lane(l).staged.has_value()) << l;
  }
}

// The 150 prompt tokens fill positions 0 to 149, and prefill returns the token that follows. Four
// rounds then run positions 150 to 153. Five tokens have been produced by then, but the last one
// is never fed back, so the verified frontier and the endpoint work both read 154, not 155.
TEST_F(Materialization, RequestRunsFromPlanToSettlementAndGivesEverythingBack) {
  RoundFixture f;
  Lifecycle p(f);
  const PreparedPromptContents prompt = prompt_of(150, 1);
  const SequenceCapability s = p.admit(prompt_of(150, 1), 1, 6);
  EXPECT_EQ(f.storage.lane(1).state, LaneState::prefilling);
  EXPECT_EQ(p.epoch, 2u);
  std::int32_t token = p.prefill(s);
  // The expected token is computed from the last token and its position alone, so a lane that ran
  // the wrong token or position shows up as a different value.
  EXPECT_EQ(token, testing::next_token(prompt.ids.back(), 149));
  for (std::uint32_t i = 0; i < 4; ++i) {
    // The finish flag on the fourth round is what takes the lane to terminal, the state in which
    // it is then settled.
    const std::vector<std::int32_t> next = p.round({f.capability(1)}, i == 3);
    EXPECT_EQ(next[0], testing::next_token(token, static_cast<std::int32_t>(150 + i)));
    token = next[0];
  }
  EXPECT_EQ(f.storage.lane(1).state, LaneState::terminal);
  const PrivateContinuation& c = f.storage.active_sequence(1);
  EXPECT_EQ(c.verified_frontier, 154u);
  EXPECT_EQ(c.endpoint_work.tokens, 154u);
  const SequenceSettlement settled = discard_sequence(f.env, p.epoch, p.activity(), f.capability(1));
  EXPECT_FALSE(settled.refused);
  expect_nothing_held(f);
}

// Retention moves the sequence out of its lane into a private slot: the lane is free at once,
// while the slot is retained and its primary state image has become a checkpoint. The handle
// returned in the result is how the test finds that slot again.
TEST_F(Materialization, RetainedSequenceKeepsItsStateAsACheckpoint) {
  RoundFixture f;
  Lifecycle p(f);
  const SequenceCapability s = p.admit(prompt_of(40, 2), 0, 2);
  p.prefill(s);
  p.round({f.capability(0)}, true);
  const TerminalRetention kept = retain_terminal_sequence(f.env, p.epoch, p.activity(), f.capability(0));
  ASSERT_FALSE(kept.refused);
  EXPECT_FALSE(kept.released);
  ASSERT_TRUE(kept.continuation);
  EXPECT_EQ(f.storage.private_header(kept.continuation->slot).state, SlotState::retained);
  EXPECT_EQ(f.storage.lane(0).state, LaneState::free);
  const PrivateContinuation& c = f.storage.continuation(kept.continuation->slot);
  EXPECT_EQ(f.state.store.slot(c.primary).state, StateImageState::checkpoint);
  EXPECT_TRUE(c.endpoint_present);
  // A retained sequence no longer holds its lane or its spare KV pages.
  EXPECT_EQ(f.storage.resource_usage().lanes, 0u);

  // The continuation outlives its lane and still holds a slot and an image, so the tables can only
  // be empty after this call.
  release_all_sequences(f.env);
  expect_nothing_held(f);
}

TEST_F(Materialization, BatchingIsInvisible) {
  // Three requests at different positions, one admitted mid-run and one
  // finishing early, against each run alone.
  const std::uint32_t lengths[] = {30, 90, 150};
  std::vector<std::vector<std::int32_t>> alone(3);
  for (std::uint32_t r = 0; r < 3; ++r) {
    RoundFixture f;
    Lifecycle p(f);
    const SequenceCapability s = p.admit(prompt_of(lengths[r], r), 0, 8);
    alone[r].push_back(p.prefill(s));
    for (int i = 0; i < 5; ++i) alone[r].push_back(p.round({f.capability(0)})[0]);
  }
  RoundFixture f;
  Lifecycle p(f);
  std::vector<std::vector<std::int32_t>> mixed(3);
  mixed[0].push_back(p.prefill(p.admit(prompt_of(lengths[0], 0), 0, 8)));
  mixed[1].push_back(p.prefill(p.admit(prompt_of(lengths[1], 1), 1, 8)));
  for (int i = 0; i < 2; ++i) {
    const auto t = p.round({f.capability(0), f.capability(1)});
    mixed[0].push_back(t[0]);
    mixed[1].push_back(t[1]);
  }
  mixed[2].push_back(p.prefill(p.admit(prompt_of(lengths[2], 2), 2, 8)));
  for (int i = 0; i < 3; ++i) {
    // Tokens come back in row order, so lane 0 has to be put in front; k then walks the result in
    // the same order whether there are two rows or three.
    std::vector<SequenceCapability> rows{f.capability(1), f.capability(2)};
    if (i < 2) rows.insert(rows.begin(), f.capability(0));  // lane 0 finishes early
    const auto t = p.round(rows, false);
    std::size_t k = 0;
    if (i < 2) mixed[0].push_back(t[k++]);
    mixed[1].push_back(t[k++]);
    mixed[2].push_back(t[k++]);
  }
  mixed[2].push_back(p.round({f.capability(2)})[0]);
  mixed[2].push_back(p.round({f.capability(2)})[0]);
  for (std::uint32_t r = 0; r < 3; ++r) {
    // Run alone, each request yields six tokens, one from prefill and five from rounds. In the
    // mixed run request 0 gets 1 + 2 + 2 = 5, the others 1 + 2 + 3 = 6 and 1 + 3 + 2 = 6, so
    // request 0 is compared over its first five.
    const std::size_t n = std::min(mixed[r].size(), alone[r].size());
    EXPECT_GE(n, 4u);
    EXPECT_EQ(std::vector<std::int32_t>(mixed[r].begin(), mixed[r].begin() + n),
              std::vector<std::int32_t>(alone[r].begin(), alone[r].begin() + n))
        << "request " << r;
  }
}

TEST_F(Materialization, AbortAtEveryPointLeavesNothingBehind) {
  // The order matters, since the stages below are chosen with >=. CancelledStep has both source
  // and capacity prepared before the cancel; FailedCapacity has the source only and leaves the
  // capacity to step.
  enum Point { AfterBegin, AfterSource, AfterCapacity, CancelledStep, FailedCapacity };
  for (const Point point : {AfterBegin, AfterSource, AfterCapacity, CancelledStep, FailedCapacity}) {
    RoundFixture f;
    Lifecycle p(f);
    PreparedPromptContents prompt = prompt_of(100, 3);
    ResolvedRequestOptions options;
    options.max_new_tokens = 4;
    const RequestPlan plan = plan_request(p.program, prompt, options);
    AdmissionAssessmentRecord a =
        inspect_root_admission(AssessmentContext{f.env.lane_count(), 64, 0}, 2, true, prompt, plan);
    // begin refuses a record whose generation is not the lane's current one, so it is stamped here
    // after the inspection.
    a.lane_generation = f.storage.lane(2).generation;
    complete_identity_assessment(a, a.lane_generation, p.epoch, f.storage.resource_usage(),
                                 f.storage.capacity_totals(), 0);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(p.materializations.begin(a, prompt, cancel), 0) << point;
    MaterializationTransaction& tx = *p.materializations.transaction();
    if (point >= AfterSource) p.materializations.prepare_source(tx);
    if (point >= AfterCapacity && point != FailedCapacity) p.materializations.prepare_capacity(tx);
    if (point == FailedCapacity) {
      // Every KV address descriptor is taken: the capacity preparation fails
      // after it reserved the StateImage.
      std::vector<KvAddressSpaceHandle> taken;
      while (auto h = f.main.table.take_free_slot()) taken.push_back(*h);
      try {
        p.materializations.step();
        ADD_FAILURE();
      } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "root Text KV address descriptor is unavailable");
      }
      EXPECT_TRUE(p.materializations.has_transaction());  // only an abort releases it
      p.materializations.abort_all();
      // These descriptors belong to the test, not to the transaction. Without their release the
      // free count would stay below capacity and the final check would fail.
      for (const KvAddressSpaceHandle& h : taken) f.main.table.release(h);
    } else if (point == CancelledStep) {
      cancel->store(true);
      EXPECT_EQ(p.materializations.step().status, 2);
      // A cancelled step reports status 2 and has already ended the work, so releasing the slot is
      // enough and no abort is needed.
      p.materializations.release();
    } else {
      p.materializations.abort_all();
    }
    EXPECT_FALSE(p.materializations.has_transaction()) << point;
    expect_nothing_held(f);
    // The lane takes the next request.
    p.prefill(p.admit(prompt_of(20, 4), 2, 2));
  }
}

// The refusals come first and the accepted begin after them with the same record, which also shows
// that a refused begin does not occupy the transaction slot.
TEST_F(Materialization, BeginRefusals) {
  RoundFixture f;
  Lifecycle p(f);
  PreparedPromptContents prompt = prompt_of(50, 5);
  ResolvedRequestOptions options;
  options.max_new_tokens = 3;
  const RequestPlan plan = plan_request(p.program, prompt, options);
  AdmissionAssessmentRecord a =
      inspect_root_admission(AssessmentContext{f.env.lane_count(), 64, 0}, 0, true, prompt, plan);
  a.lane_generation = f.storage.lane(0).generation;
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(p.materializations.begin(a, prompt, cancel), 1);  // a set cancel flag wins over every check

  // The plan was made for 50 tokens, so a prompt of 49 no longer fits the record.
  PreparedPromptContents shorter = prompt_of(49, 5);
  EXPECT_THROW(p.materializations.begin(a, shorter, nullptr), std::logic_error);
  AdmissionAssessmentRecord stale = a;
  stale.lane_generation += 1;
  EXPECT_THROW(p.materializations.begin(stale, prompt, nullptr), std::logic_error);

  ASSERT_EQ(p.materializations.begin(a, prompt, nullptr), 0);
  PreparedPromptContents again = prompt_of(50, 5);
  try {
    p.materializations.begin(a, again, nullptr);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "materialization changed after successful preflight");
  }
  // Status 1 ends the transaction; a further step throws even though release has not been called.
  EXPECT_EQ(p.materializations.step().status, 1);
  try {
    p.materializations.step();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "Program has no progressable context transaction");
  }
}

// Tears down while requests are still unfinished: neither lane was given the finish flag, and a
// decoded round is left without a commit. The round is dropped first, then any transaction, then
// the sequences, after which the tables must be empty.
TEST_F(Materialization, AbortAllMidRunEmptiesEveryTable) {
  RoundFixture f;
  Lifecycle p(f);
  p.prefill(p.admit(prompt_of(60, 6), 0, 8));
  p.prefill(p.admit(prompt_of(70, 7), 1, 8));
  p.round({f.capability(0), f.capability(1)});
  // A round pending, a third request prefilling and a fourth being admitted.
  const std::vector<std::uint32_t> budgets{10, 10};
  const std::vector<SequenceCapability> rows{f.capability(0), f.capability(1)};
  // Decoding through the batch owner directly, rather than through p.round, stops before the
  // commit and so leaves the batch pending.
  PendingBatch pending = p.batches.decode(
      rows, budgets, nullptr,
      [&](std::span<const std::uint32_t> lanes, std::span<const std::uint32_t> b, PhaseTimes* sink) {
        return decode_ordinary_batch(f.env, f.io, lanes, b, sink, f.forward());
      });
  EXPECT_EQ(pending.count, 2u);
  EXPECT_TRUE(p.batches.has_pending());
  p.batches.clear();
  // Lane 2 is admitted but not prefilled, so its sequence is released from an earlier state than
  // the other two.
  p.admit(prompt_of(30, 8), 2, 8);
  p.materializations.abort_all();
  release_all_sequences(f.env);
  expect_nothing_held(f);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
