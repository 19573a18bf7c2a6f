// Parity of the dynamic grouped convolution kernels with the operations'
// host reference (the entries; on the add's Q8 path the entry's projection,
// of the compared rows only, and its finish): the prepare's K-split partial
// projection and reduce at every production tile and the NVFP4 path's
// finish, the add's finish after the NVFP4 projection, after every Q8
// output-projection band and after the generic Q8 MMA launch above the
// bands (block-sampled at full size). The partial
// projection walks each K slice in ascending order, so every buffer is
// compared bit for bit.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backend/sim/block_sample.h"
#include "core/arena.h"
#include "core/numeric_codecs.h"
#include "emulation/host_dgc_add.h"
#include "emulation/parity.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_run.h"
#include "ops/launcher/rmsnorm.h"
#include "ops/linear/linear.h"
#include "ops/linear/q8/q8_bands.h"
#include "ops/linear/reference/weight_rows.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

struct Window {
  std::int32_t w, b;
};

// One output of the Q8 sliced-K projection in the kernel's summation order:
// warp w folds groups 2Wi + 2w and 2Wi + 2w + 1 of every chunk i of 64W
// columns into its total (a group's 32 exact products summed in K order,
// then one FMA with the group's scale), even warps add their odd neighbours
// and warp 0 adds the pairs in order.
float sliced_k_order_sum(const std::vector<float>& codes, const std::vector<float>& scales,
                         const std::uint16_t* x, std::int32_t k, std::int32_t warps) {
  std::vector<float> totals(static_cast<std::size_t>(warps), 0.0f);
  for (std::int32_t w = 0; w < warps; ++w) {
    for (std::int32_t i = 0; i < k / (64 * warps); ++i) {
      for (std::int32_t half = 0; half < 2; ++half) {
        const std::int32_t g = 2 * warps * i + 2 * w + half;
        float sum = 0.0f;
        for (std::int32_t e = 32 * g; e < 32 * g + 32; ++e) sum += codes[e] * bf16_to_float(x[e]);
        totals[w] = std::fma(sum, scales[g], totals[w]);
      }
    }
  }
  for (std::int32_t w = 0; w + 1 < warps; w += 2) totals[w] += totals[w + 1];
  float result = totals[0];
  for (std::int32_t w = 2; w < warps; w += 2) result += totals[w];
  return result;
}

// A Q8 output projection of `n` rows whose first `random_rows` rows hold
// random codes and the others zero codes (every row random scales): the add
// compares only the outputs of the first 16 rows, and drawing codes for all
// 5120 rows of both weights (110 million) took a large share of the test.
std::unique_ptr<linear_test::HostWeight> q8_projection(std::int64_t n, std::int64_t k,
                                                       std::int64_t random_rows, std::mt19937& rng) {
  std::vector<int> codes(static_cast<std::size_t>(n * k), 0);
  for (std::int64_t i = 0; i < random_rows * k; ++i)
    codes[static_cast<std::size_t>(i)] = static_cast<int>(rng() % 256) - 128;
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<std::uint16_t> scales(static_cast<std::size_t>(n * k / 32));
  for (auto& s : scales) s = float_to_fp16(0.001f + 0.02f * std::abs(unit(rng)));
  return linear_test::encode_weight(QType::Q8_G32_FP16, n, k, std::move(codes), scales, 3.0f, 0.75f);
}

// Operands of one call at H channels.
struct Operands {
  std::int32_t h, w, b;
  std::uint16_t *residual, *norm, *base, *prepared, *delta;

