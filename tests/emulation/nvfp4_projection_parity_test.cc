// Parity of the NVFP4 projection units (the attention input parent [14336,
// 5120] into q, k, gate, v, the GDN input parent [16384, 5120] into qkv, z,
// and the DFlash2 parent [6144, 5120] into q, k, v) with the reference
// linear algebra: every launch of the band tables (GEMV, small-T SIMT,
// each sliced-K, A16 MMA and A4 MMA instance, the TMA kernels of both token
// tiles, every DFlash2 chunk width) once, through the route's step. Each step is one launch over the parent
// whose output sends each row to its plane, so what can go wrong is where a
// row goes: the first and last 8 rows of every plane (parent rows 6144 and
// 7168 land in row 0 of k and of gate) are compared, for the last token
// tile, against the reference in the kernel's rounding over those first 8
// rows and the 128-row window that holds the last ones (the TMA kernels,
// whose blocks are costly to emulate: the first rows of every plane).
// Parents exist only at full size: the weight is reserved address space
// filled in the 128-row windows at both ends of every plane, and launches
// run only the blocks that write the compared rows. The A4 path quantises
// on the host in both runs.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/gdn_conv_case.h"
#include "emulation/nvfp4_planes.h"
#include "emulation/parity.h"
#include "ops/attn_input_proj/nvfp4/nvfp4_projection_units.h"
#include "ops/gdn_input_proj/gdn_projected_conv_plan.h"
#include "ops/gdn_input_proj/host/gdn_fused_conv_finish.h"
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_fused.h"
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_post.h"
#include "ops/linear/linear_test_support.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/reference/reference_linear.h"

// The host reference of the projected convolution under its own name (the
// unit headers declare the emulated kernels' runs).
#undef run_gdn_projected_conv
namespace ops::detail {
void run_gdn_projected_conv(const GdnProjectedConvPlan& plan, const drelix::Tensor& projected,
                            const GdnConvOperands& conv, cudaStream_t stream);
}  // namespace ops::detail

namespace drelix::emulation {
namespace {

using ops::detail::Nvfp4Kind;
using ops::detail::Nvfp4Projection;
using ops::detail::Nvfp4ProjectionStep;
using ops::reference::LinearArithmetic;

constexpr int kK = 5120, kEdge = 8;

struct Problem {
  const char* name;
  std::vector<int> plane_rows;
};
const Problem kAttention{"attention", {6144, 1024, 6144, 1024}};
const Problem kGdn{"gdn", {10240, 6144}};
const Problem kDflash2{"dflash2", {4096, 1024, 1024}};

// Where a block's parent rows start and whether it holds the last token
// tile, for one launch geometry (or, by kernel, for the launches of a call).
struct BlockRows {
  std::int64_t first, rows;
  bool last_tokens;
};
using Mapping = std::function<BlockRows(const std::string& kernel, const dim3&)>;

Mapping gemv() {
  return [](const std::string&, const dim3& b) { return BlockRows{128 * (b.x / 8), 128, true}; };
}
Mapping rows(int row_tile, int token_blocks) {
  return [=](const std::string&, const dim3& b) {
    return BlockRows{static_cast<std::int64_t>(b.x / token_blocks) * row_tile, row_tile, true};
  };
}
Mapping tiled(int row_tile, int token_blocks) {
  return [=](const std::string&, const dim3& b) {
    return BlockRows{static_cast<std::int64_t>(b.x) * row_tile, row_tile,
                     static_cast<int>(b.y) == token_blocks - 1};
  };
}
// The TMA kernel walks the token tiles of a row block in consecutive
// linear blocks.
Mapping tma(int row_blocks, int token_blocks) {
  return [=](const std::string&, const dim3& b) {
    const int linear = static_cast<int>(b.y) * row_blocks + static_cast<int>(b.x);
    return BlockRows{128 * static_cast<std::int64_t>(linear / token_blocks), 128,
                     linear % token_blocks == token_blocks - 1};
  };
}

class Nvfp4ProjectionParity : public ::testing::Test {
 protected:
  // A full-size parent, random in the 128-row windows at both ends of every
  // plane.
  void make_weight(const Problem& problem, std::mt19937& rng, std::vector<int> extra_windows = {}) {
    n_ = 0;
    for (const int r : problem.plane_rows) n_ += r;
    planes_ = std::make_unique<Nvfp4Planes>(n_, kK);
    weight_ = planes_->rows(0, n_);
    filled_ = windows(problem);
    filled_.insert(filled_.end(), extra_windows.begin(), extra_windows.end());
    for (const int first : filled_) planes_->fill(first, 128, rng);
  }

