// Parity of the BF16 attention input units ([14336, 5120] parent, four
// planes q, k, gate, v) with the reference linear algebra at the boundary
// token counts of every band (the TMA bands once each, on one block). The parent exists only at full size, so
// each launch runs the blocks of sampled row ranges that straddle the plane
// boundaries (rows 6144, 7168, 13312) and the last rows, and only those rows
// are compared. GEMV and SIMT follow the FP32 chain, sliced-K and MMA the
// BF16 tensor-core arithmetic; they differ from the reference only in
// summation order (one BF16 unit at most, as the template parity tests).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "core/weight_view.h"
#include "emulation/parity.h"
#include "ops/attn_input_proj/bf16_attn_input_plan.h"
#include "ops/attn_input_proj/bf16_attn_input_units.h"
#include "ops/linear/reference/reference_linear.h"

namespace drelix::emulation {
namespace {

using ops::detail::Bf16AttnInputUnit;

constexpr int kK = 5120, kN = 14336, kMaxT = 97;
constexpr std::array<int, 4> kPlaneRows = {6144, 1024, 6144, 1024};  // q, k, gate, v
constexpr std::array<std::array<int, 2>, 4> kSampled = {
    {{6112, 6176}, {7168, 7200}, {13312, 13344}, {14304, 14336}}};

std::uint64_t address(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// The MMA bands run one token tile: the partial last one when T is not whole
// tiles, else the first.
int sampled_token_tile(int tokens) { return tokens % 32 != 0 ? tokens / 32 : 0; }

int tma_token_tile(Bf16AttnInputUnit unit) { return unit == Bf16AttnInputUnit::Tma64 ? 64 : 128; }

bool block_sampled(const std::string& kernel, const dim3& block, int tokens, Bf16AttnInputUnit unit) {
  int row_tile = 32, row_block = static_cast<int>(block.x);
  if (kernel.find("bf16_a16_tma_mma_kernel") != std::string::npos) {
    // One-dimensional grid of row tiles of 64, then token tiles: the first
    // token tile of the tile that starts k (parent rows 6144..6207) only;
    // the emulated TMA kernel is slow.
    const int token_tiles = (tokens + tma_token_tile(unit) - 1) / tma_token_tile(unit);
    return static_cast<int>(block.x) == 96 * token_tiles;
  }
  if (kernel.find("bf16_a16_mma_kernel") != std::string::npos) {
    // One-dimensional grid: row tile, then token tile. Only the sampled
    // token tile runs (the variant is chosen per launch).
    const int token_tiles = (tokens + 31) / 32;
    if (static_cast<int>(block.x) % token_tiles != sampled_token_tile(tokens)) return false;
    row_tile = unit == Bf16AttnInputUnit::Mma64 ? 64 : 32;
    row_block = static_cast<int>(block.x) / token_tiles;
  }
  const int first = row_block * row_tile;
  for (const auto& range : kSampled) {
    if (first < range[1] && first + row_tile > range[0]) return true;
  }
  return false;
}

class AttnInputBf16Parity : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(41);
    // The parent is only read: kept outside the compared buffers, so each
    // parity run does not copy its 147 MB.
    weight_storage_.resize(static_cast<std::size_t>(kN) * kK);
    weight_ = weight_storage_.data();
    for (const auto& range : kSampled) {
      fill_bf16(weight_ + static_cast<std::size_t>(range[0]) * kK,
                static_cast<std::size_t>(range[1] - range[0]) * kK, rng, -1.0f, 1.0f);
    }
    // The rows the TMA bands check (the first 64 rows of k).
    fill_bf16(weight_ + static_cast<std::size_t>(6144) * kK, static_cast<std::size_t>(64) * kK, rng, -1.0f,
              1.0f);
    x_ = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * kMaxT, "x");
    fill_bf16(x_, static_cast<std::size_t>(kK) * kMaxT, rng, -1.0f, 1.0f);
    // Only read: compare none of its bytes.
    buffers_.compare_only(x_, {{0, 0, Element::Bytes}});
    const char* names[4] = {"q", "k", "gate", "v"};
    for (int i = 0; i < 4; ++i) {
      planes_[i] =
          buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(kPlaneRows[i]) * kMaxT, names[i]);
      buffers_.tolerate(planes_[i], Element::Bf16, 2e-3, 1.0 / 128);
    }
    weight.qtype = QType::BF16;
    weight.layout = WeightLayout::Direct;
    weight.qdata = address(weight_);
    weight.rows = kN;
    weight.k = kK;
  }

  ops::detail::AttnInputPlanes planes(int t) const {
    ops::detail::AttnInputPlanes p;
    for (int i = 0; i < 4; ++i)
      p.planes[static_cast<std::size_t>(i)] = tensor(planes_[i], DType::BF16, {kPlaneRows[i], t});
    p.count = 4;
    return p;
  }

  // The sampled rows of every plane for the sampled columns of T.
  void compare_sampled(int t, bool token_tiles) {
    if (tma_) {
      // k rows 0..63 of the first token tile.
      for (int i = 0; i < 4; ++i) {
        std::vector<DeviceBuffers::Range> ranges;
        for (int c = 0; i == 1 && c < std::min(t, tma_token_tile(tma_unit_)); ++c) {
          ranges.push_back({static_cast<std::size_t>(c) * 1024 * 2,
                            (static_cast<std::size_t>(c) * 1024 + 64) * 2, Element::Bf16});
        }
        buffers_.compare_only(
            planes_[i], ranges.empty() ? std::vector<DeviceBuffers::Range>{{0, 0, Element::Bytes}} : ranges);
      }
      return;
    }
    int start = 0;
    for (int i = 0; i < 4; ++i) {
      std::vector<DeviceBuffers::Range> ranges;
      for (const auto& range : kSampled) {
        const int lo = std::max(range[0], start) - start,
                  hi = std::min(range[1], start + kPlaneRows[i]) - start;
        if (lo >= hi) continue;
        for (int c = 0; c < t; ++c) {
          if (token_tiles && c / 32 != sampled_token_tile(t)) continue;
          const std::size_t column = static_cast<std::size_t>(c) * kPlaneRows[i];
          ranges.push_back({(column + lo) * 2, (column + hi) * 2, Element::Bf16});
        }
      }
      buffers_.compare_only(planes_[i], ranges);
      start += kPlaneRows[i];
    }
  }

  // The sampled parent rows with the unit's arithmetic, scattered into the planes.
  void reference(int t, ops::reference::LinearArithmetic arithmetic) {
    const std::vector<std::array<int, 2>> sampled =
        tma_ ? std::vector<std::array<int, 2>>{{6144, 6208}}
             : std::vector<std::array<int, 2>>(kSampled.begin(), kSampled.end());
    for (const auto& range : sampled) {
      const int rows = range[1] - range[0];
      Weight band = weight;
      band.qdata = weight.qdata + static_cast<std::uint64_t>(range[0]) * kK * 2;
      band.rows = rows;
      std::vector<std::uint16_t> out(static_cast<std::size_t>(rows) * t);
      ops::reference::LinearProblem p;
      p.weight = &band;
      p.x = x_;
      p.tokens = t;
      p.out = out.data();
      p.out_token_stride = rows;
      p.arithmetic = arithmetic;
      ops::reference::linear(p);
      for (int r = range[0]; r < range[1]; ++r) {
        int plane = 0, first = 0;
        while (r >= first + kPlaneRows[plane]) first += kPlaneRows[plane++];
        for (int c = 0; c < t; ++c) {
          planes_[plane][static_cast<std::size_t>(c) * kPlaneRows[plane] + (r - first)] =
              out[static_cast<std::size_t>(c) * rows + (r - range[0])];
        }
      }
    }
  }

  bool tma_ = false;
  Bf16AttnInputUnit tma_unit_ = Bf16AttnInputUnit::Tma64;
  DeviceBuffers buffers_;
  std::vector<std::uint16_t> weight_storage_;
  std::uint16_t* weight_ = nullptr;
  std::uint16_t* x_ = nullptr;
  std::array<std::uint16_t*, 4> planes_{};
  Weight weight;
};

