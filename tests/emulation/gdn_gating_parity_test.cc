// Parity of the GDN norm and gating units with their host references: the
// fused norm-gating kernel at the edges of its four instances, the unsplit
// gating MMA in its Full and Predicated token variants, every cooperative
// split count of both geometries (also cut into token slices by a small
// device), and the fused small-T kernel that normalises its input itself.
// The kernels add in another order than the references: h within one BF16
// step, g and beta within a bound derived from the sums' magnitudes.
#include "emulated_runs.h"
// (keep the renames above the unit header)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "device/host_control.h"
#include "emulation/parity.h"
#include "ops/gdn_gating_proj/gdn_gating_units.h"

// The host references under their own names.
#undef run_gdn_norm_gating_27
#undef run_gdn_gating_split1
#undef run_gdn_gating_splitk
#undef run_gdn_gating_small_t
namespace ops::detail {
void run_gdn_norm_gating_27(const GdnGatingOperands& operands, cudaStream_t stream);
void run_gdn_gating_split1(const GdnGatingOperands& operands, int token_variant, cudaStream_t stream);
void run_gdn_gating_splitk(const GdnGatingOperands& operands, int splits,
                           std::span<const GdnGatingSlice> slices, std::uint64_t workspace,
                           cudaStream_t stream);
void run_gdn_gating_small_t(const GdnGatingOperands& operands, std::uint64_t workspace, cudaStream_t stream);
}  // namespace ops::detail

namespace drelix::emulation {
namespace {

using ops::detail::GdnGatingOperands;
using ops::detail::GdnGatingSlice;

struct Problem {
  Problem(DeviceBuffers& b, int heads, int k, int t, std::mt19937& rng) {
    const std::size_t columns = static_cast<std::size_t>(k) * t;
    auto* x = b.allocate<std::uint16_t>(columns, "x");
    auto* nw = b.allocate<std::uint16_t>(static_cast<std::size_t>(k), "norm_weight");
    auto* h = b.allocate<std::uint16_t>(columns, "h");
    auto* a = b.allocate<std::uint16_t>(static_cast<std::size_t>(heads) * k, "a_weight");
    auto* bw = b.allocate<std::uint16_t>(static_cast<std::size_t>(heads) * k, "b_weight");
    auto* alog = b.allocate<float>(static_cast<std::size_t>(heads), "A_log");
    auto* dt = b.allocate<float>(static_cast<std::size_t>(heads), "dt_bias");
    auto* g = b.allocate<float>(static_cast<std::size_t>(heads) * t, "g");
    auto* beta = b.allocate<float>(static_cast<std::size_t>(heads) * t, "beta");
    // Partials of up to 32 splits and the sums of squares.
    workspace = b.allocate(static_cast<std::size_t>(32) * t * (2 * heads + 1) * 4, "workspace");
    fill_bf16(x, columns, rng, -1.0f, 1.0f);
    fill_bf16(h, columns, rng, -2.0f, 2.0f);  // the normalised input of the projections
    fill_bf16(nw, static_cast<std::size_t>(k), rng, -0.5f, 0.5f);
    fill_bf16(a, static_cast<std::size_t>(heads) * k, rng, -0.03f, 0.03f);
    fill_bf16(bw, static_cast<std::size_t>(heads) * k, rng, -0.03f, 0.03f);
    fill_f32(alog, static_cast<std::size_t>(heads), rng, -1.0f, 1.0f);
    fill_f32(dt, static_cast<std::size_t>(heads), rng, -2.0f, 2.0f);
    // One BF16 step for h; for g and beta a few units in the last place of
    // sums whose terms add up to about 30 in magnitude.
    b.tolerate(h, Element::Bf16, 0.0, 1.0 / 128);
    b.tolerate(g, Element::Fp32, 2e-4, 1e-4);
    b.tolerate(beta, Element::Fp32, 5e-5, 0.0);
    b.tolerate(workspace, Element::Fp32, 1e30, 0.0);  // scratch: the references leave it alone
    o.x = tensor(x, DType::BF16, {k, t});
    o.norm_weight = tensor(nw, DType::BF16, {k});
    o.h = tensor(h, DType::BF16, {k, t});
    o.A_log = tensor(alog, DType::FP32, {heads});
    o.dt_bias = tensor(dt, DType::FP32, {heads});
    o.g = tensor(g, DType::FP32, {heads, t});
    o.beta = tensor(beta, DType::FP32, {heads, t});
    o.eps = 1e-6f;
    for (auto [w, data] : {std::pair{&o.a_weight, a}, std::pair{&o.b_weight, bw}}) {
      w->qtype = QType::BF16;
      w->qdata = reinterpret_cast<std::uint64_t>(data);
      w->rows = heads;
      w->k = k;
    }
  }
  GdnGatingOperands o;
  void* workspace;
  std::uint64_t scratch() const { return reinterpret_cast<std::uint64_t>(workspace); }