  // Parent rows of the 128-row windows: the first and last of each plane.
  static std::vector<int> windows(const Problem& problem) {
    std::vector<int> out;
    int first = 0;
    for (const int r : problem.plane_rows) {
      out.push_back(first);
      out.push_back(first + r - 128);
      first += r;
    }
    return out;
  }

  // Runs the unit (`run`) and the reference for T tokens; `mappings` are the
  // launch geometries that may run, `t0` the first token compared; with
  // `first_rows_only` only the first rows of each plane are compared.
  void expect(const Problem& problem, int t, int t0, LinearArithmetic arithmetic,
              const Nvfp4ProjectionStep* a4_step, const std::vector<Mapping>& mappings,
              const std::function<void(const Tensor&, const ops::detail::AttnInputPlanes&,
                                       const ops::detail::Nvfp4A4Workspace*, cudaStream_t)>& run,
              std::mt19937& rng, bool first_rows_only = false) {
    SCOPED_TRACE(std::string(problem.name) + " T " + std::to_string(t));
    DeviceBuffers buffers;
    auto* x = buffers.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * t, "x");
    fill_bf16(x + static_cast<std::size_t>(t0) * kK, static_cast<std::size_t>(t - t0) * kK, rng, -1.0f, 1.0f);
    ops::detail::AttnInputPlanes out;
    std::vector<std::uint16_t*> data;
    for (std::size_t i = 0; i < problem.plane_rows.size(); ++i) {
      const int rows = problem.plane_rows[i];
      auto* plane =
          buffers.allocate<std::uint16_t>(static_cast<std::size_t>(rows) * t, "plane " + std::to_string(i));
      buffers.tolerate(plane, Element::Bf16, 2e-3, 1.0 / 128);
      std::vector<DeviceBuffers::Range> ranges;
      for (int c = t0; c < t; ++c) {
        const std::size_t at = static_cast<std::size_t>(c) * rows * 2;
        ranges.push_back({at, at + kEdge * 2, Element::Bf16});
        if (!first_rows_only) ranges.push_back({at + (rows - kEdge) * 2, at + rows * 2, Element::Bf16});
      }
      buffers.compare_only(plane, ranges);
      out.planes[i] = tensor(plane, DType::BF16, {rows, t});
      data.push_back(plane);
    }
    out.count = static_cast<int>(problem.plane_rows.size());
    ops::detail::Nvfp4A4Workspace activations;
    if (a4_step != nullptr) {
      const std::size_t tokens = (static_cast<std::size_t>(t) + 255) / 256 * 256;
      activations.codes = buffers.allocate<std::uint8_t>(static_cast<std::size_t>(t) * kK / 2, "codes");
      activations.scale_bytes = tokens * kK / 16;
      activations.scales = buffers.allocate<std::uint8_t>(activations.scale_bytes, "scales");
    }
    // The compared parent rows: the first and last kEdge of each plane.
    std::vector<std::array<std::int64_t, 2>> compared;
    std::int64_t start = 0;
    for (const int rows : problem.plane_rows) {
      compared.push_back({start, start + kEdge});
      if (!first_rows_only) compared.push_back({start + rows - kEdge, start + rows});
      start += rows;
    }
    sim::set_block_sample([&](const std::string& kernel, const dim3& block) {
      for (const Mapping& m : mappings) {
        const BlockRows r = m(kernel, block);
        if (!r.last_tokens) continue;
        for (const auto& [lo, hi] : compared) {
          if (r.first < hi && r.first + r.rows > lo) return true;
        }
      }
      return false;
    });
    const Tensor xt = tensor(x, DType::BF16, {kK, t});
    buffers.expect_parity(
        [&] {
          if (a4_step != nullptr) {
            ops::detail::nvfp4_a4_quantize(xt, weight_, activations, a4_step->layout, buffers.stream());
            ASSERT_EQ(cudaStreamSynchronize(buffers.stream()), cudaSuccess);
          }
          int first = 0;
          for (std::size_t i = 0; i < problem.plane_rows.size(); ++i) {
            const int rows = problem.plane_rows[i];
            for (const int at : {0, rows - 128}) {
              if (first_rows_only && at != 0) continue;
              // A plane starts a scale tile: its first rows are a weight of
              // their own; its last ones lie inside their tile's window.
              const Weight w = planes_->rows(first + at, at == 0 ? kEdge : 128);
              ops::reference::LinearProblem p;
              p.weight = &w;
              p.x = x + static_cast<std::size_t>(t0) * kK;
              p.tokens = t - t0;
              p.out = data[i] + static_cast<std::size_t>(t0) * rows + at;
              p.out_token_stride = rows;
              p.arithmetic = arithmetic;
              if (a4_step != nullptr) {
                p.a4_scale_layout = a4_step->layout;
                p.activation_codes = activations.codes + static_cast<std::size_t>(t0) * kK / 2;
                p.activation_scales = activations.scales + static_cast<std::size_t>(t0) * kK / 16;
              }
              ops::reference::linear(p);
            }
            first += rows;
          }
        },
        [&] { run(xt, out, a4_step != nullptr ? &activations : nullptr, buffers.stream()); });
    sim::set_block_sample({});
  }

