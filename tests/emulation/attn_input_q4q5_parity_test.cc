// Parity of the paired Q4/Q5 attention input units with the reference
// linear algebra: the small-T kernels of both parents and each tile
// configuration of the grouped MMA, full and ragged token tiles.
// Parents exist only at full size ([7168, 5120] each), so launches run the
// blocks of the rows around the query/key (gate/value) boundary (the
// small-T kernels also the last rows), and for the grouped kernel only the
// last token tile; only those
// outputs are compared, against the reference in the kernel's rounding.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/parity.h"
#include "emulation/q4q5_parents.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_attn_input_plan.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_small_t.h"
#include "ops/linear/reference/reference_linear.h"

namespace drelix::emulation {
namespace {

using ops::reference::LinearArithmetic;

constexpr int kK = Q4Q5Parents::kK, kRows = 7168, kSplit = 6144, kMaxT = 193;
// Checked parent rows: both sides of the split and (small-T kernels) the
// last rows.
const Q4Q5Parents::Bands kBands{{6128, 6160}, {7152, 7168}};

bool meets_checked(std::int64_t first, std::int64_t rows) {
  for (const auto& band : kBands)
    if (first < band[1] && first + rows > band[0]) return true;
  return false;
}

class AttnInputQ4Q5Parity : public ::testing::Test {
 protected:
  AttnInputQ4Q5Parity() : rng_(5), parents_(kRows, kRows, kBands, kBands, rng_) {
    x_ = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * kMaxT, "x");
    fill_bf16(x_, static_cast<std::size_t>(kK) * kMaxT, rng_, -1.0f, 1.0f);
    buffers_.compare_only(x_, {{0, 0, Element::Bytes}});
  }
  ~AttnInputQ4Q5Parity() override { sim::set_block_sample({}); }

  void expect_case(int t) {
    SCOPED_TRACE("T " + std::to_string(t));
    const std::int32_t schedule = ops::detail::plan_q4q5_attn_input({kK, kSplit, 1024, kK, t});
    std::array<SmallTRounding, 2> rounding{SmallTRounding{LinearArithmetic::Bf16Weight, {}},
                                           SmallTRounding{LinearArithmetic::Bf16Weight, {}}};
    int first_token = 0, bm = 0, last_tile = 0;
    if (schedule == 0) {
      const ops::detail::Q4Q5SmallTPlan plan = ops::detail::plan_q4q5_attn_small_t(t);
      rounding = {q4q5_small_t_rounding(plan.q4), q4q5_small_t_rounding(plan.q5)};
    } else {
      const auto config =
          ops::detail::rowsplit_grouped_config(ops::detail::q4q5_attn_grouped_schedule(schedule).tile);
      bm = config.row_tile;
      last_tile = (t - 1) / config.token_tile;
      first_token = last_tile * config.token_tile;
    }
    // Grouped blocks: jobs q (6144 rows), k (1024), gate, v in order; the
    // per-parent launches number their two jobs like the first two. The
    // blocks at each side of the split run.
    const Q4Q5Parents::Bands checked = schedule == 0 ? kBands : Q4Q5Parents::Bands{kBands.front()};
    sim::set_block_sample([&](const std::string& kernel, const dim3& block) {
      const std::int64_t x = block.x;
      if (kernel.find("rowsplit_grouped_mma_kernel") == std::string::npos) {
        for (const int r : {1, 8, 16})
          if (meets_checked(x * r, r)) return true;
        return false;
      }
      if (static_cast<int>(block.y) != last_tile) return false;
      const std::int64_t q = kSplit / bm, k = 1024 / bm;
      for (const std::int64_t b : {q - 1, q, q + k + q - 1, q + k + q})
        if (x == b) return true;
      return false;
    });
    std::array<std::uint16_t*, 4> data{};
    std::array<Tensor, 4> planes{};
    const int rows[4] = {kSplit, 1024, kSplit, 1024};
    const char* names[4] = {"q", "k", "gate", "v"};
    for (int i = 0; i < 4; ++i) {
      data[i] = buffers_.allocate<std::uint16_t>(static_cast<std::size_t>(rows[i]) * t, names[i]);
      // Planes q, k come from the Q4 parent, gate, v from the Q5 parent.
      if (!rounding[static_cast<std::size_t>(i / 2)].exact())
        buffers_.tolerate(data[i], Element::Bf16, 2e-3, 1.0 / 128);
      std::vector<DeviceBuffers::Range> ranges;
      const int base = i % 2 == 0 ? 0 : kSplit;
      for (const auto& band : checked) {
        const int lo = std::max(band[0], base) - base, hi = std::min(band[1], base + rows[i]) - base;
        for (int c = first_token; lo < hi && c < t; ++c) {
          const std::size_t at = static_cast<std::size_t>(c) * rows[i];
          ranges.push_back({(at + lo) * 2, (at + hi) * 2, Element::Bf16});
        }
      }
      buffers_.compare_only(data[i], ranges);
      planes[i] = tensor(data[i], DType::BF16, {rows[i], t});
    }
    const Tensor xt = tensor(x_, DType::BF16, {kK, t});
    buffers_.expect_parity(
        [&] {
          // Parent rows below the split land in plane 2 parent, the others in 2 parent + 1.
          for (int parent = 0; parent < 2; ++parent) {
            for (const auto& band : checked) {
              const SmallTRounding& kernel = rounding[static_cast<std::size_t>(parent)];
              parents_.reference(
                  parent, band[0], band[1], x_, t, kernel.arithmetic,
                  [&](int r, const std::vector<std::uint16_t>& values) {
                    const int plane = 2 * parent + (r >= kSplit ? 1 : 0);
                    const int row = r >= kSplit ? r - kSplit : r;
                    for (int c = 0; c < t; ++c)
                      data[static_cast<std::size_t>(plane)][static_cast<std::size_t>(c) * rows[plane] + row] =
                          values[c];
                  },
                  kernel.lanes);
            }
          }
        },
        [&] {
          ops::detail::emulated_run_q4q5_attn_input(schedule, xt, parents_.parent(0), parents_.parent(1),
                                                    planes[0], planes[2], planes[1], planes[3],
                                                    buffers_.stream());
        });
    sim::set_block_sample({});
  }

