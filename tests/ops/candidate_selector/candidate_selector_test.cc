// candidate_selector_path on the host backend: routes and workspace sizing,
// the entry checks in their order, and the walk against a float64 oracle over
// exactly representable codebooks (greedy) and the position-keyed draw
// (sampled), for BF16 and NVFP4 codebooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/numeric_codecs.h"
#include "device/host_control.h"
#include "ops/candidate_selector/candidate_selector_path.h"
#include "ops/candidate_selector/candidate_selector_plan.h"
#include "ops/common/sampling_math.h"
#include "ops/linear/weight_fixture.h"
#include "ops/sampling_config.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;

// Tensors carry plain integer addresses, and on the host backend these point straight into the
// vectors below.
std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// Candidate ids and anchors are drawn modulo this value, so each one names an existing row in both
// codebooks.
constexpr int kRows = 256;  // codebook rows (token ids below this)

// All operands of one call, in host memory.
struct Problem {
  // k is the number of positions per lane and b the number of lanes. Position k of lane b sits at
  // index b * K + k in every per-position array, with 16 candidates or 256 hidden values stored
  // together for it.
  int k = 0, b = 0;
  std::vector<std::int32_t> ids;
  std::vector<float> unary;
  std::vector<std::uint16_t> hidden;
  std::vector<std::int32_t> anchors, base;
  std::vector<ops::SamplingConfig> configs;
  std::vector<std::int32_t> drafts;
  std::vector<float> q;
  // Each owns its encoded codebook, which makes a Problem movable but not copyable.
  std::unique_ptr<linear_test::HostWeight> pred, succ;

  // The views own nothing: they hold the vectors' current addresses, so a vector must not be
  // reallocated or destroyed while a call uses its view. The drafts and q views are outputs,
  // written through even though these methods are const.
  Tensor t_ids() const { return Tensor(addr(ids.data()), DType::I32, {16, k, b}); }
  Tensor t_unary() const { return Tensor(addr(unary.data()), DType::FP32, {16, k, b}); }
  Tensor t_hidden() const { return Tensor(addr(hidden.data()), DType::BF16, {256, k, b}); }
  Tensor t_anchors() const { return Tensor(addr(anchors.data()), DType::I32, {b}); }
  Tensor t_base() const { return Tensor(addr(base.data()), DType::I32, {b}); }
  Tensor t_drafts() const { return Tensor(addr(drafts.data()), DType::I32, {k, b}); }
  Tensor t_q() const { return Tensor(addr(q.data()), DType::FP32, {16, k, b}); }

  // Codebook value (row, d) as the format defines it.
  static double value(const linear_test::HostWeight& w, int row, int d) {
    // For NVFP4, 16 neighbouring entries share one scale: row 1, d 20 is entry 276 and uses scale
    // 17. A code of 1.5 with scale 2 and divisor 2 decodes to 1.5.
    const std::size_t i = static_cast<std::size_t>(row) * 256 + d;
    if (w.weight.qtype == QType::BF16) return linear_test::code_value(w, i);
    return linear_test::code_value(w, i) * w.scales[i / 16] / w.weight.weight_divisor;
  }
};

std::unique_ptr<linear_test::HostWeight> codebook(QType q, std::mt19937& rng) {
  std::vector<int> codes(kRows * 256);
  std::vector<std::uint16_t> scales;
  if (q == QType::BF16) {
    // Small integers from -2 to 2 are exact in BF16. A sum of 256 products of three such values
    // stays within 2048, so float32 scores carry no rounding and the greedy test can compare
    // exactly.
    for (int& c : codes) c = drelix::float_to_bf16(static_cast<float>(static_cast<int>(rng() % 5) - 2));
  } else {
    // E2M1 codes of +-{0, 0.5, 1, 1.5, 2}; block scales 1 or 2; divisor 2.
    for (int& c : codes) c = static_cast<int>(rng() % 5) | (rng() % 2 ? 8 : 0);
    // One scale per block of 16 entries, hence 16 per row of 256.
    for (int i = 0; i < kRows * 16; ++i) scales.push_back(drelix::float_to_e4m3(rng() % 2 ? 1.0f : 2.0f));
  }
  return linear_test::encode_weight(q, kRows, 256, codes, scales, 2.0f, 1.0f);
}