  // One call of the projection's route step at T tokens.
  void expect_step(const Problem& problem, Nvfp4Projection projection, bool a4, int t, std::mt19937& rng) {
    const Nvfp4ProjectionStep step = ops::detail::plan_nvfp4_projection(projection, a4, t);
    std::vector<Mapping> mappings;
    int t0 = 0;
    LinearArithmetic arithmetic = a4 ? LinearArithmetic::A4Activations : LinearArithmetic::Bf16Weight;
    if (step.tma) {
      const int tile = step.layout == ops::Nvfp4ScaleLayout::Tiles128 ? 128 : 256;
      const int token_blocks = (t + tile - 1) / tile;
      t0 = (token_blocks - 1) * tile;
      mappings.push_back(tma(n_ / 128, token_blocks));
    } else {
      const auto& shape = ops::detail::kNvfp4Instances[step.instance].shape;
      if (shape.kind == Nvfp4Kind::Gemv) {
        mappings.push_back(gemv());
        arithmetic = LinearArithmetic::Fp32WeightChain;
      } else if (shape.kind == Nvfp4Kind::Simt) {
        mappings.push_back(rows(shape.row_tile, shape.token_blocks));
        arithmetic = LinearArithmetic::Fp32WeightChain;
      } else {
        const int token_blocks = (t + shape.token_tile - 1) / shape.token_tile;
        t0 = (token_blocks - 1) * shape.token_tile;
        mappings.push_back(tiled(shape.row_tile, token_blocks));
      }
    }
    const bool gdn = projection == Nvfp4Projection::GdnInput;
    expect(
        problem, t, t0, arithmetic, a4 ? &step : nullptr, mappings,
        [&](const Tensor& x, const ops::detail::AttnInputPlanes& planes,
            const ops::detail::Nvfp4A4Workspace* activations, cudaStream_t stream) {
          ops::detail::emulated_run_nvfp4_projection(step, x, weight_, planes, activations, gdn, stream);
        },
        rng, step.tma);
  }

  // Every launch of the projection's band tables once (each segmented
  // instance, each TMA geometry and layout), at the first T that reaches it;
  // an A16 or A4 MMA instance also at the first T of its band that is a
  // whole number of token tiles (its complete variant).
  void expect_every_step(const Problem& problem, Nvfp4Projection projection, bool a4, std::mt19937& rng) {
    using Key = std::tuple<bool, int, int, int>;
    auto key_of = [](const Nvfp4ProjectionStep& step) {
      return step.tma ? Key{true, 0, step.tma_geometry, static_cast<int>(step.layout)}
                      : Key{false, step.instance, 0, 0};
    };
    std::set<Key> seen, complete;
    for (int t = a4 && projection == Nvfp4Projection::AttentionInput ? 4 : 1; t <= 1024; ++t) {
      const Nvfp4ProjectionStep step = ops::detail::plan_nvfp4_projection(projection, a4, t);
      const Key key = key_of(step);
      const bool first = seen.insert(key).second;
      bool whole = false;
      if (!step.tma) {
        const auto& shape = ops::detail::kNvfp4Instances[step.instance].shape;
        whole = (shape.kind == Nvfp4Kind::A16Mma || shape.kind == Nvfp4Kind::A4Mma) &&
                t % shape.token_tile == 0 && complete.insert(key).second;
      }
      if (!first && !whole) continue;
      SCOPED_TRACE(std::string(a4 ? "A4" : "A16") + (first ? " first T " : " whole tiles T ") +
                   std::to_string(t));
      expect_step(problem, projection, a4, t, rng);
    }
  }

