// Parity across the 65535-block limit of grid.y for the kernels that put a
// prompt chunk's tokens (or rows) there one per block, which a chunk of more
// than 65535 tokens reaches: the MTP input packing and the split-rows SiLU
// product (token slices, one launch per slice) and the two-wide bias add
// (grid.y capped, its blocks looping over the rest). Only the blocks on
// both sides of the boundary run (the sample sees a block's index in its
// own slice); the outputs of those tokens are compared.
//
// Tolerance: bit for bit (the same per-element arithmetic).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/parity.h"
#include "ops/launcher/add_bias.h"
#include "ops/launcher/add_bias_plan.h"
#include "ops/launcher/launch_plan.h"
#include "ops/launcher/mtp_pack.h"
#include "ops/launcher/mtp_pack_plan.h"
#include "ops/launcher/silu_and_mul.h"
#include "ops/launcher/silu_and_mul_plan.h"

namespace drelix::emulation {
namespace {

constexpr std::int64_t kSlice = ops::kMaxGridYZ;

// Runs only the blocks whose grid.y is in `ys`.
void sample_rows(const std::set<unsigned>& ys) {
  sim::set_block_sample([ys](const std::string&, const dim3& block) { return ys.count(block.y) != 0; });
}

// The bytes of columns `columns` of a [width, *] BF16 buffer.
std::vector<DeviceBuffers::Range> columns_of(const std::vector<std::int64_t>& columns, std::int64_t width) {
  std::vector<DeviceBuffers::Range> ranges;
  for (const std::int64_t c : columns)
    ranges.push_back({static_cast<std::size_t>(c * width * 2), static_cast<std::size_t>((c + 1) * width * 2),
                      Element::Bf16});
  return ranges;
}

// T = 65537: the first slice's first two and last two tokens and the
// second slice's two (a second slice that restarted at token 0, or was
// dropped, leaves tokens 65535 and 65536 unwritten or overwrites 0 and 1).
constexpr int kTokens = static_cast<int>(kSlice) + 2;
const std::vector<std::int64_t> kSampledTokens = {0, 1, kSlice - 2, kSlice - 1, kSlice, kSlice + 1};
const std::set<unsigned> kSampledYs = {0, 1, static_cast<unsigned>(kSlice - 2),
                                       static_cast<unsigned>(kSlice - 1)};

TEST(TokenSliceBoundary, MtpPackFcInput) {
  constexpr int kD = 8;
  std::mt19937 rng(91);
  const auto plan = ops::detail::plan_mtp_pack_fc_input(kD, kTokens);
  ASSERT_EQ(plan.slices, 2);
  DeviceBuffers b;
  auto* e = b.allocate<std::uint16_t>(static_cast<std::size_t>(kD) * kTokens, "embedding norm");
  auto* h = b.allocate<std::uint16_t>(static_cast<std::size_t>(kD) * kTokens, "hidden norm");
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(2 * kD) * kTokens, "out");
  fill_bf16(e, static_cast<std::size_t>(kD) * kTokens, rng, -1.0f, 1.0f);
  fill_bf16(h, static_cast<std::size_t>(kD) * kTokens, rng, -1.0f, 1.0f);
  b.compare_only(out, columns_of(kSampledTokens, 2 * kD));
  const Tensor et = tensor(e, DType::BF16, {kD, kTokens});
  const Tensor ht = tensor(h, DType::BF16, {kD, kTokens});
  const Tensor ot = tensor(out, DType::BF16, {2 * kD, kTokens});
  sample_rows(kSampledYs);
  b.expect_parity([&] { ops::mtp_pack_fc_input(et, ht, ot, b.stream()); },
                  [&] { ops::detail::run_mtp_pack_fc_input(plan, et, ht, ot, b.stream()); });
  sim::set_block_sample({});
}

// Gate and up are the halves of one [2F, T] scratch, as the fused SwiGLU
// projections leave them.
TEST(TokenSliceBoundary, SiluMulOfSplitRows) {
  constexpr int kF = 8;
  std::mt19937 rng(92);
  DeviceBuffers b;
  auto* scratch = b.allocate<std::uint16_t>(static_cast<std::size_t>(2 * kF) * kTokens, "scratch");
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(kF) * kTokens, "out");
  fill_bf16(scratch, static_cast<std::size_t>(2 * kF) * kTokens, rng, -4.0f, 4.0f);
  b.compare_only(out, columns_of(kSampledTokens, kF));
  const Tensor st = tensor(scratch, DType::BF16, {2 * kF, kTokens});
  const Tensor gate = st.slice(0, 0, kF), up = st.slice(0, kF, kF);
  const Tensor ot = tensor(out, DType::BF16, {kF, kTokens});
  const auto plan = ops::detail::plan_silu_mul(gate, up, ot);
  ASSERT_EQ(plan.route, ops::detail::SiluMulRoute::Dim0Split);
  ASSERT_EQ(plan.slices, 2);
  sample_rows(kSampledYs);
  b.expect_parity([&] { ops::silu_mul(gate, up, ot, b.stream()); },
                  [&] { ops::detail::run_silu_mul(plan, gate, up, ot, b.stream()); });
  sim::set_block_sample({});
}

// 70000 rows of D = 6: 65535 blocks in y, block y adding the bias to rows y
// and y + 65535; blocks 0, 4464 and 65534 cover rows 0, 4464, 65534, 65535
// and 69999 (a block that stopped at its first row leaves the last two).
TEST(TokenSliceBoundary, AddBiasRowsPastTheGridLimit) {
  constexpr int kD = 6;
  constexpr int kRows = 70000;
  std::mt19937 rng(93);
  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(kD) * kRows, "x");
  auto* bias = b.allocate<std::uint16_t>(kD, "bias");
  fill_bf16(x, static_cast<std::size_t>(kD) * kRows, rng, -4.0f, 4.0f);
  fill_bf16(bias, kD, rng, -1.0f, 1.0f);
  b.compare_only(x, columns_of({0, 4464, kSlice - 1, kSlice, kRows - 1}, kD));
  const Tensor xt = tensor(x, DType::BF16, {kD, kRows});
  const Tensor bt = tensor(bias, DType::BF16, {kD});
  const auto plan = ops::detail::plan_add_bias(kD, kRows, bt.data, xt.data);
  ASSERT_EQ(plan.route, ops::detail::AddBiasRoute::Bf16x2);
  ASSERT_EQ(plan.launch.grid.y, kSlice);
  sample_rows({0, 4464, static_cast<unsigned>(kSlice - 1)});
  b.expect_parity([&] { ops::add_bias(bt, xt, b.stream()); },
                  [&] { ops::detail::run_add_bias(plan, bt, xt, b.stream()); });
  sim::set_block_sample({});
}

}  // namespace
}  // namespace drelix::emulation