  Operands(DeviceBuffers& buffers, std::int32_t channels, Window window, std::mt19937& rng)
      : h(channels), w(window.w), b(window.b) {
    const std::size_t states = static_cast<std::size_t>(h) * w * b;
    residual = buffers.allocate<std::uint16_t>(states, "residual");
    norm = buffers.allocate<std::uint16_t>(h, "norm weight");
    base = buffers.allocate<std::uint16_t>(static_cast<std::size_t>(h) * 4, "base kernel");
    prepared = buffers.allocate<std::uint16_t>(states, "prepared");
    delta = buffers.allocate<std::uint16_t>(static_cast<std::size_t>(h / 16) * 2 * w * b, "finish delta");
    fill_bf16(residual, states, rng, -2.0f, 2.0f);
    fill_bf16(norm, h, rng, 0.5f, 1.5f);
    fill_bf16(base, static_cast<std::size_t>(h) * 4, rng, -1.0f, 1.0f);
    fill_bf16(delta, static_cast<std::size_t>(h / 16) * 2 * w * b, rng, -0.5f, 0.5f);
  }
  Tensor states(std::uint16_t* p) const { return tensor(p, DType::BF16, {h, w * b}); }
  Tensor cube(std::uint16_t* p) const { return tensor(p, DType::BF16, {h, w, b}); }
  ops::detail::DgcPrepareCall call() const {
    return {tensor(base, DType::BF16, {h, 2, 2}),
            tensor(prepared, DType::BF16, {h, w, b}),
            tensor(delta, DType::BF16, {h / 16, 2, w, b}),
            w,
            b,
            h};
  }
};

TEST(DynamicGroupedConvParity, PrepareAtEveryProductionTile) {
  // One window per tile row (T 2, 12, 32, 48, 49, 128) over W on both sides
  // of 8; one at full width; the NVFP4 path's finish at both widths of W.
  // At 1024 channels four warps walk K slices of four staged chunks, so each
  // buffer is refilled while other warps may still be behind.
  const struct {
    QType format;
    std::int32_t h;
    Window window;
  } cases[] = {{QType::BF16, 256, {2, 1}},  {QType::BF16, 256, {4, 3}},  {QType::BF16, 1024, {16, 2}},
               {QType::BF16, 256, {12, 4}}, {QType::BF16, 256, {7, 7}},  {QType::BF16, 256, {16, 8}},
               {QType::BF16, 5120, {3, 1}}, {QType::NVFP4, 512, {3, 2}}, {QType::NVFP4, 512, {16, 8}}};
  for (const auto& c : cases) {
    const bool nvfp4 = c.format == QType::NVFP4;
    SCOPED_TRACE(std::string(nvfp4 ? "NVFP4 " : "BF16 ") + std::to_string(c.h) + " channels, W " +
                 std::to_string(c.window.w) + ", B " + std::to_string(c.window.b));
    std::mt19937 rng(static_cast<unsigned>(c.h + c.window.w * 31 + c.window.b));
    DeviceBuffers buffers;
    const Operands o(buffers, c.h, c.window, rng);
    auto projection = linear_test::random_weight(c.format, c.h / 4, c.h, rng);
    const std::int32_t t = c.window.w * c.window.b;
    DeviceArena arena(ops::dynamic_grouped_conv_prepare_workspace(2, 16, 1, 8));
    const Tensor norm = tensor(o.norm, DType::BF16, {c.h});
    const Tensor base = tensor(o.base, DType::BF16, {c.h, 2, 2});
    buffers.expect_parity(
        [&] {
          ops::dynamic_grouped_conv_prepare(o.cube(o.residual), norm, 1e-6f, base, projection->weight,
                                            o.cube(o.prepared), o.call().finish_delta, arena,
                                            buffers.stream());
        },
        [&] {
          const ArenaMark mark = arena.mark();
          ops::rmsnorm(o.states(o.residual), norm, 1e-6f, false, o.states(o.prepared), buffers.stream());
          if (nvfp4) {
            const Tensor p = arena.allocate_tensor(DType::BF16, {c.h / 4, t});
            ops::linear_a16(o.states(o.prepared), projection->weight, p, buffers.stream());
            ops::detail::run_dgc_prepare_nvfp4_finish(o.call(), p, buffers.stream());
            return;
          }
          const ops::DgcPartialTile tile = ops::plan_dgc_partial(t, c.h / 4);
          const Tensor sums = arena.allocate_tensor(DType::FP32, {c.h / 4, t, tile.splits});
          ops::detail::run_dgc_prepare_bf16(o.call(), projection->weight, tile, sums, buffers.stream());
        });
  }
}

