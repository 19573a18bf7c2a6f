// ops::sample and ops::increment_token_counts on the host backend: the entry's
// check order, the launch plans, greedy and filtered sampling on crafted
// logits, penalties with their counts, and the seeded draw's determinism and
// distribution.
#include "ops/sampling/sample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "device/host_control.h"
#include "ops/common/score_id_order.h"
#include "ops/sampling/sample_plan.h"

namespace ops {
namespace {

using detail::SampleRoute;
using drelix::DType;
using drelix::Tensor;

// The cases sit on the edges of the multi-block route: domain 256 against 257, 320000 against
// 320001, and 16 lanes against 17. The expected group counts fit one partial group per 512 ids and
// one finalize group per 25 partial groups, both rounded up: 248077 ids give 485 groups, and 485 /
// 25 gives 20.
TEST(SamplePlan, RoutesGroupsAndGrids) {
  struct Case {
    int domain, lanes;
    SampleRoute route;
    std::uint32_t g, f;
  };
  const std::vector<Case> cases = {
      {256, 1, SampleRoute::Row, 0, 0},
      {257, 1, SampleRoute::MultiBlock, 1, 1},
      {1000, 17, SampleRoute::Row, 0, 0},
      {248077, 16, SampleRoute::MultiBlock, 485, 20},
      {320000, 1, SampleRoute::MultiBlock, 625, 25},
      {320001, 1, SampleRoute::Row, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.domain) + "x" + std::to_string(c.lanes));
    const auto plan = detail::plan_sample(c.domain, c.domain, c.lanes);
    EXPECT_EQ(plan.route, c.route);
    // Workspace belongs to the multi-block route alone; the row route has to report none.
    EXPECT_EQ(plan.workspace.defined, c.route == SampleRoute::MultiBlock);
    if (c.route == SampleRoute::Row) {
      EXPECT_STREQ(plan.row.kernel, "sample_row_kernel");
      // The row kernel gets one block per lane, whatever the domain.
      EXPECT_EQ(plan.row.grid, (LaunchDim{static_cast<std::uint32_t>(c.lanes), 1, 1}));
      EXPECT_EQ(plan.row.block, (LaunchDim{256, 1, 1}));
    } else {
      EXPECT_STREQ(plan.partial.kernel, "sampling_partial_topk_kernel");
      EXPECT_STREQ(plan.finalize.kernel, "sampling_group_finalize_sample_kernel");
      EXPECT_EQ(plan.partial.grid, (LaunchDim{c.g, static_cast<std::uint32_t>(c.lanes), 1}));
      EXPECT_EQ(plan.finalize.grid, (LaunchDim{c.f, static_cast<std::uint32_t>(c.lanes), 1}));
    }
  }
}

TEST(SamplingWorkspace, SizesAndRefusals) {
  // An empty domain, a lane interval starting at 0 and an interval whose low end exceeds its high
  // end.
  for (const auto& [v, lo, hi] : {std::tuple{0, 1, 1}, {1000, 0, 1}, {1000, 3, 2}}) {
    try {
      sampling_workspace(v, lo, hi);
      ADD_FAILURE() << "accepted " << v << " " << lo << " " << hi;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "sampling workspace: invalid profile or lane interval");
    }
  }
  // These three take the row path for every lane count in the interval, through a small domain,
  // too many lanes or too large a domain, so the size is 0.
  EXPECT_EQ(sampling_workspace(256, 1, 8), 0u);
  EXPECT_EQ(sampling_workspace(1000, 17, 40), 0u);
  EXPECT_EQ(sampling_workspace(320001, 1, 4), 0u);
  // V = 248077, B = 16: G + F = 505 groups of 20 keys per lane.
  const std::uint64_t keys = 20ull * 505 * 16 * 8;
  // Then two [20, 16] regions of 1280 bytes and three small ones, each
  // 256-byte aligned.
  const std::uint64_t expect = ((keys + 255) / 256) * 256 + 2 * 1280 + 3 * 256;
  // The keys take 1292800 bytes, already a multiple of 256, so the total is 1292800 + 2560 + 768 =
  // 1296128.
  EXPECT_EQ(sampling_workspace(248077, 1, 16), expect);
  EXPECT_EQ(sampling_workspace(248077, 2, 40), expect);  // capped at 16 lanes
  EXPECT_LT(sampling_workspace(248077, 1, 15), expect);
}