  std::unique_ptr<Nvfp4Planes> planes_;
  std::vector<int> filled_;  // the first rows of the random 128-row windows
  std::int32_t n_ = 0;
  Weight weight_;
};

// Both paths: the GEMV (1 token), the small-T SIMT (2), every sliced-K and
// A16 MMA band; the A4 MMA bands from 4 tokens and the TMA kernels of 128
// and 256 tokens (from 512 and 1024).
TEST_F(Nvfp4ProjectionParity, AttentionInputPlanesOfEveryLaunch) {
  std::mt19937 rng(41);
  make_weight(kAttention, rng);
  for (const bool a4 : {false, true}) expect_every_step(kAttention, Nvfp4Projection::AttentionInput, a4, rng);
}

// The A4 path from one token on; its TMA kernel from 512.
TEST_F(Nvfp4ProjectionParity, GdnInputPlanesOfEveryLaunch) {
  std::mt19937 rng(42);
  make_weight(kGdn, rng);
  for (const bool a4 : {false, true}) expect_every_step(kGdn, Nvfp4Projection::GdnInput, a4, rng);
}

// The launch geometry of a DFlash2 chunk width's kernel (from its shape).
Mapping dflash2_chunk(int width) {
  const auto& shape = ops::detail::kNvfp4Instances[ops::detail::nvfp4_dflash2_attn_chunk(width)].shape;
  return shape.kind == Nvfp4Kind::Gemv ? gemv() : rows(shape.row_tile, shape.token_blocks);
}

// Chunks of at most 32 columns, each one launch over the three planes:
// every chunk width's kernel once (2 to 7 columns: 16 rows per block; 8 to
// 16: 32 rows; 17 to 20: 8 rows with 8 values per lane; 21 to 32: 8 rows),
// and a 32-wide chunk then a GEMV column (33). Each launch runs only the
// blocks of its own geometry that write the compared rows.
TEST_F(Nvfp4ProjectionParity, Dflash2ChunksOverTheThreePlanes) {
  std::mt19937 rng(43);
  make_weight(kDflash2, rng);
  for (int t = 2; t <= 33; ++t) {
    Mapping mapping = dflash2_chunk(std::min(t, 32));
    if (t > 32) {
      // The GEMV column's launch is told apart by its kernel's schedule.
      mapping = [wide = mapping, column = dflash2_chunk(t - 32)](const std::string& kernel, const dim3& b) {
        return kernel.find("GemvSchedule") != std::string::npos ? column(kernel, b) : wide(kernel, b);
      };
    }
    expect(
        kDflash2, t, 0, LinearArithmetic::Fp32WeightChain, nullptr, {mapping},
        [&](const Tensor& x, const ops::detail::AttnInputPlanes& planes, const ops::detail::Nvfp4A4Workspace*,
            cudaStream_t stream) {
          ops::detail::emulated_run_nvfp4_dflash2_attn_input(x, weight_, planes, stream);
        },
        rng);
  }
}

// The fused convolution of one GDN row: the GEMV (W = 1) and the SIMT
// kernel of every W in both forms, valid counts below W, the history slot
// in place and elsewhere; and the B/W refusals.
TEST_F(Nvfp4ProjectionParity, FusedConvolutionFormsOfOneRow) {
  std::mt19937 rng(44);
  make_weight(kGdn, rng, {1920, 2048, 3968, 4096});
  const RowBands channels{{2040, 2056}, {4088, 4104}, {10232, 10240}};
  const RowBands z_rows{{0, 8}, {6136, 6144}};
  // The compared parent rows: the channels', then z's after them.
  RowBands compared_rows = channels;
  for (const auto& band : z_rows) compared_rows.push_back({10240 + band[0], 10240 + band[1]});
  DeviceBuffers buffers;
  auto* x = buffers.allocate<std::uint16_t>(static_cast<std::size_t>(kK) * 16, "x");
  fill_bf16(x, static_cast<std::size_t>(kK) * 16, rng, -1.0f, 1.0f);
  buffers.compare_only(x, {{0, 0, Element::Bytes}});
  std::vector<GdnConvCase> cases = {GdnConvCase{1, true, -1, 3}};
  for (int w = 2; w <= 16; ++w) {
    // Every third case a valid count below W; the history slots (W of the
    // 16) start at the source slot 3 for odd W up to 13, else end at the
    // last slot.
    const std::int32_t valid = w % 3 == 1 ? w / 2 : -1;
    cases.push_back({w, true, valid, w % 2 == 1 && w <= 13 ? 3 : 16 - w});
    cases.push_back({w, false, valid, 0});
  }
  for (const GdnConvCase& c : cases) {
    SCOPED_TRACE("W " + std::to_string(c.w) + (c.snapshot ? " snapshot" : " record"));
    const Mapping m = c.w == 1 ? gemv() : rows(8, 1);
    sim::set_block_sample([&](const std::string& kernel, const dim3& block) {
      const BlockRows r = m(kernel, block);
      for (const auto& band : compared_rows)
        if (r.first < band[1] && r.first + r.rows > band[0]) return true;
      return false;
    });
    Tensor zt;
    const ops::detail::GdnConvOperands conv = make_gdn_conv_case(buffers, c, channels, z_rows, rng, zt);
    const Tensor xt = tensor(x, DType::BF16, {kK, c.w, 1});
    buffers.expect_parity(
        [&] {
          // The fused reference over the parent's random windows only (the
          // other rows' weights are zero, so are their sums), each up to
          // its last compared row (a window starts a scale tile, so its
          // first rows are a weight of their own).
          std::vector<float> sums(static_cast<std::size_t>(n_) * c.w, 0.0f);
          for (const int first : filled_) {
            int used = 0;
            for (const auto& band : compared_rows) {
              if (band[0] < first + 128 && band[1] > first)
                used = std::max(used, std::min(band[1] - first, 128));
            }
            if (used == 0) continue;
            const Weight w = planes_->rows(first, used);
            ops::reference::LinearProblem p;
            p.weight = &w;
            p.x = x;
            p.tokens = c.w;
            p.out_token_stride = n_;
            p.arithmetic = LinearArithmetic::Fp32WeightChain;
            p.out_f32 = sums.data() + first;
            ops::reference::linear(p);
          }
          ops::detail::finish_gdn_fused_conv(sums.data(), zt, conv);
        },
        [&] { ops::detail::emulated_run_nvfp4_gdn_conv_fused(xt, weight_, zt, conv, buffers.stream()); });
  }
  sim::set_block_sample({});
  expect_fused_conv_refusals(
      [&](const Tensor& xt, const Tensor& zt, const ops::detail::GdnConvOperands& conv) {
        ops::detail::emulated_run_nvfp4_gdn_conv_fused(xt, weight_, zt, conv, buffers.stream());
      },
      x, kK, 17, "nvfp4");
}

// The convolution after a row's projection, chunked by 8 columns over the
// warps, against the projected convolution's reference: every chunk of a
// 20-column row (the last one ragged) in the record form, valid counts that
// end inside the second chunk with history slots elsewhere, and a short row
// whose history slot is its source.
TEST(Nvfp4GdnConvPostParity, ChunkedColumnsMatchTheSequentialConvolution) {
  constexpr int kC = 10240;
  std::mt19937 rng(45);
  DeviceBuffers buffers;
  const RowBands channels{{0, 16}, {2032, 2064}, {4080, 4112}, {10224, 10240}};
  for (const GdnConvCase& c :
       {GdnConvCase{20, false, -1, 0}, GdnConvCase{20, true, 9, 3}, GdnConvCase{4, true, -1, 3}}) {
    SCOPED_TRACE("W " + std::to_string(c.w) + (c.snapshot ? " snapshot" : " record"));
    Tensor zt;
    ops::detail::GdnConvOperands conv = make_gdn_conv_case(buffers, c, channels, {}, rng, zt);
    auto* projected = buffers.allocate<std::uint16_t>(static_cast<std::size_t>(kC) * c.w, "projected");
    fill_bf16(projected, static_cast<std::size_t>(kC) * c.w, rng, -2.0f, 2.0f);
    const Tensor plane = tensor(projected, DType::BF16, {kC, c.w, 1});
    // The record form's projection wrote the record: nothing is published.
    conv.record = Tensor();
    ASSERT_TRUE(ops::detail::nvfp4_gdn_conv_post_serves(conv));
    sim::set_block_sample([&](const std::string&, const dim3& block) {
      for (const auto& band : channels)
        if (32 * static_cast<int>(block.x) < band[1] && 32 * static_cast<int>(block.x) + 32 > band[0])
          return true;
      return false;
    });
    buffers.expect_parity(
        [&] {
          ops::detail::run_gdn_projected_conv(
              ops::detail::plan_gdn_projected_conv(kC, 2048, 2048, 6144, c.w, 1), plane, conv,
              buffers.stream());
        },
        [&] { ops::detail::emulated_run_nvfp4_gdn_conv_post(plane, conv, buffers.stream()); });
  }
  sim::set_block_sample({});
}

}  // namespace
}  // namespace drelix::emulation