Problem make_problem(int k, int b, QType q, float temperature, std::mt19937& rng) {
  Problem p;
  p.k = k;
  p.b = b;
  // Everything comes from the one generator, so adding, removing or reordering draws changes all
  // later data of a test.
  for (int i = 0; i < 16 * k * b; ++i) {
    p.ids.push_back(static_cast<int>(rng() % kRows));
    p.unary.push_back(static_cast<float>(static_cast<int>(rng() % 9) - 4));
  }
  for (int i = 0; i < 256 * k * b; ++i)
    p.hidden.push_back(drelix::float_to_bf16(static_cast<float>(static_cast<int>(rng() % 5) - 2)));
  for (int i = 0; i < b; ++i) {
    p.anchors.push_back(static_cast<int>(rng() % kRows));
    p.base.push_back(static_cast<int>(rng() % 1000));
    ops::SamplingConfig c;
    c.temperature = temperature;
    c.seed = rng();
    p.configs.push_back(c);
  }
  // Neither an id nor a probability can be negative, so a slot the call leaves unwritten fails the
  // oracle.
  p.drafts.assign(k * b, -1);
  p.q.assign(16 * k * b, -1.0f);
  p.pred = codebook(q, rng);
  p.succ = codebook(q, rng);
  return p;
}

class CandidateSelector : public drelix::testing::StreamTest {
 protected:
  // Waits for the stream before returning, since the callers read drafts and q straight
  // afterwards. The arena must be back at offset 0, meaning that the call gave back its workspace.
  void run(Problem& p, drelix::DeviceArena& arena) {
    ops::candidate_selector_path(p.t_ids(), p.t_unary(), p.t_hidden(), p.t_anchors(), p.pred->weight,
                                 p.succ->weight, p.t_base(), addr(p.configs.data()), p.t_drafts(), p.t_q(),
                                 arena, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(arena.offset(), 0u);
  }
  // Runs a call with one or more operands damaged and returns the error text. Tensor edits touch
  // only the local array t, whose indices are 0 ids, 1 unary, 2 hidden, 3 anchors, 4 base, 5
  // drafts and 6 q. Codebook edits reach the Problem itself and last until the caller restores
  // them. A zero configs address selects the problem's own configs.
  std::string message(Problem& p, const std::function<void(Problem&, Tensor*)>& spoil,
                      std::uint64_t configs = 0) {
    Tensor t[7] = {p.t_ids(), p.t_unary(), p.t_hidden(), p.t_anchors(), p.t_base(), p.t_drafts(), p.t_q()};
    spoil(p, t);
    try {
      ops::candidate_selector_path(t[0], t[1], t[2], t[3], p.pred->weight, p.succ->weight, t[4],
                                   configs ? configs : addr(p.configs.data()), t[5], t[6], arena_, stream_);
    } catch (const std::exception& e) {
      EXPECT_EQ(arena_.offset(), 0u);
      return e.what();
    }
    // Matches no expected message, so a call that wrongly succeeds fails the comparison.
    return "no throw";
  }
  drelix::DeviceArena arena_{1 << 20};
};

// The walk in float64: scores, then the greedy choice or the draw.
void expect_oracle(const Problem& p) {
  for (int b = 0; b < p.b; ++b) {
    // Each lane starts from its anchor, and every chosen token becomes the predecessor of the next
    // position. Positions of a lane therefore depend on each other, while lanes are independent.
    int pred = p.anchors[b];
    for (int k = 0; k < p.k; ++k) {
      SCOPED_TRACE("lane " + std::to_string(b) + " position " + std::to_string(k));
      const int pos = b * p.k + k;
      double s[16];
      for (int t = 0; t < 16; ++t) {
        const int c = p.ids[pos * 16 + t];
        double dot = 0.0;
        // The score is a three-way product summed over 256 dimensions: predecessor row, hidden
        // vector and candidate row. The candidate's unary score is added once afterwards.
        for (int d = 0; d < 256; ++d)
          dot += Problem::value(*p.pred, pred, d) * drelix::bf16_to_float(p.hidden[pos * 256 + d]) *
                 Problem::value(*p.succ, c, d);
        s[t] = dot + p.unary[pos * 16 + t];
      }
      const double m = *std::max_element(s, s + 16);
      int chosen = 0;
      const float temperature = p.configs[b].temperature;
      if (temperature > 0.0f) {
        double e[16], sum = 0.0;
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow; the shift
        // cancels when dividing by the sum.
        for (int t = 0; t < 16; ++t) sum += e[t] = std::exp((s[t] - m) / temperature);
        // The uniform number depends on the lane's seed and the absolute position, base plus k,
        // and not on the lane index or on earlier draws.
        const float u = ops::sampling_uniform(p.configs[b].seed, p.base[b] + k, 5);
        double prefix = 0.0;
        // The last candidate is the fallback when rounding leaves the final prefix at or below u.
        chosen = 15;
        bool found = false;
        for (int t = 0; t < 16; ++t) {
          EXPECT_NEAR(p.q[pos * 16 + t], e[t] / sum, 1e-5);
          prefix += e[t] / sum;
          // Takes the first candidate whose running sum exceeds u: with probabilities 0.5, 0.3,
          // 0.2 and u 0.6, the sums 0.5 and 0.8 select index 1. A flag is used instead of a break
          // so that all 16 probabilities still get checked.
          if (!found && prefix > u) {
            chosen = t;
            found = true;
          }
        }
      } else {
        while (s[chosen] != m) ++chosen;
        // Greedy q is one-hot. Equal scores are likely with such small integers, and the lowest
        // index among them must win.
        for (int t = 0; t < 16; ++t) ASSERT_EQ(p.q[pos * 16 + t], t == chosen ? 1.0f : 0.0f);
      }
      // Stops at the first wrong draft, because every later position of the lane would start from
      // a different predecessor.
      ASSERT_EQ(p.drafts[pos], p.ids[pos * 16 + chosen]);
      pred = p.drafts[pos];
    }
  }
}

// The split lies between K 4 and K 5. Up to 4 positions a single walk launch does everything; from
// 5 on, a lattice launch comes first and a second launch follows it, which is why only the longer
// lanes need workspace.
TEST_F(CandidateSelector, RoutesAndWorkspace) {
  EXPECT_EQ(ops::selector_route(4, 8), 0);
  EXPECT_EQ(ops::selector_route(5, 1), 1);
  EXPECT_THROW(ops::selector_route(16, 1), std::invalid_argument);
  EXPECT_THROW(ops::selector_route(1, 9), std::invalid_argument);
  const ops::SelectorPlan lattice = ops::plan_selector(6, 3, false);
  ASSERT_EQ(lattice.launches, 2);
  EXPECT_STREQ(lattice.launch[0].kernel, "selector_lattice_kernel");
  // One row of the grid per position over all lanes, 6 * 3 = 18, by 16 candidates. The direct walk
  // below has one block per lane instead, giving 3.
  EXPECT_EQ(lattice.launch[0].grid, (ops::LaunchDim{18, 16, 1}));
  EXPECT_EQ(lattice.launch[1].block.x, 32u);
  const ops::SelectorPlan walk = ops::plan_selector(4, 3, true);
  ASSERT_EQ(walk.launches, 1);
  EXPECT_STREQ(walk.launch[0].kernel, "selector_walk_nvfp4_kernel");
  EXPECT_EQ(walk.launch[0].grid, (ops::LaunchDim{3, 1, 1}));
  EXPECT_EQ(walk.launch[0].block.x, 512u);

  EXPECT_EQ(ops::candidate_selector_workspace(1, 4, 1, 8), 0u);
  // The size follows the largest K and B of the ranges at 1024 bytes per position, room for 16 x
  // 16 floats: 15 * 8 * 1024 = 122880. A range that ends at K 4 needs nothing.
  EXPECT_EQ(ops::candidate_selector_workspace(1, 15, 1, 8), 122880u);
  EXPECT_EQ(ops::candidate_selector_workspace(5, 5, 1, 1), 5120u);
  // Besides values outside 1 to 15 and 1 to 8, a range whose low end exceeds its high end is
  // refused.
  for (auto [klo, khi, blo, bhi] : {std::array{0, 4, 1, 1}, std::array{1, 16, 1, 1}, std::array{3, 2, 1, 1},
                                    std::array{1, 1, 0, 1}, std::array{1, 1, 1, 9}, std::array{1, 1, 2, 1}}) {
    EXPECT_THROW(ops::candidate_selector_workspace(klo, khi, blo, bhi), std::invalid_argument);
  }
}

TEST_F(CandidateSelector, GreedyWalkFollowsTheBestCandidates) {
  std::mt19937 rng(21);
  for (QType q : {QType::BF16, QType::NVFP4}) {
    // Two shapes on each side of the route split, up to the largest K and B, so both routes are
    // checked with both codebook formats.
    for (auto [k, b] : {std::pair{1, 1}, std::pair{4, 3}, std::pair{5, 2}, std::pair{15, 8}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(q)) + " K=" + std::to_string(k) +
                   " B=" + std::to_string(b));
      Problem p = make_problem(k, b, q, 0.0f, rng);
      drelix::DeviceArena arena(ops::candidate_selector_workspace(1, 15, 1, 8) + 256);
      run(p, arena);
      expect_oracle(p);
    }
  }
}