// One batch of lanes: logits [rows, B], configs, positions and outputs in
// host-backend device memory.
class SampleTest : public ::testing::Test {
 protected:
  // Host controls are process-wide state, so each test starts from a reset. The drain in TearDown
  // runs before the fixture's vectors are destroyed, so queued work can't outlive the memory it
  // points to.
  void SetUp() override { drelix::host::reset_controls(); }
  void TearDown() override { drelix::host::drain_all(); }

  // Puts every lane back to a flat -5 background, default config, position 0 and output -1.
  // Reassigning the vectors can move their storage, so tensors and config pointers taken before a
  // resize must not be used after it.
  void resize(int rows, int lanes) {
    rows_ = rows;
    lanes_ = lanes;
    logits_.assign(static_cast<std::size_t>(rows) * lanes, drelix::float_to_bf16(-5.0f));
    configs_.assign(lanes, ops::default_sampling_row());
    positions_.assign(lanes, 0);
    out_.assign(lanes, -1);
  }
  void set(int lane, int id, float value) {
    // A lane's logits are contiguous and the stride is rows_, not the token domain. With 205 rows
    // and domain 200, lane 1 id 8 sits at index 213.
    logits_[static_cast<std::size_t>(lane) * rows_ + id] = drelix::float_to_bf16(value);
  }
  Tensor logits() {
    return Tensor(reinterpret_cast<std::uint64_t>(logits_.data()), DType::BF16, {rows_, lanes_});
  }
  Tensor out() { return Tensor(reinterpret_cast<std::uint64_t>(out_.data()), DType::I32, {lanes_}); }
  Tensor positions() {
    return Tensor(reinterpret_cast<std::uint64_t>(positions_.data()), DType::I32, {lanes_});
  }
  void run(int domain, int draw_index = 0) {
    sample(logits(), out(), domain, configs_.data(), positions(), draw_index, arena_, nullptr);
    // The output may be read only after the drain, since the call can return with its work still
    // queued.
    drelix::host::drain_all();
  }
  // Tokens drawn at positions 0..draws-1 of lane 0.
  std::map<int, int> histogram(int domain, int draws) {
    std::map<int, int> seen;
    // Seed and draw index stay fixed, so the position alone varies the draw. Starting from 0 on
    // each call is what makes a second histogram comparable with the first.
    for (int p = 0; p < draws; ++p) {
      positions_[0] = p;
      run(domain);
      ++seen[out_[0]];
    }
    return seen;
  }

  int rows_ = 0;
  int lanes_ = 0;
  std::vector<std::uint16_t> logits_;
  std::vector<SamplingConfig> configs_;
  std::vector<std::int32_t> positions_;
  std::vector<std::int32_t> out_;
  // 1 MiB covers the multi-block cases run here, which use few lanes and domains up to 5000. The
  // 16-lane profile sized above for 248077 ids would not fit.
  drelix::DeviceArena arena_{1 << 20};
};