  // Compares g and beta only for heads [first, last) and h only for columns
  // [h_first, h_last) of each token (none when equal).
  void compare_heads(DeviceBuffers& b, int first, int last, int h_first, int h_last) const {
    const int heads = o.g.ne[0], t = o.x.ne[1], k = o.x.ne[0];
    std::vector<DeviceBuffers::Range> gating, normed;
    for (std::size_t token = 0; token < static_cast<std::size_t>(t); ++token) {
      gating.push_back({(token * heads + first) * 4, (token * heads + last) * 4, Element::Fp32});
      normed.push_back({(token * k + h_first) * 2, (token * k + h_last) * 2, Element::Bf16});
    }
    b.compare_only(reinterpret_cast<const void*>(o.g.data), gating);
    b.compare_only(reinterpret_cast<const void*>(o.beta.data), gating);
    if (h_first == h_last) normed = {{0, 0, Element::Bf16}};
    b.compare_only(reinterpret_cast<const void*>(o.h.data), normed);
  }
};

// Runs only the blocks `keep` selects while alive.
class BlockSample {
 public:
  explicit BlockSample(std::function<bool(const dim3&)> keep) {
    sim::set_block_sample([keep](const std::string&, const dim3& block) { return keep(block); });
  }
  ~BlockSample() { sim::set_block_sample({}); }
};

class GdnGatingParity : public ::testing::Test {
 protected:
  void TearDown() override { host::set_multiprocessor_count(170); }
};

// Head blocks 0 and 47 of every token group: g and beta of those heads, and
// the h columns those blocks write (108 from 0, the last 44 from 5076).
TEST_F(GdnGatingParity, FusedNormGatingAtEveryInstanceEdge) {
  std::mt19937 rng(11);
  for (const int t : {1, 2, 3, 14, 15, 29, 42}) {
    SCOPED_TRACE("T " + std::to_string(t));
    DeviceBuffers b;
    Problem p(b, 48, 5120, t, rng);
    for (const auto& [first, last] : {std::pair{0, 1}, std::pair{47, 48}}) {
      p.compare_heads(b, first, last, first * 108, std::min(last * 108, 5120));
      const BlockSample sample([first](const dim3& block) { return static_cast<int>(block.x) == first; });
      b.expect_parity([&] { ops::detail::run_gdn_norm_gating_27(p.o, b.stream()); },
                      [&] { ops::detail::emulated_run_gdn_norm_gating_27(p.o, b.stream()); });
    }
  }
}

// Hidden 5120 runs one head group (its tile is 128 tokens of 5120 columns);
// hidden 2048 every block, over two token tiles.
TEST_F(GdnGatingParity, UnsplitProjectionFullAndPredicated) {
  struct Case {
    int heads, k, t, head_group;  // -1: all
  };
  std::mt19937 rng(12);
  for (const Case& c :
       {Case{48, 5120, 128, 1}, Case{48, 5120, 5, 2}, Case{32, 2048, 64, -1}, Case{32, 2048, 65, -1}}) {
    SCOPED_TRACE("Hv " + std::to_string(c.heads) + " T " + std::to_string(c.t));
    DeviceBuffers b;
    Problem p(b, c.heads, c.k, c.t, rng);
    const bool full = c.t % (c.heads == 48 ? 128 : 64) == 0;
    const int first = c.head_group < 0 ? 0 : 16 * c.head_group;
    p.compare_heads(b, first, c.head_group < 0 ? c.heads : first + 16, 0, 0);
    const BlockSample sample(
        [g = c.head_group](const dim3& block) { return g < 0 || static_cast<int>(block.y) == g; });
    const int variant = ops::detail::gdn_gating_token_variant(full);
    b.expect_parity([&] { ops::detail::run_gdn_gating_split1(p.o, variant, b.stream()); },
                    [&] { ops::detail::emulated_run_gdn_gating_split1(p.o, variant, b.stream()); });
  }
}

// Every split count of both geometries in its Full and its Predicated
// instance.
TEST_F(GdnGatingParity, CooperativeSplitsReduceAcrossTheGrid) {
  struct Case {
    int heads, k, splits, t, multiprocessors;
    std::vector<GdnGatingSlice> slices;
  };
  const std::vector<Case> cases = {
      {48, 5120, 8, 43, 12, {{0, 43, false}}},
      {48, 5120, 8, 128, 12, {{0, 128, true}}},
      {48, 5120, 4, 20, 6, {{0, 20, false}}},
      {48, 5120, 4, 128, 6, {{0, 128, true}}},
      {48, 5120, 2, 9, 3, {{0, 9, false}}},
      {48, 5120, 2, 128, 3, {{0, 128, true}}},
      {32, 2048, 16, 17, 8, {{0, 17, false}}},
      {32, 2048, 16, 64, 8, {{0, 64, true}}},
      {32, 2048, 4, 3, 2, {{0, 3, false}}},
      {32, 2048, 4, 64, 2, {{0, 64, true}}},
      {32, 2048, 2, 5, 1, {{0, 5, false}}},
      {32, 2048, 2, 64, 1, {{0, 64, true}}},
      // One tile per launch: slices of 64, 64 and 1 tokens.
      {32, 2048, 8, 129, 4, {{0, 64, true}, {64, 64, true}, {128, 1, false}}},
  };
  std::mt19937 rng(13);
  for (const Case& c : cases) {
    SCOPED_TRACE("Hv " + std::to_string(c.heads) + " S " + std::to_string(c.splits) + " T " +
                 std::to_string(c.t));
    const auto& geometry = *ops::detail::gdn_gating_geometry(c.heads, c.k);
    const auto slices = ops::detail::plan_gdn_gating_splits(
        geometry, c.splits, c.t, ops::detail::gdn_gating_token_variant(c.t % geometry.token_tile == 0),
        c.multiprocessors);
    ASSERT_EQ(slices, c.slices);
    host::set_multiprocessor_count(c.multiprocessors);  // the emulated device holds exactly the budget
    DeviceBuffers b;
    Problem p(b, c.heads, c.k, c.t, rng);
    b.expect_parity(
        [&] { ops::detail::run_gdn_gating_splitk(p.o, c.splits, slices, p.scratch(), b.stream()); },
        [&] { ops::detail::emulated_run_gdn_gating_splitk(p.o, c.splits, slices, p.scratch(), b.stream()); });
  }
}

TEST_F(GdnGatingParity, FusedSmallTNormalisesItsInput) {
  std::mt19937 rng(14);
  host::set_multiprocessor_count(32);   // exactly one tile of 64 blocks
  for (const int t : {1, 7, 12, 16}) {  // each token capacity
    SCOPED_TRACE("T " + std::to_string(t));
    DeviceBuffers b;
    Problem p(b, 32, 2048, t, rng);
    b.expect_parity([&] { ops::detail::run_gdn_gating_small_t(p.o, p.scratch(), b.stream()); },
                    [&] { ops::detail::emulated_run_gdn_gating_small_t(p.o, p.scratch(), b.stream()); });
  }
}

}  // namespace
}  // namespace drelix::emulation
