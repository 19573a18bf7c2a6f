// The speculative round operations on the host backend: proposal remapping,
// verify inputs, hidden-state selection, and the greedy and sparse acceptance
// with their plans, workspaces, entry checks and acceptance rules.
#include "ops/sampling/speculative_round.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/numeric_codecs.h"
#include "core/shape_admission.h"
#include "device/host_control.h"
#include "ops/sampling/speculative_round_plan.h"

namespace ops {
namespace {

using detail::SpeculativeAcceptRoute;
using drelix::DType;
using drelix::Tensor;

// Wraps the vector's own storage without copying, so the vector must outlive queued work that uses
// the tensor and must not reallocate meanwhile. Neither the element type nor the size is checked
// against `dtype` and `shape`; the refusal tests rely on that to label int32 data as FP32.
template <typename T>
Tensor tensor_of(std::vector<T>& v, DType dtype, std::initializer_list<std::int32_t> shape) {
  return Tensor(reinterpret_cast<std::uint64_t>(v.data()), dtype, shape);
}

// A view whose extent `dim` is `extent` (the constructor refuses 0).
Tensor with_extent(Tensor t, int dim, std::int32_t extent) {
  // `t` is a by-value copy, so the caller's view keeps its extent. The data address is unchanged,
  // so a view widened this way may only go to calls that refuse it before reading.
  t.ne[dim] = extent;
  return t;
}

// Passes only when `call` throws std::invalid_argument with exactly this text. The entry points
// report the first check that fails, so a call with several faults at once also pins the order of
// the checks.
template <typename F>
void expect_invalid(F&& call, const std::string& message) {
  // An exception of another type is not caught here and fails the test through gtest.
  try {
    call();
    ADD_FAILURE() << "accepted: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), message);
  }
}

TEST(ProposalRemap, MapsInRangeIdsOnly) {
  std::vector<std::int32_t> tokens = {5, -1, 2, 6, 0};
  std::vector<std::int32_t> map = {100, 101, 102, 103, 104, 105};
  // With n = 6 the ids 5, 2 and 0 index the map and become 105, 102 and 100. Both -1 and 6, the
  // first id past the end, stay as they were.
  proposal_remap_token_ids(tensor_of(tokens, DType::I32, {5}), map.data(), 6, nullptr);
  // Results are compared only after the drain, since the operations may still be queued on the
  // host backend when the call returns.
  drelix::host::drain_all();
  EXPECT_EQ(tokens, (std::vector<std::int32_t>{105, -1, 102, 6, 100}));
  expect_invalid(
      [&] { proposal_remap_token_ids(tensor_of(tokens, DType::FP32, {5}), map.data(), 6, nullptr); },
      "proposal_remap_token_ids: proposal_tokens must be I32");
  // The null map and n = 0 are wrong too, yet the shape message is expected: the shape check comes
  // before the map check.
  expect_invalid(
      [&] {
        proposal_remap_token_ids(tensor_of(tokens, DType::I32, {1, 5}), nullptr, 0, nullptr);
      },
      "proposal_remap_token_ids: proposal_tokens must be a non-empty vector");
  expect_invalid(
      [&] { proposal_remap_token_ids(tensor_of(tokens, DType::I32, {5}), map.data(), 0, nullptr); },
      "proposal_remap_token_ids: id_map must be non-null and n>0");
  // The grid rounds up: 257 ids need a second group along x.
  EXPECT_EQ(detail::plan_proposal_remap(257, 6).launch.grid, (LaunchDim{2, 1, 1}));
}

TEST(PrepareVerifyInputs, ValidProposalsThenAnchorRepeats) {
  // K = 3, lanes with extents 2, 9 (clamped to 3) and -1 (none valid).
  std::vector<std::int32_t> anchors = {7, 8, 9}, base = {10, 20, 30}, extents = {2, 9, -1};
  // K is the fastest extent, so the lanes are {1, 2, 3}, {4, 5, 6} and {11, 12, 13}. The outputs
  // hold K + 1 = 4 entries per lane, the anchor first.
  std::vector<std::int32_t> drafts = {1, 2, 3, 4, 5, 6, 11, 12, 13};
  std::vector<std::int32_t> ids(12, -1), pos(12, -1);
  const auto run = [&](const Tensor& a) {
    speculative_prepare_verify_inputs(a, tensor_of(drafts, DType::I32, {3, 3}),
                                      tensor_of(base, DType::I32, {3}), tensor_of(extents, DType::I32, {3}),
                                      tensor_of(ids, DType::I32, {4, 3}), tensor_of(pos, DType::I32, {4, 3}),
                                      nullptr);
  };
  run(tensor_of(anchors, DType::I32, {3}));
  drelix::host::drain_all();
  // Lane 0 has two valid drafts: 7, 1, 2, then the anchor 7 again as filler, whose position stays
  // at 10 + 2 = 12. Lane 1 uses its three drafts at 21 to 23. Lane 2 has none, so anchor 9 and
  // position 30 fill the lane.
  EXPECT_EQ(ids, (std::vector<std::int32_t>{7, 1, 2, 7, 8, 4, 5, 6, 9, 9, 9, 9}));
  EXPECT_EQ(pos, (std::vector<std::int32_t>{10, 11, 12, 12, 20, 21, 22, 23, 30, 30, 30, 30}));
  // The lane count comes from the drafts, so two anchors against three lanes are refused.
  expect_invalid([&] { run(tensor_of(anchors, DType::I32, {2})); },
                 "speculative_prepare_verify_inputs: invalid vector shape for anchors");
  // The anchors have the wrong type and the other operands are empty, but K = 0 is reported first.
  expect_invalid(
      [&] {
        speculative_prepare_verify_inputs(tensor_of(anchors, DType::FP32, {3}),
                                          with_extent(tensor_of(drafts, DType::I32, {1, 3}), 0, 0), Tensor(),
                                          Tensor(), Tensor(), Tensor(), nullptr);
      },
      "speculative_prepare_verify_inputs: K must be >=1");
  // K = 31 gives 32 columns with the anchor, which fit one group; K = 32 gives 33 and needs a
  // second. The y extent is the lane count.
  const auto plan = detail::plan_prepare_verify(31, 5);
  EXPECT_EQ(plan.launch.grid, (LaunchDim{1, 5, 1}));
  EXPECT_EQ(detail::plan_prepare_verify(32, 5).launch.grid, (LaunchDim{2, 5, 1}));
}

TEST(SelectAcceptedHidden, CopiesSelectedColumnsAndSkipsOthers) {
  const int d = 3, w = 4, b = 3;
  std::vector<std::uint16_t> hidden(d * w * b);
  // Each element holds its own index, so a copied column shows where it came from: column c of
  // lane l starts at 3 * (4 * l + c).
  for (std::size_t i = 0; i < hidden.size(); ++i) hidden[i] = static_cast<std::uint16_t>(i);
  std::vector<std::uint16_t> out(d * b, 0xFFFF);
  // Lane 0 takes column 1, elements 3 to 5. Selectors -1 and 4 lie just outside the columns 0..3,
  // so lanes 1 and 2 must keep the 0xFFFF fill.
  std::vector<std::int32_t> sel = {1, -1, 4};
  speculative_select_accepted_hidden(tensor_of(hidden, DType::BF16, {d, w, b}),
                                     tensor_of(sel, DType::I32, {b}), tensor_of(out, DType::BF16, {d, b}),
                                     nullptr);
  drelix::host::drain_all();
  EXPECT_EQ(out, (std::vector<std::uint16_t>{3, 4, 5, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));
  // The element type is right and only the extents are wrong: {2, 3} where {d, b} = {3, 3} is
  // required.
  expect_invalid(
      [&] {
        speculative_select_accepted_hidden(tensor_of(hidden, DType::BF16, {d, w, b}),
                                           tensor_of(sel, DType::I32, {b}),
                                           tensor_of(out, DType::BF16, {b - 1, d}), nullptr);
      },
      "speculative_select_accepted_hidden: invalid output shape");
  expect_invalid(
      [&] {
        speculative_select_accepted_hidden(tensor_of(hidden, DType::BF16, {d, w, b}),
                                           tensor_of(sel, DType::I32, {2}),
                                           tensor_of(out, DType::BF16, {d, b}), nullptr);
      },
      "speculative_select_accepted_hidden: invalid vector shape for selectors");
}

TEST(SpeculativeAcceptWorkspace, SizesRoutesAndRefusals) {
  // The arguments are the domain, the smallest and largest K, then the smallest and largest lane
  // count.
  expect_invalid([] { speculative_accept_workspace(1000, 0, 1, 1, 1); },
                 "speculative accept workspace: invalid draft interval");
  // The largest int32 as K is refused; the column count K + 1 would not fit in an int32.
  expect_invalid([] { speculative_accept_workspace(1000, 1, 2147483647, 1, 1); },
                 "speculative accept workspace: invalid draft interval");
  // K = 3 means 4 columns, and the size is taken for the upper lane bound, 4, not the lower one,
  // 2.
  EXPECT_EQ(speculative_accept_workspace(1000, 3, 3, 2, 4), sampling_workspace(1000, 4, 4) * 4);
  // Zero means that no scratch is needed: a domain of 200 goes to the row kernel.
  EXPECT_EQ(speculative_accept_workspace(200, 3, 3, 1, 4), 0u);
  EXPECT_EQ(speculative_accept_workspace(1000, 16, 20, 1, 4), 0u);  // 17 columns: row kernel
  // The admission setting outlasts the call that sets it, so the test puts Structural back before
  // the checks that follow and leaves it so at the end.
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
  expect_invalid([] { sparse_speculative_accept_workspace(1000, false, 1, 1, 1, 1); },
                 "sparse speculative accept workspace: unsupported profile");
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  // K = 16 is one past the sparse limit of 15, so the interval is refused even though its lower
  // end is valid.
  expect_invalid([] { sparse_speculative_accept_workspace(248077, false, 1, 16, 1, 1); },
                 "sparse speculative accept workspace: unsupported profile");
  // The greedy flag compares tokens without sampling scratch, hence zero. Without the flag, the
  // widest case, 16 columns in 8 lanes, sets the size.
  EXPECT_EQ(sparse_speculative_accept_workspace(248077, true, 1, 15, 1, 8), 0u);
  EXPECT_EQ(sparse_speculative_accept_workspace(248077, false, 1, 15, 1, 8),
            sampling_workspace(248077, 16, 16) * 8);

  // K = 15 gives 16 columns, the most the multi-block route takes. In both launches y is the
  // column count and z the lane count. One more proposal, or a domain as small as 256, falls back
  // to the row kernel.
  const auto multi = detail::plan_speculative_accept_greedy(15, 2, 248077, 248320);
  EXPECT_EQ(multi.route, SpeculativeAcceptRoute::MultiBlock);
  EXPECT_EQ(multi.partial.grid, (LaunchDim{485, 16, 2}));
  EXPECT_EQ(multi.finalize.grid, (LaunchDim{20, 16, 2}));
  EXPECT_STREQ(multi.finalize.kernel, "speculative_sampling_group_finalize_kernel<false>");
  EXPECT_EQ(detail::plan_speculative_accept_greedy(16, 2, 248077, 248320).route, SpeculativeAcceptRoute::Row);
  EXPECT_EQ(detail::plan_speculative_accept_greedy(3, 2, 256, 256).route, SpeculativeAcceptRoute::Row);
  const auto warp = detail::plan_speculative_accept_sparse(4, 8, true);
  EXPECT_EQ(warp.route, SpeculativeAcceptRoute::WarpGreedy);
  EXPECT_EQ(warp.warp.block, (LaunchDim{256, 1, 1}));
  // The sparse plan finalizes with the `<true>` instance of the kernel that the greedy plan uses
  // as `<false>`.
  EXPECT_STREQ(detail::plan_speculative_accept_sparse(4, 8, false).finalize.kernel,
               "speculative_sampling_group_finalize_kernel<true>");
}

// One acceptance batch: K proposals, B lanes, logits [rows, K + 1, B].
struct AcceptBatch {
  // The vectors own the storage that the run methods hand over as raw addresses. `lengths` is both
  // read and advanced by a run; `anchors`, `licensed`, `counts` and `accepted` are written by it.
  int k, b, rows;
  std::vector<std::uint16_t> logits;
  std::vector<std::int32_t> target, drafts, extents, lengths, anchors, licensed, counts, accepted;
  // Each proposal has 16 candidate slots, so slot s of proposal j in lane l is at 16 * (l * k + j)
  // + s. `proposal_q` has the same layout.
  std::vector<std::int32_t> candidate_ids;
  std::vector<float> proposal_q;
  std::vector<SamplingConfig> configs;

  // The background logit of -20 leaves an unset id a weight of about 2e-9, negligible beside the
  // ids a test sets. Outputs start at -1, so an entry that was not written differs from the 0 that
  // fills licensed slots past the emitted tokens.
  AcceptBatch(int k_, int b_, int rows_)
      : k(k_),
        b(b_),
        rows(rows_),
        logits(static_cast<std::size_t>(rows_) * (k_ + 1) * b_, drelix::float_to_bf16(-20.0f)),
        target((k_ + 1) * b_, 0),
        drafts(k_ * b_, 0),
        extents(b_, k_),
        lengths(b_, 100),
        anchors(b_, -1),
        licensed((k_ + 1) * b_, -1),
        counts(b_, -1),
        accepted(b_, -1),
        candidate_ids(16 * k_ * b_, -1),
        proposal_q(16 * k_ * b_, 0.0f),
        configs(b_, ops::default_sampling_row()) {}

  void set_logit(int lane, int column, int id, float v) {
    // Columns of a lane are adjacent and each spans `rows` logits, not the token domain. With k =
    // 2 and rows = 100, lane 1, column 2, id 50 is at (1 * 3 + 2) * 100 + 50 = 550. The value is
    // rounded to BF16.
    logits[(static_cast<std::size_t>(lane) * (k + 1) + column) * rows + id] = drelix::float_to_bf16(v);
  }
  std::vector<std::int32_t> licensed_of(int lane) const {
    return {licensed.begin() + lane * (k + 1), licensed.begin() + (lane + 1) * (k + 1)};
  }
  // `domain` may be smaller than `rows`; the rows past it are padding. Draining inside the method
  // lets the caller read the results at once and destroy the batch afterwards.
  void run_greedy(int domain, drelix::DeviceArena& arena) {
    speculative_accept_greedy_drafts(
        tensor_of(target, DType::I32, {k + 1, b}), tensor_of(logits, DType::BF16, {rows, k + 1, b}),
        tensor_of(drafts, DType::I32, {k, b}), tensor_of(extents, DType::I32, {b}),
        tensor_of(lengths, DType::I32, {b}), tensor_of(anchors, DType::I32, {b}),
        tensor_of(licensed, DType::I32, {k + 1, b}), tensor_of(counts, DType::I32, {b}),
        tensor_of(accepted, DType::I32, {b}), domain, configs.data(), arena, nullptr);
    drelix::host::drain_all();
  }
  // The default domain suits batches built with 248320 rows. A smaller domain must be passed
  // explicitly together with a batch whose rows cover it. `greedy` selects plain token matching
  // instead of acceptance against `proposal_q`.
  void run_sparse(bool greedy, drelix::DeviceArena& arena, int domain = 248077) {
    speculative_accept_sparse_drafts(
        tensor_of(target, DType::I32, {k + 1, b}), tensor_of(logits, DType::BF16, {rows, k + 1, b}),
        tensor_of(drafts, DType::I32, {k, b}), tensor_of(candidate_ids, DType::I32, {16, k, b}),
        tensor_of(proposal_q, DType::FP32, {16, k, b}), tensor_of(extents, DType::I32, {b}),
        tensor_of(lengths, DType::I32, {b}), tensor_of(anchors, DType::I32, {b}),
        tensor_of(licensed, DType::I32, {k + 1, b}), tensor_of(counts, DType::I32, {b}),
        tensor_of(accepted, DType::I32, {b}), domain, configs.data(), greedy, arena, nullptr);
    drelix::host::drain_all();
  }
};

class SpeculativeAcceptTest : public ::testing::Test {
 protected:
  // Host controls are reset before each test so that settings from an earlier one do not carry
  // over.
  void SetUp() override { drelix::host::reset_controls(); }
  // Scratch for the accept calls. Tests expect its offset to be 0 after a run, which shows that
  // the call gave its workspace back.
  drelix::DeviceArena arena_{8 << 20};
};

TEST_F(SpeculativeAcceptTest, GreedyWithoutPenaltiesKeepsTheMatchingPrefix) {
  struct Case {
    std::int32_t extent;
    std::vector<std::int32_t> drafts, target, licensed;
    // The number of accepted drafts, which is also the index in `licensed` of the last emitted
    // token.
    std::int32_t kept;
  };
  // The extent limits the match even where drafts and targets agree further on: with extent 2 the
  // third draft is not considered and target[2] is emitted as the follow-up. A negative extent
  // acts as 0, so only target[0] is emitted.
  const std::vector<Case> cases = {
      {3, {4, 5, 6}, {4, 5, 6, 7}, {4, 5, 6, 7}, 3},  // all kept, bonus token
      {3, {4, 5, 6}, {4, 9, 6, 7}, {4, 9, 0, 0}, 1},  // mismatch at 1, zeros beyond
      {2, {4, 5, 6}, {4, 5, 6, 7}, {4, 5, 6, 0}, 2},  // only 2 valid: target[2] follows
      {0, {4, 5, 6}, {8, 5, 6, 7}, {8, 0, 0, 0}, 0},  // nothing valid
      {-4, {4, 5, 6}, {4, 5, 6, 7}, {4, 0, 0, 0}, 0},
  };
  for (const int domain : {100, 1000}) {  // row and multi-block routes
    for (const Case& c : cases) {
      // The logits keep their flat background, so the expected tokens can only come from `target`,
      // not from an argmax.
      AcceptBatch batch(3, 1, domain);
      std::vector<std::int32_t> token_counts(domain, 0);
      batch.configs[0].token_counts = reinterpret_cast<std::uint64_t>(token_counts.data());
      batch.extents[0] = c.extent;
      batch.drafts = c.drafts;
      batch.target = c.target;
      batch.run_greedy(domain, arena_);
      SCOPED_TRACE(std::to_string(domain) + " extent " + std::to_string(c.extent));
      EXPECT_EQ(batch.licensed_of(0), c.licensed);
      EXPECT_EQ(batch.accepted[0], c.kept);
      // A round emits the kept drafts plus one more token, either the correction or the bonus. In
      // the mismatch case {4, 9} is emitted: one kept, count 2, anchor 9 and length 100 + 2 = 102.
      EXPECT_EQ(batch.counts[0], c.kept + 1);
      EXPECT_EQ(batch.anchors[0], c.licensed[c.kept]);
      EXPECT_EQ(batch.lengths[0], 100 + c.kept + 1);
      // Stops at the last emitted token, because the zeros after it are filler and not tokens.
      for (int j = 0; j <= c.kept; ++j) EXPECT_GE(token_counts[c.licensed[j]], 1);
      EXPECT_EQ(arena_.offset(), 0u);
    }
  }
}

// An emitted id outside the token domain (a bad target or draft id) is
// licensed as given but not counted, as in the kernels.
TEST_F(SpeculativeAcceptTest, EmittedIdsOutsideTheDomainAreNotCounted) {
  for (const int domain : {100, 1000}) {
    AcceptBatch batch(2, 1, domain);
    std::vector<std::int32_t> token_counts(domain, 0);
    batch.configs[0].token_counts = reinterpret_cast<std::uint64_t>(token_counts.data());
    batch.drafts = {4, domain + 7};
    // Both drafts match, the out-of-range one included, so the bonus -3 is emitted as well.
    batch.target = {4, domain + 7, -3};
    batch.run_greedy(domain, arena_);
    SCOPED_TRACE(domain);
    EXPECT_EQ(batch.licensed_of(0), (std::vector<std::int32_t>{4, domain + 7, -3}));
    EXPECT_EQ(token_counts[4], 1);
    // Exactly one entry is nonzero, so the ids domain + 7 and -3 did not end up on some other
    // token's count.
    EXPECT_EQ(std::count(token_counts.begin(), token_counts.end(), 0), domain - 1);
  }
}

// Column 1 counts drafts[0] as emitted: its presence penalty hands the argmax
// to id 6, which rejects the second proposal.
TEST_F(SpeculativeAcceptTest, GreedyPenaltiesCountPrecedingProposals) {
  for (const int domain : {100, 1000}) {
    AcceptBatch batch(2, 1, domain);
    // Column 0 picks 5 (3.0 against 2.75). In column 1 the penalty lowers 5 to 3.0 - 0.5 = 2.5, so
    // 6 wins and the second draft 5 is rejected. `target` stays zero, which shows that the logits
    // decide here.
    for (int c = 0; c < 3; ++c) {
      batch.set_logit(0, c, 5, 3.0f);
      batch.set_logit(0, c, 6, 2.75f);
    }
    batch.drafts = {5, 5};
    batch.configs[0].presence_penalty = 0.5f;
    batch.run_greedy(domain, arena_);
    EXPECT_EQ(batch.licensed_of(0), (std::vector<std::int32_t>{5, 6, 0})) << domain;
    EXPECT_EQ(batch.accepted[0], 1);
  }
}

TEST_F(SpeculativeAcceptTest, SampledProposalsOutsideTheSupportAreReplaced) {
  for (const int domain : {100, 1000}) {
    AcceptBatch batch(2, 2, domain);
    for (int lane = 0; lane < 2; ++lane) {
      // With top_k = 1 the support of column c is the single id 10 + c, so the result does not
      // depend on the random draw: lane 0 gets the bonus 12, and lane 1's draft 50 is replaced by
      // 11.
      for (int c = 0; c < 3; ++c) batch.set_logit(lane, c, 10 + c, 4.0f);
      batch.configs[lane].temperature = 1.0f;
      batch.configs[lane].top_k = 1;
      batch.configs[lane].seed = 3;
    }
    batch.drafts = {10, 11, 10, 50};  // lane 1's second proposal is outside the support
    batch.run_greedy(domain, arena_);
    EXPECT_EQ(batch.licensed_of(0), (std::vector<std::int32_t>{10, 11, 12})) << domain;
    EXPECT_EQ(batch.licensed_of(1), (std::vector<std::int32_t>{10, 11, 0})) << domain;
  }
}

// A proposal holding 30% of the target mass is kept about 30% of the time;
// a rejection always draws the other candidate. Both routes agree draw for
// draw (16 columns: multi-block; 17: row kernel).
TEST_F(SpeculativeAcceptTest, SampledAcceptanceFollowsTheTargetProbability) {
  std::vector<std::vector<std::int32_t>> outcomes;
  // Only column 0 is tested against a draft, so K changes the route but not the problem being
  // sampled.
  for (const int k : {15, 16}) {
    std::vector<std::int32_t> seen;
    int kept = 0;
    const int rounds = 1500;
    for (int round = 0; round < rounds; ++round) {
      AcceptBatch batch(k, 1, 600);
      for (int c = 0; c <= k; ++c) {
        batch.set_logit(0, c, 3, std::log(0.7f));
        batch.set_logit(0, c, 4, std::log(0.3f));
      }
      batch.configs[0].temperature = 1.0f;
      batch.configs[0].seed = 11;
      batch.drafts[0] = 4;
      batch.extents[0] = 1;
      // The seed is fixed, so the changing length is what gives each round a different draw.
      batch.lengths[0] = round;
      batch.run_greedy(600, arena_);
      kept += batch.accepted[0];
      // The draft is the proposal's only candidate, so a rejection removes id 4 and leaves id 3.
      if (batch.accepted[0] == 0) {
        EXPECT_EQ(batch.licensed[0], 3);
      }
      // Packs the first two tokens into one number: 3000 is a rejection followed by filler, 4003 a
      // kept draft followed by a sampled 3. Comparing these lists checks the routes round by
      // round, not just on average.
      seen.push_back(batch.licensed[0] * 1000 + batch.licensed[1]);
    }
    // The standard deviation of the kept share is sqrt(0.3 * 0.7 / 1500), about 0.012, so the
    // tolerance is a little over three of them.
    EXPECT_NEAR(static_cast<double>(kept) / rounds, 0.3, 0.04) << k;
    outcomes.push_back(seen);
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
}

// Sampling with a proposal keeps the target distribution: over a fixed
// seed's draws at successive lengths, the first emitted token of a round is
// distributed as the target's probabilities, whether the proposal is one
// fixed draft (greedy proposals, row and multi-block routes) or a draft
// sampled from a sparse proposal q (on a small admitted domain). Pearson's
// chi-square over six outcomes (5 degrees of freedom) stays below its 0.1%
// quantile.
TEST_F(SpeculativeAcceptTest, EmittedTokensFollowTheTargetDistribution) {
  const std::vector<double> p = {0.35, 0.25, 0.15, 0.12, 0.08, 0.05};
  const std::vector<double> q = {0.05, 0.10, 0.20, 0.30, 0.25, 0.10};
  constexpr int kFirst = 10;  // ids 10..15
  constexpr int kRounds = 3000;
  constexpr double kChiSquare5 = 20.52;
  struct Route {
    bool sparse;
    int domain, rows;
  };
  // The domains 100 and 600 select the row and the multi-block route. The sparse case has 520 rows
  // for a domain of 512, so padding rows are present too.
  for (const Route route : {Route{false, 100, 100}, Route{false, 600, 600}, Route{true, 512, 520}}) {
    SCOPED_TRACE(std::to_string(route.domain) + (route.sparse ? " sparse" : " greedy"));
    // A fixed seed makes the proposals repeatable. The generator lives outside the round loop so
    // that successive rounds draw different drafts.
    std::mt19937 proposal_rng(3);
    std::discrete_distribution<int> proposal(q.begin(), q.end());
    std::vector<int> counts(p.size(), 0);
    for (int round = 0; round < kRounds; ++round) {
      AcceptBatch batch(1, 1, route.rows);
      for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < p.size(); ++i) {
          batch.set_logit(0, c, kFirst + static_cast<int>(i), static_cast<float>(std::log(p[i])));
        }
      }
      batch.configs[0].temperature = 1.0f;
      batch.configs[0].seed = 5;
      batch.lengths[0] = round;
      if (route.sparse) {
        // The draft must really be drawn from the q passed below, or the result would not follow
        // p. For id 10, q = 0.05 is below p = 0.35, so it is proposed and kept 5% of the time.
        // Rejections total 45%, and the residual gives id 10 a share of 0.30 / 0.45, adding 30%
        // for the full 35%.
        batch.drafts[0] = kFirst + proposal(proposal_rng);
        for (std::size_t i = 0; i < q.size(); ++i) {
          batch.candidate_ids[i] = kFirst + static_cast<int>(i);
          batch.proposal_q[i] = static_cast<float>(q[i]);
        }
        batch.run_sparse(false, arena_, route.domain);
      } else {
        // The fixed draft is id 13, with p = 0.12: it is kept about 12% of the time, and the other
        // ids come from rejections.
        batch.drafts[0] = kFirst + 3;
        batch.run_greedy(route.domain, arena_);
      }
      const int outcome = batch.licensed[0] - kFirst;
      // These are fatal assertions because `outcome` indexes `counts` next.
      ASSERT_GE(outcome, 0);
      ASSERT_LT(outcome, static_cast<int>(p.size()));
      ++counts[outcome];
    }
    double chi_square = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double expected = p[i] * kRounds;
      // The rarest outcome is expected 0.05 * 3000 = 150 times; a count of 170 there would add 400
      // / 150, about 2.7.
      chi_square += (counts[i] - expected) * (counts[i] - expected) / expected;
    }
    EXPECT_LT(chi_square, kChiSquare5);
  }
}

TEST_F(SpeculativeAcceptTest, GreedyEntryChecksInOrder) {
  AcceptBatch batch(2, 1, 50);
  // Only the operands that the cases vary are parameters. The calls below usually carry a later
  // fault as well, such as a zero domain or null configs, so the expected message shows which
  // check runs first.
  const auto call = [&](const Tensor& logits, const Tensor& drafts, int domain,
                        const SamplingConfig* configs) {
    speculative_accept_greedy_drafts(
        tensor_of(batch.target, DType::I32, {3, 1}), logits, drafts,
        tensor_of(batch.extents, DType::I32, {1}), tensor_of(batch.lengths, DType::I32, {1}),
        tensor_of(batch.anchors, DType::I32, {1}), tensor_of(batch.licensed, DType::I32, {3, 1}),
        tensor_of(batch.counts, DType::I32, {1}), tensor_of(batch.accepted, DType::I32, {1}), domain, configs,
        arena_, nullptr);
  };
  const Tensor logits = tensor_of(batch.logits, DType::BF16, {50, 3, 1});
  const Tensor drafts = tensor_of(batch.drafts, DType::I32, {2, 1});
  const Tensor no_drafts = with_extent(tensor_of(batch.drafts, DType::I32, {1, 1}), 0, 0);
  expect_invalid([&] { call(Tensor(), no_drafts, 0, nullptr); },
                 "speculative_accept_greedy_drafts: K must be >=1");
  expect_invalid(
      [&] {
        call(tensor_of(batch.logits, DType::BF16, {50, 2, 1}), drafts, 0, nullptr);
      },
      "speculative_accept_greedy_drafts: logits must be [physical_rows,K+1,B]");
  expect_invalid(
      [&] {
        call(tensor_of(batch.logits, DType::FP32, {50, 3, 1}), drafts, 0, nullptr);
      },
      "speculative_accept_greedy_drafts: logits must be BF16");
  // One past the 50 rows; a domain equal to the rows is accepted, as the next cases show by
  // reaching later checks.
  expect_invalid([&] { call(logits, drafts, 51, nullptr); },
                 "speculative_accept_greedy_drafts: token_domain must be in [1, logits.ne[0]]");
  expect_invalid(
      [&] {
        call(logits, tensor_of(batch.drafts, DType::FP32, {2, 1}), 50, nullptr);
      },
      "speculative_accept_greedy_drafts: drafts must be I32");
  expect_invalid([&] { call(logits, drafts, 50, nullptr); },
                 "speculative_accept_greedy_drafts: configs must be non-null");
  // The initial -1 is still there: the refused calls did not write the counts.
  EXPECT_EQ(batch.counts[0], -1);
}

// Gives the sparse tests their own suite name with the same reset and arena.
class SparseAcceptTest : public SpeculativeAcceptTest {};

TEST_F(SparseAcceptTest, EntryChecksInOrder) {
  AcceptBatch batch(2, 1, 8);
  // K and B are set on a small dummy view because only the checks look at them. The other operands
  // are empty, so a call that passes the domain, K and B checks stops at the type of
  // `target_tokens`.
  const auto call = [&](int domain, int k, int b) {
    std::vector<std::int32_t> dummy(64, 0);
    const Tensor drafts = with_extent(with_extent(tensor_of(dummy, DType::I32, {1, 1}), 0, k), 1, b);
    speculative_accept_sparse_drafts(Tensor(), Tensor(), drafts, Tensor(), Tensor(), Tensor(), Tensor(),
                                     Tensor(), Tensor(), Tensor(), Tensor(), domain, batch.configs.data(),
                                     false, arena_, nullptr);
  };
  {
    // Only the Qwen3.5 domain has kernels; other domains need structural admission.
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
    expect_invalid([&] { call(512, 2, 1); }, "speculative_accept_sparse_drafts: token_domain must be 248077");
    drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
  }
  expect_invalid([&] { call(0, 2, 1); }, "speculative_accept_sparse_drafts: token_domain must be 248077");
  // Sampled proposals over a domain without a multi-block column layout.
  expect_invalid([&] { call(200, 2, 1); }, "speculative_accept_sparse_drafts: token_domain must be 248077");
  expect_invalid([&] { call(248077, 16, 1); }, "speculative_accept_sparse_drafts: K must be 1..15");
  expect_invalid([&] { call(248077, 2, 9); }, "speculative_accept_sparse_drafts: B must be 1..8");
  expect_invalid([&] { call(248077, 2, 1); }, "speculative_accept_sparse_drafts: target_tokens must be I32");
  // A small admitted domain takes the logits' rows, which must cover it.
  AcceptBatch small(2, 1, 500);
  // The batch has 500 rows and the domain is 512, so the logits cannot cover it.
  expect_invalid([&] { small.run_sparse(false, arena_, 512); },
                 "speculative_accept_sparse_drafts: invalid shape for logits");
}

TEST_F(SparseAcceptTest, WorkspaceOfSmallDomainsFollowsTheAdmission) {
  // K from 1 to 4 means 2 to 5 columns, sized for two lanes.
  EXPECT_EQ(sparse_speculative_accept_workspace(512, false, 1, 4, 1, 2), sampling_workspace(512, 2, 5) * 2);
  // A domain of 100 has no multi-block layout, which matters only for sampling: the greedy flag
  // needs no scratch and is accepted, while the same profile without it is refused.
  EXPECT_EQ(sparse_speculative_accept_workspace(100, true, 1, 4, 1, 2), 0u);
  expect_invalid([] { sparse_speculative_accept_workspace(100, false, 1, 4, 1, 2); },
                 "sparse speculative accept workspace: unsupported profile");
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact);
  // Exact admission refuses the domain 512 even with the greedy flag, which would otherwise need
  // no workspace.
  expect_invalid([] { sparse_speculative_accept_workspace(512, true, 1, 4, 1, 2); },
                 "sparse speculative accept workspace: unsupported profile");
  drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural);
}