  std::mt19937 rng_;
  Q4Q5Parents parents_;
  DeviceBuffers buffers_;
  std::uint16_t* x_ = nullptr;
};

// Every T of the unit: the sliced-K and the Q5 direct SIMT are compiled for
// each exact T.
TEST_F(AttnInputQ4Q5Parity, SmallTKernelsOfBothParents) {
  for (int t = 1; t <= 12; ++t) expect_case(t);
}

// Every compiled variant of the four-job and the per-parent launches: each
// tile's guarded variant and, where it has one, its full-token variant (the
// 128-token tile's full variant runs in the GDN input's test; the band
// edges are the plan's, tested without a device).
TEST_F(AttnInputQ4Q5Parity, GroupedMmaTiles) {
  for (const int t : {13, 32, 33, 64, 65, 105, 129, 192}) expect_case(t);
}

// The Q4 GEMV, the Q5 GEMV in both scale-copy forms (a 16-byte aligned scale
// plane: two 16-byte copies; one only 4-byte aligned: eight 4-byte copies),
// the Q5 staged SIMT at a K its ring stages whole (2048), in part with a
// scalar tail (1000: 14 groups staged, 2 in the tail, the last one partial)
// and not at all (5119: no multiple of 8; the last pair has one element),
// and the Q5 direct SIMT for its exact T, with cancelling rows: each
// matches the reference in the kernel's lane order bit for bit.
TEST(Q4Q5SmallTKernels, RowWarpKernelsFollowTheirLaneOrder) {
  using K = ops::detail::Q4Q5SmallTKernel;
  struct Case {
    K kernel;
    int k, t;
    std::uint64_t scale_shift;
  };
  constexpr int kN = 20;
  std::mt19937 rng(13);
  for (const Case& c : {Case{K::Q4Gemv, 5120, 1, 0}, Case{K::Q5Gemv, 5120, 1, 0}, Case{K::Q5Gemv, 5120, 1, 4},
                        Case{K::Q5Simt4, 2048, 5, 0}, Case{K::Q5Simt8, 1000, 3, 0},
                        Case{K::Q5Simt4, 5119, 2, 0}, Case{K::Q5Direct7, 5120, 7, 0}}) {
    SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(c.kernel)) + " K " + std::to_string(c.k) +
                 " T " + std::to_string(c.t) + " scales +" + std::to_string(c.scale_shift));
    const Format format{c.kernel == K::Q4Gemv ? QType::Q4_G64_FP16 : QType::Q5_G64_FP16};
    DeviceBuffers b;
    const auto plane = [&](std::int64_t bytes, const char* name) {
      auto* data = b.allocate<std::uint8_t>(static_cast<std::size_t>(bytes) + 16, name);
      b.compare_only(data, {{0, 0, Element::Bytes}});
      return reinterpret_cast<std::uint64_t>(data);
    };
    const std::uint64_t codes = plane(kN * format.row_bytes(c.k), "codes");
    const std::uint64_t high = plane(kN * format.high_bytes(c.k), "high");
    const std::uint64_t scales = plane(kN * format.scale_bytes(c.k), "scales") + c.scale_shift;
    const Weight weight = format.weight(codes, high, scales, kN, c.k);
    format.fill(weight, 0, rng);
    auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(c.k) * c.t, "x");
    fill_bf16(x, static_cast<std::size_t>(c.k) * c.t, rng, -1.0f, 1.0f);
    b.compare_only(x, {{0, 0, Element::Bytes}});
    cancel_in_pairs(format, weight, x, c.t);
    auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(kN) * c.t, "out");
    const SmallTRounding rounding = q4q5_small_t_rounding(c.kernel);
    b.expect_parity(
        [&] {
          ops::reference::LinearProblem p;
          p.weight = &weight;
          p.x = x;
          p.tokens = c.t;
          p.out = out;
          p.out_token_stride = kN;
          p.arithmetic = rounding.arithmetic;
          p.lanes = rounding.lanes;
          ops::reference::linear(p);
        },
        [&] {
          const Tensor planes = tensor(out, DType::BF16, {kN, c.t});
          ops::detail::launch_q4q5_small_t(c.kernel, tensor(x, DType::BF16, {c.k, c.t}), weight,
                                           ops::detail::q4q5_split_output(planes, nullptr), b.stream());
        });
  }
}

}  // namespace
}  // namespace drelix::emulation