// Each entry fails the check it names and, apart from the last, also a later one, often through
// domain 0 or null configs. The messages therefore pin the order of the checks as well as their
// text.
TEST_F(SampleTest, EntryChecksInOrder) {
  resize(300, 2);
  std::vector<std::int32_t> three(3, 0);
  const Tensor good_logits = logits();
  const Tensor good_out = out();
  const Tensor good_pos = positions();
  const Tensor f32_logits(good_logits.data, DType::FP32, {300, 2});
  const Tensor rank3(good_logits.data, DType::BF16, {100, 3, 2});
  const Tensor out3(reinterpret_cast<std::uint64_t>(three.data()), DType::I32, {3});
  const Tensor out_matrix(good_out.data, DType::I32, {1, 2});
  // Keeps 200 of the 300 rows, so the columns stay 300 apart and the tensor is no longer
  // contiguous. Its case uses domain 200 to get past the domain check.
  Tensor strided = good_logits.slice(0, 0, 200);
  Tensor null_out = good_out;
  null_out.data = 0;
  struct Case {
    Tensor logits, out, pos;
    int domain;
    const SamplingConfig* configs;
    const char* message;
  };
  const SamplingConfig* cfg = configs_.data();
  const std::vector<Case> cases = {
      {f32_logits, good_pos, good_pos, 0, nullptr, "sample: logits must be BF16"},
      {good_logits, Tensor(good_out.data, DType::FP32, {2}), good_pos, 0, nullptr, "sample: out must be I32"},
      {rank3, out_matrix, good_pos, 0, nullptr, "sample: logits must be rank-2 [physical_rows,B]"},
      {good_logits, Tensor(good_out.data, DType::I32, {2, 1, 1, 2}), good_pos, 0, nullptr,
       "sample: out must be rank-1 [B]"},
      {good_logits, good_out, good_pos, 0, nullptr, "sample: token_domain must be in [1, logits.ne[0]]"},
      {good_logits, good_out, good_pos, 301, cfg, "sample: token_domain must be in [1, logits.ne[0]]"},
      {good_logits, out3, good_pos, 300, nullptr, "sample: out shape must be [B]"},
      {good_logits, good_out, out3, 300, nullptr, "sample: logical_positions must be I32 [logits.ne[1]]"},
      {strided, good_out, good_pos, 200, nullptr, "sample: logits/out/logical_positions must be contiguous"},
      {good_logits, null_out, good_pos, 300, nullptr, "sample: tensor data must be non-null"},
      {good_logits, good_out, good_pos, 300, nullptr, "sample: configs must be non-null"},
  };
  for (const Case& c : cases) {
    try {
      sample(c.logits, c.out, c.domain, c.configs, c.pos, 0, arena_, nullptr);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // A refused call must throw before it takes any workspace.
    EXPECT_EQ(arena_.offset(), 0u);
  }
  EXPECT_EQ(out_[0], -1);  // nothing ran
}

// Both paths: the row kernels (domain 200, or 17 lanes) and the multi-block
// kernels (domain 3000 with one lane).
TEST_F(SampleTest, GreedyIsArgmaxWithLowestIdOnTies) {
  // Five extra rows follow the domain, so the row count and the token domain differ and a mix-up
  // of the two shows.
  for (const auto& [domain, lanes] : {std::pair{200, 1}, {200, 17}, {3000, 1}, {3000, 17}}) {
    SCOPED_TRACE(std::to_string(domain) + "x" + std::to_string(lanes));
    resize(domain + 5, lanes);
    for (int b = 0; b < lanes; ++b) {
      configs_[b].temperature = 0.0f;
      set(b, 7 + b, 2.0f);
      set(b, domain - 1 - b, 2.0f);  // tie with a higher id
      set(b, domain + 2, 9.0f);      // beyond the domain: never read
    }
    run(domain);
    // The winning id differs per lane, so a lane that read another's logits would fail. In lane 16
    // of domain 200 the value 2 stands at ids 23 and 183 and the 9 at row 202; the answer is 23.
    for (int b = 0; b < lanes; ++b) EXPECT_EQ(out_[b], 7 + b);
  }
}

TEST_F(SampleTest, FiltersKeepOnlyTheirCandidates) {
  struct Case {
    const char* name;
    // A top_k of 0 sets no limit of its own, which lets the top-p and min-p cases act alone.
    int top_k;
    float top_p, min_p;
    std::vector<int> allowed;
  };
  // Probabilities at temperature 1: ids 10, 20, 30, 40 hold about
  // 0.5, 0.3, 0.15, 0.05 of the mass; the rest is negligible.
  const std::vector<Case> cases = {
      {"top-k 1", 1, 1.0f, 0.0f, {10}},       {"top-k 2", 2, 1.0f, 0.0f, {10, 20}},
      {"top-p 0", 0, 0.0f, 0.0f, {10}},       {"top-p 0.7", 0, 0.7f, 0.0f, {10, 20}},
      {"min-p 0.5", 0, 1.0f, 0.5f, {10, 20}}, {"min-p 2", 0, 1.0f, 2.0f, {10}},
  };
  for (const int domain : {250, 3000}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(domain));
      resize(domain, 1);
      // e^-30 is about 1e-13, so even 3000 such ids together have practically no chance of being
      // drawn.
      for (int id = 0; id < domain; ++id) set(0, id, -30.0f);
      set(0, 10, std::log(0.5f));
      set(0, 20, std::log(0.3f));
      set(0, 30, std::log(0.15f));
      set(0, 40, std::log(0.05f));
      configs_[0].temperature = 1.0f;
      configs_[0].top_k = c.top_k;
      configs_[0].top_p = c.top_p;
      configs_[0].min_p = c.min_p;
      configs_[0].seed = 99;
      const auto seen = histogram(domain, 400);
      for (const auto& [id, n] : seen) {
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), id), c.allowed.end()) << id;
      }
      // Every allowed id must also turn up. The rarest one has a share of 0.3 / 0.8 = 0.375, so
      // missing it in 400 draws is out of the question unless a filter cut too much.
      EXPECT_EQ(seen.size(), c.allowed.size());
    }
  }
}