// The add through its NVFP4 path (the linear layer's projection, then the
// finish) and through the Q8 bands and the generic Q8 MMA launch. A Q8
// band runs the block of the first 16 output rows, the generic launch the
// blocks of the first 64, so only those residual rows compare, and the host
// projects only those rows; the finish runs its blocks of the first 256
// channels (of every token), which hold them.
TEST(DynamicGroupedConvParity, AddThroughEveryProjectionBand) {
  struct Case {
    QType format;
    std::int32_t h, c;
    Window window;
  };
  std::vector<Case> cases = {{QType::NVFP4, 256, 128, {2, 3}}, {QType::NVFP4, 256, 128, {16, 8}}};
  // T = W x B: the whole column tile of every band (8 to 88 columns, the
  // last with its raised shared-memory limit). Of the K 17408 bands, those
  // of 16, 48, 56 and 64 columns are the Q8 linear shape unit's and run in
  // its route parity test.
  for (std::int32_t columns = 8; columns <= 88; columns += 8) {
    const Window window = columns == 8 ? Window{8, 1} : Window{columns / 8, 8};
    cases.push_back({QType::Q8_G32_FP16, 5120, 4096, window});
    if (columns != 16 && (columns < 48 || columns > 64))
      cases.push_back({QType::Q8_G32_FP16, 5120, 17408, window});
  }
  // Above 88 tokens the generic Q8 MMA launch: a ragged token tile (96) and
  // two whole ones (128), at both widths.
  for (const Window window : {Window{16, 6}, Window{16, 8}}) {
    cases.push_back({QType::Q8_G32_FP16, 5120, 4096, window});
    cases.push_back({QType::Q8_G32_FP16, 5120, 17408, window});
  }
  std::mt19937 weight_rng(26);
  // Random codes in the compared rows' row tile and well past it.
  const auto q8 = q8_projection(5120, 4096, 256, weight_rng);
  const auto q8_wide = q8_projection(5120, 17408, 256, weight_rng);
  for (const Case& c : cases) {
    const bool nvfp4 = c.format == QType::NVFP4;
    const std::int32_t t = c.window.w * c.window.b;
    SCOPED_TRACE("C " + std::to_string(c.c) + ", T " + std::to_string(t));
    std::mt19937 rng(static_cast<unsigned>(c.c + t));
    DeviceBuffers buffers;
    const Operands o(buffers, c.h, c.window, rng);
    const auto nvfp4_weight = nvfp4 ? linear_test::random_weight(c.format, c.h, c.c, rng) : nullptr;
    const linear_test::HostWeight* weight = nvfp4         ? nvfp4_weight.get()
                                            : c.c == 4096 ? q8.get()
                                                          : q8_wide.get();
    auto* x = buffers.allocate<std::uint16_t>(static_cast<std::size_t>(c.c) * t, "x");
    fill_bf16(x, static_cast<std::size_t>(c.c) * t, rng, -1.0f, 1.0f);
    const Tensor xt = tensor(x, DType::BF16, {c.c, c.window.w, c.window.b});
    const Tensor base = tensor(o.base, DType::BF16, {c.h, 2, 2});
    const Tensor delta = o.call().finish_delta;
    // With room for the host's projection of the compared rows beside y.
    DeviceArena arena(ops::linear_dynamic_grouped_conv_add_workspace(c.c, 2, 16, 1, 8) + 64 * 128 * 2 + 256);
    std::uint16_t* projected = nullptr;
    const ops::DgcQ8Band band = ops::plan_dgc_q8_band(c.c, t);
    if (!nvfp4 && band.generic) {
      // The generic launch's first row tile (64 rows, every token tile)
      // against the host's projection of those rows; the MMA's summation
      // order differs from the reference's, so a projected value may round
      // one BF16 unit away, which the residual then carries.
      buffers.tolerate(o.residual, Element::Bf16, 2e-3, 1.0 / 128);
      std::vector<DeviceBuffers::Range> ranges;
      for (std::int32_t n = 0; n < t; ++n) {
        const std::size_t column = static_cast<std::size_t>(n) * c.h * 2;
        ranges.push_back({column, column + 2 * 64, Element::Bf16});
      }
      buffers.compare_only(o.residual, ranges);
      sim::set_block_sample([](const std::string& kernel, const dim3& block) {
        return (kernel.find("q8_a16_mma") == std::string::npos &&
                kernel.find("finish_kernel") == std::string::npos) ||
               block.x == 0;
      });
    } else if (!nvfp4) {
      // At K 17408 the kernel's K-slice sums can round a projected value one
      // BF16 unit away from the reference's single chain (seen at 88
      // columns): those rows compare within that unit, the K 4096 rows bit
      // for bit. The projection itself is checked bit for bit against its
      // sums in the kernel's order below, which shows the unit is the order.
      const bool wide = c.c == 17408;
      if (wide) buffers.tolerate(o.residual, Element::Bf16, 2e-3, 1.0 / 128);
      std::vector<DeviceBuffers::Range> ranges;
      for (std::int32_t n = 0; n < t; ++n) {
        const std::size_t column = static_cast<std::size_t>(n) * c.h * 2;
        ranges.push_back({column, column + 32, wide ? Element::Bf16 : Element::Bytes});
      }
      buffers.compare_only(o.residual, ranges);
      sim::set_block_sample([](const std::string& kernel, const dim3& block) {
        return (kernel.find("q8_a16_sliced_k") == std::string::npos &&
                kernel.find("finish_kernel") == std::string::npos) ||
               block.x == 0;
      });
    }
    buffers.expect_parity(
        [&] {
          if (nvfp4) {
            ops::linear_dynamic_grouped_conv_add(xt, weight->weight, base, delta, o.cube(o.residual), arena,
                                                 buffers.stream());
            return;
          }
          // The entry's Q8 path with the projection of the compared rows
          // alone: the projection of all 5120 was most of the test's time.
          const Tensor x_rows = tensor(x, DType::BF16, {c.c, t});
          host_dgc_q8_add_rows(x_rows, weight->weight, band.generic ? 64 : 16, band, base, delta,
                               o.cube(o.residual), c.window.w, arena, buffers.stream());
        },
        [&] {
          const ArenaMark mark = arena.mark();
          const Tensor y = arena.allocate_tensor(DType::BF16, {c.h, t});
          projected = reinterpret_cast<std::uint16_t*>(y.data);
          const Tensor x_rows = tensor(x, DType::BF16, {c.c, t});
          if (nvfp4) {
            ops::linear_a16(x_rows, weight->weight, y, buffers.stream());
          } else if (band.generic) {
            ops::detail::launch_q8_mma_64x64_k128(x_rows, weight->weight, y, buffers.stream());
          } else {
            ops::detail::run_dgc_q8_projection(x_rows, weight->weight, band, y, buffers.stream());
          }
          ops::detail::run_dgc_add_finish(y, base, delta, o.cube(o.residual), c.window.w, buffers.stream());
        });
    sim::set_block_sample({});
    if (c.c == 17408 && !band.generic) {
      // Warps of the K 17408 bands instantiated with the add (by tile width).
      const std::int32_t warps = ops::plan_dgc_q8_band(c.c, t).tile_columns <= 32 ? 8 : 4;
      std::vector<float> codes(static_cast<std::size_t>(c.c)), scales(static_cast<std::size_t>(c.c) / 32);
      for (std::int32_t row = 0; row < 16; ++row) {
        ops::reference::decode_weight_row_codes(weight->weight, row, codes.data());
        ops::reference::decode_weight_row_scales(weight->weight, row, scales.data());
        for (std::int32_t n = 0; n < t; ++n) {
          const float sum =
              sliced_k_order_sum(codes, scales, x + static_cast<std::size_t>(n) * c.c, c.c, warps);
          EXPECT_EQ(projected[static_cast<std::size_t>(n) * c.h + row], float_to_bf16(sum))
              << "row " << row << ", column " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace drelix::emulation
