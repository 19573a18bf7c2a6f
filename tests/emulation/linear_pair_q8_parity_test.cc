// Parity of the Q8 linear_pair K 2048 kernels (decode, exact pair, medium
// pair, concatenated MMA) with the reference product of each weight in the
// kernel family's rounding, at the first and last token count of every
// K 2048 band (an exact-tail route as its prefix and its tail unit) and for
// every exact-pair T (edges that emulate the same block of the same
// instance run once). The two
// weights are the key and value row views of one [6144, 2048] parent,
// reserved and filled only in the sampled rows; the kernel runs the block
// that holds concatenated row 1023 (the block that spans both weights for
// the 96-row tiles) and its last token block. Tolerance: one BF16 unit
// (summation order).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/band_parity.h"
#include "emulation/parity.h"
#include "emulation/q8_row_reference.h"
#include "emulation/reserved_memory.h"
#include "ops/linear_pair/q8/q8_pair_instances.h"
#include "ops/linear_pair/q8/q8_pair_plan.h"
#include "ops/linear_pair/q8/q8_pair_units.h"

namespace drelix::emulation {
namespace {

using ops::reference::LinearArithmetic;

constexpr int kK = 2048;

// A unit run: instance index (-1: the decode kernel) and its column count.
using PairRun = std::pair<int, int>;

void add_route(std::set<PairRun>& runs, std::uint32_t route, int t) {
  if (route == 1) return void(runs.insert({-1, 1}));
  if (route >= 38 && route <= 44) {
    const std::uint32_t prefix = ops::detail::q8_pair_prefix_route(route);
    const int e = t - t % ops::detail::q8_pair_column_tile(prefix);
    add_route(runs, prefix, e);
    const int tail = t - e;
    return add_route(runs, tail == 1 ? 1 : tail <= 32 ? 4 : tail <= 48 ? 5 : 6, tail);
  }
  runs.insert({ops::detail::q8_pair_instance(route, t), t});
}

// Tokens per block of an instance's launch (the decode kernel: 1).
int tokens_per_block(int index) {
  return index < 0 ? 1 : static_cast<int>(ops::detail::q8_band_slice_unit(ops::detail::q8_pair_band(index)));
}

void expect_run(const PairRun& run, std::mt19937& rng) {
  const auto [index, t] = run;
  // Rows per block in the concatenated matrix, tokens per block, rounding.
  int rows = 4, tokens = 1;
  bool paired = false;
  LinearArithmetic arithmetic = LinearArithmetic::Fp32WeightChain;
  if (index >= 0) {
    const ops::detail::Q8Band band = ops::detail::q8_pair_band(index);
    paired = band.kind == ops::detail::Q8BandKind::SlicedK;
    rows = band.kind == ops::detail::Q8BandKind::Mma ? band.mma.row_tile : 16;
    tokens = static_cast<int>(ops::detail::q8_band_slice_unit(band));
    arithmetic = ops::detail::q8_band_arithmetic(band.kind);
  }
  const int block = paired ? 127 : index < 0 ? 255 : 1023 / rows;
  // Weight rows [lo, hi) of each weight that the block computes.
  int lo[2] = {0, 0}, hi[2] = {0, 0};
  if (paired || index < 0) {
    lo[0] = lo[1] = 1024 - (paired ? 8 : 4);
    hi[0] = hi[1] = 1024;
  } else {
    const int first = block * rows, last = std::min(first + rows, 2048);
    lo[0] = first, hi[0] = std::min(last, 1024);
    lo[1] = 0, hi[1] = std::max(last - 1024, 0);
  }
  const int token_blocks = (t + tokens - 1) / tokens, t0 = (token_blocks - 1) * tokens, count = t - t0;

  Reservation planes(0xCC0000 + (1u << 20));
  const std::uint64_t base = planes.take(0xCC0000);
  const Format format{QType::Q8_G32_FP16};
  Weight views[2];
  for (int w = 0; w < 2; ++w) {
    views[w] = format.weight(base + 0x800000 + 0x200000ull * w, base + 0xC80000 + 0x20000ull * w, 1024, kK);
    views[w].payload = base;
    views[w].payload_bytes = 0xCC0000;
    if (hi[w] > lo[w]) {
      format.fill(
          format.weight(views[w].qdata + static_cast<std::uint64_t>(lo[w]) * kK,
                        views[w].scales + static_cast<std::uint64_t>(lo[w]) * (kK / 16), hi[w] - lo[w], kK),
          0, rng);
    }
  }
  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * t, "x");
  fill_bf16(x + static_cast<std::size_t>(t0) * kK, static_cast<std::size_t>(count) * kK, rng, -1.0f, 1.0f);
  std::uint16_t* out[2];
  for (int w = 0; w < 2; ++w) {
    out[w] = b.allocate<std::uint16_t>(static_cast<std::size_t>(1024) * t,
                                       w == 0 ? "first output" : "second output");
    b.tolerate(out[w], Element::Bf16, 2e-3, 1.0 / 128);
    std::vector<DeviceBuffers::Range> checked;
    for (int token = t0; token < t && hi[w] > lo[w]; ++token)
      checked.push_back({(static_cast<std::size_t>(token) * 1024 + lo[w]) * 2,
                         (static_cast<std::size_t>(token) * 1024 + hi[w]) * 2, Element::Bf16});
    b.compare_only(out[w], checked);
  }
  sim::set_block_sample([&](const std::string&, const dim3& at) {
    return static_cast<int>(at.x) == block && static_cast<int>(at.y) == token_blocks - 1;
  });
  b.expect_parity(
      [&] {
        for (int w = 0; w < 2; ++w) {
          if (hi[w] > lo[w])
            q8_row_reference(views[w], lo[w], hi[w] - lo[w], x + static_cast<std::size_t>(t0) * kK, count,
                             out[w] + static_cast<std::size_t>(t0) * 1024 + lo[w], 1024, arithmetic);
        }
      },
      [&] {
        const Tensor xt = tensor(x, DType::BF16, {kK, t});
        const Tensor a = tensor(out[0], DType::BF16, {1024, t}), c = tensor(out[1], DType::BF16, {1024, t});
        if (index < 0) {
          ops::detail::emulated_launch_q8_pair_decode(xt, views[0], views[1], a, c, b.stream());
        } else {
          ops::detail::emulated_launch_q8_pair_instance(index, xt, views[0], views[1], a, c, b.stream());
        }
      });
  sim::set_block_sample({});
}

TEST(LinearPairQ8Parity, EveryK2048BandAndExactInstanceAtItsEdges) {
  std::set<PairRun> runs;
  for (const auto& band : ops::detail::q8_pair_routes(kK)) {
    add_route(runs, band.route, band.lo);
    if (band.hi < 2147483647) add_route(runs, band.route, band.hi);
  }
  // Every exact-pair kernel (one per T), every other instance and the
  // decode kernel.
  std::set<int> expected = {-1};
  for (int i = ops::detail::kQ8PairExactFirst; i < ops::detail::kQ8PairInstanceCount; ++i) expected.insert(i);
  for (int t = 2; t <= ops::detail::kQ8PairMediumFirst - ops::detail::kQ8PairExactFirst + 1; ++t)
    add_route(runs, 4, t);
  // Runs that emulate the same block (one instance, the same tokens in its
  // last token block) are one run.
  std::set<PairRun> blocks;
  std::set<int> reached;
  std::mt19937 rng(17);
  for (const PairRun& run : runs) {
    const int tokens = tokens_per_block(run.first);
    if (!blocks.insert({run.first, run.second - (run.second - 1) / tokens * tokens}).second) continue;
    SCOPED_TRACE("instance " + std::to_string(run.first) + " T " + std::to_string(run.second));
    reached.insert(run.first);
    expect_run(run, rng);
  }
  EXPECT_TRUE(std::includes(reached.begin(), reached.end(), expected.begin(), expected.end()));
}

// The K 5120 pair MMA over two independent (not adjacent) weights: the
// guarded and exact variants of both tiles, T 86 (tokens 86..127 of the
// second block column zero-filled and never stored), 128, 961 and 1024; the
// guarded variant also over 5 K-steps (K 320: the scale reload at step 4
// brings groups 8 and 9 only, two at a time from 20-byte scale rows), one
// K-step (K 64) and N 1000 (rows 1000..1023 of the last block zero-filled
// and never stored). The block of the last 32 rows and the last token block
// runs; the weight is rounded to BF16 and each sum is one chain in K order,
// so the outputs compare bit for bit.
TEST(LinearPairQ8Parity, PairMmaBothTilesBothVariants) {
  constexpr int kBlockRows = 32;
  const struct {
    int tile;
    bool exact;
    int n, k, t;
  } cases[] = {{64, false, 1024, 5120, 86},   {64, true, 1024, 5120, 128}, {128, false, 1024, 5120, 961},
               {128, true, 1024, 5120, 1024}, {64, false, 1024, 320, 86},  {128, false, 1000, 64, 100},
               {64, false, 1000, 5120, 64}};
  std::mt19937 rng(19);
  const Format format{QType::Q8_G32_FP16};
  for (const auto& c : cases) {
    SCOPED_TRACE("tile " + std::to_string(c.tile) + (c.exact ? " exact" : "") + " N " + std::to_string(c.n) +
                 " K " + std::to_string(c.k) + " T " + std::to_string(c.t));
    const int blocks = (c.n + kBlockRows - 1) / kBlockRows, lo = (blocks - 1) * kBlockRows;
    const std::uint64_t codes = static_cast<std::uint64_t>(c.n) * c.k, scales = codes / 16;
    Reservation planes(2 * (codes + scales) + 4096);
    Weight views[2];
    for (int w = 0; w < 2; ++w) {
      views[w] = format.weight(planes.take(codes), planes.take(scales), c.n, c.k);
      format.fill(format.weight(views[w].qdata + static_cast<std::uint64_t>(lo) * c.k,
                                views[w].scales + static_cast<std::uint64_t>(lo) * (c.k / 16), c.n - lo, c.k),
                  0, rng);
    }
    const int token_blocks = (c.t + c.tile - 1) / c.tile, t0 = (token_blocks - 1) * c.tile, count = c.t - t0;
    DeviceBuffers b;
    auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(c.k) * c.t, "x");
    fill_bf16(x + static_cast<std::size_t>(t0) * c.k, static_cast<std::size_t>(count) * c.k, rng, -1.0f,
              1.0f);
    std::uint16_t* out[2];
    for (int w = 0; w < 2; ++w) {
      out[w] = b.allocate<std::uint16_t>(static_cast<std::size_t>(c.n) * c.t,
                                         w == 0 ? "first output" : "second output");
      std::vector<DeviceBuffers::Range> checked;
      for (int token = t0; token < c.t; ++token)
        checked.push_back({(static_cast<std::size_t>(token) * c.n + lo) * 2,
                           static_cast<std::size_t>(token + 1) * c.n * 2, Element::Bytes});
      b.compare_only(out[w], checked);
    }
    sim::set_block_sample([&](const std::string&, const dim3& at) {
      return static_cast<int>(at.x) == blocks - 1 && static_cast<int>(at.y) == token_blocks - 1;
    });
    b.expect_parity(
        [&] {
          for (int w = 0; w < 2; ++w)
            q8_row_reference(views[w], lo, c.n - lo, x + static_cast<std::size_t>(t0) * c.k, count,
                             out[w] + static_cast<std::size_t>(t0) * c.n + lo, c.n,
                             LinearArithmetic::Bf16Weight);
        },
        [&] {
          const Tensor xt = tensor(x, DType::BF16, {c.k, c.t});
          const Tensor a = tensor(out[0], DType::BF16, {c.n, c.t}),
                       o = tensor(out[1], DType::BF16, {c.n, c.t});
          ops::detail::emulated_launch_q8_pair_gemm_mma(c.tile, c.exact, xt, views[0], views[1], a, o,
                                                        b.stream());
        });
    sim::set_block_sample({});
  }
}

}  // namespace
}  // namespace drelix::emulation
