// Tile and band tables of the dynamic grouped convolution.
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_plan.h"

#include <stdexcept>

#include "core/shape_admission.h"

namespace ops {
namespace {

struct PartialRow {
  std::int32_t max_tokens, rows_tile, token_tile, splits;
  std::uint32_t threads;
  const char* kernel;
};

constexpr PartialRow kPartial[] = {
    {8, 16, 8, 8, 32, "dynamic_grouped_conv_prepare_partial_kernel<16,8,8>"},
    {16, 16, 16, 8, 64, "dynamic_grouped_conv_prepare_partial_kernel<16,16,8>"},
    {32, 16, 32, 8, 128, "dynamic_grouped_conv_prepare_partial_kernel<16,32,8>"},
    {48, 16, 48, 8, 192, "dynamic_grouped_conv_prepare_partial_kernel<16,48,8>"},
    {96, 32, 32, 4, 256, "dynamic_grouped_conv_prepare_partial_kernel<32,32,4>"},
    {128, 32, 64, 4, 256, "dynamic_grouped_conv_prepare_partial_kernel<32,64,4>"},
};

// Per band of 8 tokens: (warps, stages, weight cache) for C = 4096 and 17408.
struct BandRow {
  std::int32_t warps[2], stages[2], cache[2];
};

constexpr BandRow kBands[11] = {
    {{8, 8}, {2, 2}, {0, 0}}, {{8, 8}, {2, 2}, {0, 0}}, {{8, 8}, {2, 2}, {0, 0}}, {{8, 8}, {2, 2}, {1, 0}},
    {{8, 4}, {2, 3}, {1, 0}}, {{4, 4}, {3, 3}, {0, 0}}, {{4, 4}, {3, 3}, {1, 0}}, {{4, 4}, {3, 3}, {1, 0}},
    {{4, 4}, {3, 3}, {1, 0}}, {{4, 4}, {3, 3}, {1, 0}}, {{4, 4}, {3, 3}, {1, 0}},
};

constexpr const char* kBandKernels[11] = {
    "q8_a16_sliced_k_mma_kernel<LinearBf16Output,8>",  "q8_a16_sliced_k_mma_kernel<LinearBf16Output,16>",
    "q8_a16_sliced_k_mma_kernel<LinearBf16Output,24>", "q8_a16_sliced_k_mma_kernel<LinearBf16Output,32>",
    "q8_a16_sliced_k_mma_kernel<LinearBf16Output,40>", "q8_a16_sliced_k_mma_kernel<LinearBf16Output,48>",
    "q8_a16_sliced_k_mma_kernel<LinearBf16Output,56>", "q8_a16_sliced_k_mma_kernel<LinearBf16Output,64>",
    "q8_a16_sliced_k_mma_kernel<LinearBf16Output,72>", "q8_a16_sliced_k_mma_kernel<LinearBf16Output,80>",
    "q8_a16_sliced_k_mma_kernel<LinearBf16Output,88>",
};

std::uint32_t ceil_div(std::int32_t a, std::int32_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }

}  // namespace

bool dgc_admits_channels(std::int32_t h) {
  return drelix::admits_kernel_shape(h == kDgcChannels) && h >= 16 && h <= kDgcChannels && h % 16 == 0;
}

bool dgc_admits_input_width(std::int32_t c) {
  return drelix::admits_kernel_shape(c == 4096 || c == 17408) && c > 0 && c % 32 == 0;
}

DgcPartialTile plan_dgc_partial(std::int32_t t, std::int32_t rows) {
  for (const PartialRow& r : kPartial) {
    if (t < 1 || t > r.max_tokens) continue;
    DgcPartialTile tile{r.rows_tile, r.token_tile, r.splits, {}};
    tile.launch.kernel = r.kernel;
    tile.launch.grid = LaunchDim{ceil_div(rows, r.rows_tile), ceil_div(t, r.token_tile),
                                 static_cast<std::uint32_t>(r.splits)};
    tile.launch.block = LaunchDim{r.threads, 1, 1};
    return tile;
  }
  throw std::logic_error("dynamic grouped conv prepare: invalid production tile");
}

KernelLaunch plan_dgc_prepare_finish(std::int32_t w, std::int32_t b, bool nvfp4, std::int32_t groups) {
  KernelLaunch l;
  const bool wide = w > 8;
  if (nvfp4) {
    l.kernel = wide ? "nvfp4_dynamic_grouped_conv_prepare_finish_kernel<16>"
                    : "nvfp4_dynamic_grouped_conv_prepare_finish_kernel<8>";
  } else {
    l.kernel = wide ? "dynamic_grouped_conv_prepare_reduce_kernel<16>"
                    : "dynamic_grouped_conv_prepare_reduce_kernel<8>";
  }
  l.grid = LaunchDim{static_cast<std::uint32_t>(groups), static_cast<std::uint32_t>(b), 1};
  l.block = LaunchDim{wide ? 256u : 128u, 1, 1};
  return l;
}

DgcQ8Band plan_dgc_q8_band(std::int32_t c, std::int32_t t, std::int32_t h) {
  DgcQ8Band band;
  if (t < 1) throw std::logic_error("linear dynamic grouped conv add: invalid W/B profile");
  if ((c != 4096 && c != 17408) || h != kDgcChannels) {
    band.generic = band.linear = true;
    return band;
  }
  if (t > 88) {
    band.generic = true;
    return band;
  }
  const int i = (t - 1) / 8, col = c == 4096 ? 0 : 1;
  band.tile_columns = 8 * (i + 1);
  band.warps = kBands[i].warps[col];
  band.stages = kBands[i].stages[col];
  band.weight_cache = kBands[i].cache[col];
  band.launch.kernel = kBandKernels[i];
  band.launch.grid = LaunchDim{kDgcChannels / 16, ceil_div(t, band.tile_columns), 1};
  band.launch.block = LaunchDim{band.warps == 8 ? 256u : 128u, 1, 1};
  if (band.tile_columns == 88) {
    band.launch.dynamic_shared_bytes = 49408;
    band.launch.raises_shared_limit = true;
  }
  return band;
}

KernelLaunch plan_dgc_add_finish(std::int32_t t, std::int32_t channels) {
  KernelLaunch l;
  l.kernel = "finish_kernel";
  l.grid = LaunchDim{ceil_div(channels, 256), static_cast<std::uint32_t>(t), 1};
  l.block = LaunchDim{256, 1, 1};
  return l;
}

}  // namespace ops