TEST_F(CandidateSelector, SampledWalkDrawsByPositionAndSeed) {
  std::mt19937 rng(22);
  // K 3 takes the direct walk and K 9 the lattice, so the draw is checked on both routes.
  for (auto [k, b] : {std::pair{3, 2}, std::pair{9, 4}}) {
    SCOPED_TRACE(k);
    Problem p = make_problem(k, b, QType::BF16, 3.0f, rng);
    drelix::DeviceArena arena(1 << 20);
    run(p, arena);
    expect_oracle(p);
    const std::vector<std::int32_t> first = p.drafts;
    // Clearing the drafts makes the second run write them again; equal results show that the draw
    // keeps no state between calls.
    p.drafts.assign(p.drafts.size(), -1);
    run(p, arena);
    EXPECT_EQ(p.drafts, first);
  }
}

TEST_F(CandidateSelector, EntryChecksInOrder) {
  std::mt19937 rng(23);
  Problem p = make_problem(5, 2, QType::BF16, 0.0f, rng);
  Problem nv = make_problem(5, 2, QType::NVFP4, 0.0f, rng);
  using Spoil = std::function<void(Problem&, Tensor*)>;
  // Cases with two defects fix the order of the checks: a K of 16 is reported before the bad unary
  // type, and that type before the shifted q address. In the last case drafts needs 5 * 2 * 4 = 40
  // bytes but starts 16 bytes below the end of the address range, so its end wraps around.
  const std::pair<Spoil, std::string> cases[] = {
      {[](Problem&, Tensor* t) {
         t[0].ne[1] = 16;
         t[1].dtype = DType::I32;
       },
       "candidate_selector_path: K must be in [1,15]"},
      {[](Problem&, Tensor* t) { t[0].ne[2] = 9; }, "candidate_selector_path: B must be in [1,8]"},
      {[](Problem&, Tensor* t) {
         t[1].dtype = DType::BF16;
         t[6].data += 4;
       },
       "candidate_selector_path: invalid unary_scores"},
      {[](Problem&, Tensor* t) { t[2].ne[0] = 128; }, "candidate_selector_path: invalid projected_hidden"},
      {[](Problem&, Tensor* t) { t[3].data += 4; }, "candidate_selector_path: invalid anchors"},
      {[](Problem& q, Tensor*) { q.pred->weight.payload_bytes -= 2; },
       "candidate_selector_path: invalid predecessor_codebook"},
      {[](Problem& q, Tensor*) { q.succ->weight.k = 128; },
       "candidate_selector_path: invalid successor_codebook"},
      {[](Problem&, Tensor* t) { t[4].ne[0] = 3; }, "candidate_selector_path: invalid base_positions"},
      {[](Problem&, Tensor* t) { t[5].dtype = DType::FP32; }, "candidate_selector_path: invalid drafts"},
      {[](Problem&, Tensor* t) { t[6].ne[0] = 8; }, "candidate_selector_path: invalid proposal_q"},
      {[](Problem&, Tensor* t) { t[6].data = t[1].data; },
       "candidate_selector_path: unary_scores overlaps proposal_q"},
      {[](Problem&, Tensor* t) { t[5].data = ~std::uint64_t{0} - 15; },
       "candidate_selector_path: operand range overflows"},
  };
  for (const auto& [spoil, want] : cases) {
    SCOPED_TRACE(want);
    Problem& target = p;
    // Saves both weight descriptors, since a spoiled codebook would otherwise make the following
    // cases fail on the wrong check.
    auto saved_pred = target.pred->weight, saved_succ = target.succ->weight;
    EXPECT_EQ(message(target, spoil), want);
    target.pred->weight = saved_pred;
    target.succ->weight = saved_succ;
  }
  // The address 4 is nonzero so that message() passes it on instead of substituting the valid
  // configs.
  EXPECT_EQ(message(
                p, [](Problem&, Tensor*) {}, 4),
            "candidate_selector_path: invalid configs");
  // The NVFP4 check runs under the operation's name; a mixed pair is refused.
  nv.pred->weight.weight_divisor = 0.0f;
  EXPECT_EQ(message(nv, [](Problem&, Tensor*) {}), "candidate_selector_path: invalid NVFP4 weight");
  // Pairs a BF16 predecessor with an NVFP4 successor. The second swap makes p valid again, which
  // the workspace check below relies on.
  std::swap(p.succ, nv.succ);
  EXPECT_EQ(message(p, [](Problem&, Tensor*) {}), "candidate_selector_path: invalid successor_codebook");
  std::swap(p.succ, nv.succ);
  // A lattice carved over an operand.
  std::vector<float> storage((1 << 20) / 4 + 1024);
  // Builds the arena on borrowed host memory aligned up to 256 bytes. The shift is at most 255
  // bytes, and the 1024 spare floats in storage cover it; storage must outlive the arena.
  drelix::DeviceArena over(drelix::DeviceSpan{(addr(storage.data()) + 255) / 256 * 256, 1 << 20});
  const std::uint64_t base = over.base();
  try {
    const Problem& q = p;
    // q is placed at the arena's base, where the lattice would be carved. This needs K of at least
    // 5, as here, because shorter lanes take no workspace that could overlap.
    ops::candidate_selector_path(q.t_ids(), q.t_unary(), q.t_hidden(), q.t_anchors(), q.pred->weight,
                                 q.succ->weight, q.t_base(), addr(q.configs.data()), q.t_drafts(),
                                 Tensor(base, DType::FP32, {16, 5, 2}), over, stream_);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "selector workspace overlaps operand");
  }
  // A refused call must also leave the arena as it found it, or repeated failures would use it up.
  EXPECT_EQ(over.offset(), 0u);
}

}  // namespace