TEST_F(SparseAcceptTest, GreedyFlagKeepsTheMatchingPrefix) {
  AcceptBatch batch(3, 2, 248320);
  batch.drafts = {4, 5, 6, 4, 5, 6};
  // Lane 0 differs at its third token, so 9 is emitted as the correction and the length becomes
  // 100 + 3. Lane 1 matches throughout and adds the bonus 7, reaching 104.
  batch.target = {4, 5, 9, 1, 4, 5, 6, 7};
  batch.extents = {3, 3};
  std::vector<std::int32_t> token_counts(248077, 0);
  batch.configs[0].token_counts = reinterpret_cast<std::uint64_t>(token_counts.data());
  batch.run_sparse(true, arena_);
  EXPECT_EQ(batch.licensed_of(0), (std::vector<std::int32_t>{4, 5, 9, 0}));
  EXPECT_EQ(batch.licensed_of(1), (std::vector<std::int32_t>{4, 5, 6, 7}));
  EXPECT_EQ(batch.lengths, (std::vector<std::int32_t>{103, 104}));
  EXPECT_EQ(token_counts[4], 0);  // the sparse acceptance leaves counts alone
}

// Without the greedy flag: lane 0 is greedy without penalties (target
// tokens decide), lane 1 greedy with a presence penalty (its column argmax,
// with proposal 0 counted at column 1, decides).
TEST_F(SparseAcceptTest, GreedyLanesWithoutTheFlag) {
  AcceptBatch batch(2, 2, 248320);
  batch.drafts = {4, 5, 7, 7};
  // Lane 1's targets are all 1, an id that must not appear in its result. Its column 1 lowers 7 to
  // 2.5 through the penalty, below the 2.75 of id 8.
  batch.target = {4, 5, 6, 1, 1, 1};
  for (int c = 0; c < 3; ++c) {
    batch.set_logit(1, c, 7, 3.0f);
    batch.set_logit(1, c, 8, 2.75f);
  }
  batch.configs[1].presence_penalty = 0.5f;
  batch.run_sparse(false, arena_);
  EXPECT_EQ(batch.licensed_of(0), (std::vector<std::int32_t>{4, 5, 6}));
  EXPECT_EQ(batch.licensed_of(1), (std::vector<std::int32_t>{7, 8, 0}));
  EXPECT_EQ(batch.accepted, (std::vector<std::int32_t>{2, 1}));
}