// Deterministic for a fixed seed; the counts over 4000 positions must fit the
// four-candidate distribution (chi-square, 3 degrees of freedom, 0.1% level).
TEST_F(SampleTest, SeededDrawsFollowTheDistribution) {
  const double p[4] = {0.4, 0.3, 0.2, 0.1};
  for (const int domain : {200, 5000}) {
    SCOPED_TRACE(domain);
    resize(domain, 1);
    for (int id = 0; id < domain; ++id) set(0, id, -40.0f);
    // The four candidates are ids 3, 53, 103 and 153, all below the smaller domain, so both paths
    // face the same distribution.
    for (int i = 0; i < 4; ++i) set(0, 3 + 50 * i, static_cast<float>(std::log(p[i])));
    configs_[0].temperature = 1.0f;
    configs_[0].seed = 0x5EEDull;
    const int draws = 4000;
    const auto seen = histogram(domain, draws);
    double chi2 = 0.0;
    for (int i = 0; i < 4; ++i) {
      const double expected = p[i] * draws;
      const auto it = seen.find(3 + 50 * i);
      // A candidate that was never drawn counts as 0 and adds its full expected count to the sum.
      // Draws of other ids are not looked up, but they show as shortfalls among these four.
      const double got = it == seen.end() ? 0.0 : it->second;
      chi2 += (got - expected) * (got - expected) / expected;
    }
    // With the seed fixed the statistic is the same on each run, so this passes or fails
    // consistently.
    EXPECT_LT(chi2, 16.27);
    EXPECT_EQ(histogram(domain, draws), seen);  // the same seed replays the same tokens
  }
}

TEST_F(SampleTest, BothPathsAndDrawIndicesAreKeyedTheSame) {
  // Domain 600: one lane takes the multi-block path, 17 lanes the row path.
  resize(600, 17);
  for (int b = 0; b < 17; ++b) {
    // The values repeat every 101 ids, which gives many exact ties; both paths must order tied ids
    // alike to end up with the same candidates and the same draw.
    for (int id = 0; id < 600; ++id) set(b, id, static_cast<float>((id * 37) % 101) / 25.0f);
    configs_[b].temperature = 1.3f;
    configs_[b].seed = 1234;
    // Lanes share logits and seed and differ in position alone. Since each lane is later redrawn
    // as lane 0 of a batch of one, a key that included the lane index would not match.
    positions_[b] = 40 + b;
  }
  run(600, 2);
  // A copy, because the later run with draw index 3 overwrites out_.
  const std::vector<std::int32_t> row = out_;
  for (int b = 0; b < 17; ++b) {
    std::vector<std::uint16_t> lane(logits_.begin() + b * 600, logits_.begin() + (b + 1) * 600);
    std::vector<std::int32_t> one_out(1, -1), one_pos(1, positions_[b]);
    sample(Tensor(reinterpret_cast<std::uint64_t>(lane.data()), DType::BF16, {600, 1}),
           Tensor(reinterpret_cast<std::uint64_t>(one_out.data()), DType::I32, {1}), 600, &configs_[b],
           Tensor(reinterpret_cast<std::uint64_t>(one_pos.data()), DType::I32, {1}), 2, arena_, nullptr);
    // The vectors of this iteration must stay alive until the queued work has finished, so the
    // drain belongs inside the loop.
    drelix::host::drain_all();
    EXPECT_EQ(one_out[0], row[b]) << b;
  }
  // The 17 single-lane calls took workspace from this arena, and each has to hand it back.
  EXPECT_EQ(arena_.offset(), 0u);
  // Another draw index changes some draws.
  run(600, 3);
  EXPECT_NE(out_, row);
}

TEST_F(SampleTest, PenaltiesReadAndUpdateCounts) {
  for (const int domain : {100, 1000}) {
    SCOPED_TRACE(domain);
    resize(domain, 2);
    // One count per token id. The configs hold only the raw addresses, so the arrays must outlive
    // the run that uses them.
    std::vector<std::int32_t> counts0(domain, 0), counts1(domain, 0);
    for (int b = 0; b < 2; ++b) {
      set(b, 4, 3.0f);
      set(b, 5, 2.5f);
      set(b, 6, 1.0f);
      configs_[b].temperature = 0.0f;
    }
    counts0[4] = 1;
    counts1[4] = 3;
    counts1[5] = 1;
    configs_[0].token_counts = reinterpret_cast<std::uint64_t>(counts0.data());
    configs_[0].presence_penalty = 1.0f;  // 3 - 1 = 2 < 2.5
    configs_[1].token_counts = reinterpret_cast<std::uint64_t>(counts1.data());
    configs_[1].frequency_penalty = 0.5f;  // 3 - 1.5 = 1.5, 2.5 - 0.5 = 2
    configs_[1].presence_penalty = 0.25f;  // 1.25 and 1.75: id 5 still leads
    run(domain);
    EXPECT_EQ(out_[0], 5);
    EXPECT_EQ(out_[1], 5);
    // The count goes up after the choice: lane 0 moves id 5 from 0 to 1 and lane 1 from 1 to 2,
    // while the penalised id 4 keeps its count because it was not chosen.
    EXPECT_EQ(counts0[5], 1);
    EXPECT_EQ(counts1[5], 2);
    EXPECT_EQ(counts0[4], 1);
    // Without penalties the counts are not read: a null array is fine, and a
    // set one is only incremented.
    configs_[0] = ops::default_sampling_row();
    configs_[1] = ops::default_sampling_row();
    configs_[1].token_counts = reinterpret_cast<std::uint64_t>(counts1.data());
    run(domain);
    // With the penalties gone, id 4 leads again with 3 against 2.5 in both lanes, and the one set
    // array goes from 3 to 4 at that id.
    EXPECT_EQ(out_[0], 4);
    EXPECT_EQ(out_[1], 4);
    EXPECT_EQ(counts1[4], 4);
  }
}