TEST_F(AttnInputBf16Parity, EveryBuiltBandAtItsBoundaryTokenCounts) {
  struct Case {
    int t;
    Bf16AttnInputUnit unit;
  };
  for (const Case& c : {Case{1, Bf16AttnInputUnit::Decode}, Case{2, Bf16AttnInputUnit::SmallT},
                        Case{3, Bf16AttnInputUnit::SmallT}, Case{4, Bf16AttnInputUnit::SmallT},
                        Case{5, Bf16AttnInputUnit::SlicedK}, Case{16, Bf16AttnInputUnit::SlicedK},
                        Case{17, Bf16AttnInputUnit::Mma32}, Case{32, Bf16AttnInputUnit::Mma32},
                        Case{65, Bf16AttnInputUnit::Mma64}, Case{96, Bf16AttnInputUnit::Mma64},
                        Case{33, Bf16AttnInputUnit::Tma64}, Case{97, Bf16AttnInputUnit::Tma128}}) {
    SCOPED_TRACE("T " + std::to_string(c.t));
    ASSERT_EQ(ops::detail::plan_bf16_attn_input(kN, kK, c.t), c.unit);
    const bool chain = c.unit == Bf16AttnInputUnit::Decode || c.unit == Bf16AttnInputUnit::SmallT;
    const Tensor x = tensor(x_, DType::BF16, {kK, c.t});
    tma_ = c.unit == Bf16AttnInputUnit::Tma64 || c.unit == Bf16AttnInputUnit::Tma128;
    tma_unit_ = c.unit;
    compare_sampled(c.t, c.unit == Bf16AttnInputUnit::Mma32 || c.unit == Bf16AttnInputUnit::Mma64);
    sim::set_block_sample([&](const std::string& kernel, const dim3& block) {
      return block_sampled(kernel, block, c.t, c.unit);
    });
    buffers_.expect_parity(
        [&] {
          reference(c.t, chain ? ops::reference::LinearArithmetic::Fp32WeightChain
                               : ops::reference::LinearArithmetic::Bf16Weight);
        },
        [&] {
          ops::detail::emulated_run_bf16_attn_input(c.unit, x, weight, planes(c.t), buffers_.stream());
        });
    sim::set_block_sample({});
  }
}

TEST_F(AttnInputBf16Parity, SmallTTableRefusesCountsOutsideIt) {
  for (int t : {1, 5}) {
    try {
      ops::detail::bf16_attn_input_small_t(tensor(x_, DType::BF16, {kK, t}), weight, planes(t),
                                           buffers_.stream());
      ADD_FAILURE() << "T " << t << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bf16 attn_input_proj small-T requires T in [2,4]");
    }
  }
  // The pending unit has no kernels.
  EXPECT_THROW(
      ops::detail::emulated_run_bf16_attn_input(Bf16AttnInputUnit::Pending, tensor(x_, DType::BF16, {kK, 2}),
                                                weight, planes(2), buffers_.stream()),
      std::logic_error);
}

}  // namespace
}  // namespace drelix::emulation