// Target support {10: 0.6, 20: 0.4} in every column. Proposal 0 (id 10, q
// 0.5 <= p) is always kept; proposal 1 (id 20, q 0.9) is kept with
// probability 0.4 / 0.9, and a rejection draws from the residual
// max(p - q, 0), which leaves only id 10.
TEST_F(SparseAcceptTest, KeepsWithProbabilityPOverQAndDrawsTheResidual) {
  // The Qwen3.5 domain, and a small test domain under structural admission.
  for (const auto& [domain, rows] : {std::pair{248077, 248320}, std::pair{512, 520}}) {
    SCOPED_TRACE(domain);
    int kept_second = 0;
    const int rounds = 120;
    AcceptBatch batch(2, 1, rows);
    for (int c = 0; c < 3; ++c) {
      batch.set_logit(0, c, 10, std::log(0.6f));
      batch.set_logit(0, c, 20, std::log(0.4f));
    }
    batch.drafts = {10, 20};
    // Proposal 0 uses slot 0 and proposal 1 starts at slot 16. The unused slots keep id -1 and q
    // 0.
    batch.candidate_ids[0] = 10;
    batch.proposal_q[0] = 0.5f;
    batch.candidate_ids[16] = 20;
    batch.proposal_q[16] = 0.9f;
    // The second proposal also lists id 10 with q 0.1, so the residual is 0.6 - 0.1 = 0.5 for id
    // 10 and nothing for id 20, where 0.4 - 0.9 is negative.
    batch.candidate_ids[17] = 10;
    batch.proposal_q[17] = 0.1f;
    batch.configs[0].temperature = 1.0f;
    batch.configs[0].seed = 21;
    for (int round = 0; round < rounds; ++round) {
      // The batch is reused, and a run advances the length, so it is set again to give each round
      // its own draw.
      batch.lengths[0] = 1000 + round;
      batch.run_sparse(false, arena_, domain);
      ASSERT_GE(batch.accepted[0], 1);
      EXPECT_EQ(batch.licensed[0], 10);
      if (batch.accepted[0] == 2) {
        ++kept_second;
      } else {
        EXPECT_EQ(batch.licensed[1], 10);
      }
      EXPECT_EQ(arena_.offset(), 0u);
    }
    // Over 120 rounds the standard deviation is about 0.045, so the tolerance is nearly three of
    // them.
    EXPECT_NEAR(static_cast<double>(kept_second) / rounds, 0.4 / 0.9, 0.13);
  }
}

}  // namespace
}  // namespace ops