// A lane whose logits are all NaN has no candidate on the row path: the
// kernel writes the no-candidate id and leaves the counts alone, and the host
// backend does the same instead of stopping the process.
TEST_F(SampleTest, LaneWithoutCandidateLeavesTheCountsAlone) {
  // Temperature 0 takes the greedy branch and 1 the random draw; both must cope with having
  // nothing to choose from.
  for (const float temperature : {0.0f, 1.0f}) {
    SCOPED_TRACE(temperature);
    resize(100, 1);
    std::fill(logits_.begin(), logits_.end(), drelix::float_to_bf16(NAN));
    std::vector<std::int32_t> counts(100, 0);
    configs_[0].temperature = temperature;
    configs_[0].token_counts = reinterpret_cast<std::uint64_t>(counts.data());
    run(100);
    EXPECT_EQ(out_[0], kNoCandidateId);
    // Comparing the whole array also catches an increment at some other index.
    EXPECT_EQ(counts, std::vector<std::int32_t>(100, 0));
  }
}

TEST_F(SampleTest, WorkspaceExhaustionLeavesTheArenaAsItWas) {
  resize(3000, 2);
  drelix::DeviceArena small(512);
  // Leaves 256 of 512 bytes free. Even one partial and one finalize group of 20 eight-byte keys
  // for two lanes would take 640, so the multi-block call cannot fit.
  const drelix::DeviceSpan before = small.allocate(256);
  EXPECT_THROW(sample(logits(), out(), 3000, configs_.data(), positions(), 0, small, nullptr),
               std::bad_alloc);
  // The earlier allocation must survive, so the failed call has to return to this offset and not
  // to 0.
  EXPECT_EQ(small.offset(), before.bytes);
  // The row path needs no workspace at all.
  sample(logits(), out(), 200, configs_.data(), positions(), 0, small, nullptr);
  drelix::host::drain_all();
  EXPECT_EQ(small.offset(), before.bytes);
}

TEST(IncrementTokenCounts, CountsRepeatsAndChecksOperands) {
  std::vector<std::int32_t> ids = {3, 1, 3, 0};
  std::vector<std::int32_t> counts(5, 0);
  const Tensor id_t(reinterpret_cast<std::uint64_t>(ids.data()), DType::I32, {4});
  const Tensor counts_t(reinterpret_cast<std::uint64_t>(counts.data()), DType::I32, {5});
  increment_token_counts(id_t, counts_t, nullptr);
  // The increments are complete only after the drain. Id 3 occurs twice and must count twice, and
  // id 4 stays at 0.
  drelix::host::drain_all();
  EXPECT_EQ(counts, (std::vector<std::int32_t>{1, 1, 0, 2, 0}));
  // Same four ids and the same type, refused for its rank alone.
  const Tensor matrix(id_t.data, DType::I32, {2, 2});
  // The inner catch checks the text and rethrows, so the outer macro still sees the exception and
  // fails if none was thrown.
  EXPECT_THROW(
      {
        try {
          increment_token_counts(matrix, counts_t, nullptr);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(),
                       "increment_token_counts: token_ids must be a contiguous non-empty I32 vector");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_THROW(
      {
        try {
          increment_token_counts(id_t, Tensor(counts_t.data, DType::FP32, {5}), nullptr);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(),
                       "increment_token_counts: token_counts must be a contiguous non-empty I32 vector");
          throw;
        }
      },
      std::invalid_argument);
}

}  // namespace
}  // namespace ops
