#pragma once
// Plans of the dynamic grouped convolution: the partial-projection tile of the
// prepare's BF16 path, the Q8 output-projection band of the add, and the
// per-group and per-channel finishing launches. Pure host code.

#include <cstdint>

#include "ops/launcher/launch_plan.h"

namespace ops {

inline constexpr std::int32_t kDgcChannels = 5120;
inline constexpr std::int32_t kDgcGroups = 320;
inline constexpr std::int32_t kDgcProjectionRows = 1280;

// Channel counts the kernels are built for: H = 5120 residual channels
// (groups of 16, four delta blocks of H / 16 rows) and the add's inputs C =
// 4096 or 17408. Under structural admission any H that is a multiple of 16
// up to 5120 (the workspace companions are sized for 5120) and any C that is
// a positive multiple of 32 (the Q8 scale group).
bool dgc_admits_channels(std::int32_t h);
bool dgc_admits_input_width(std::int32_t c);

struct DgcPartialTile {
  std::int32_t rows_tile = 0;
  std::int32_t token_tile = 0;
  std::int32_t splits = 0;
  KernelLaunch launch;
};

// The K-split partial projection for T = W x B tokens (1..128) over the
// `rows` delta rows; std::logic_error "dynamic grouped conv prepare: invalid
// production tile" otherwise.
DgcPartialTile plan_dgc_partial(std::int32_t t, std::int32_t rows = kDgcProjectionRows);

// The reduce (BF16 path) or finish (NVFP4 path) launch: <8> with 128 threads
// for W <= 8, <16> with 256 threads above, grid (groups, B).
KernelLaunch plan_dgc_prepare_finish(std::int32_t w, std::int32_t b, bool nvfp4,
                                     std::int32_t groups = kDgcGroups);

// The Q8 output projection of the add for T tokens: the sliced-K band of the
// token count (T <= 88) or the generic Q8 MMA launch (T > 88). A C the
// bands are not built for, or an H but 5120 (structural admission only),
// goes to the linear layer instead (`linear`).
struct DgcQ8Band {
  bool generic = false;
  bool linear = false;  // implies generic
  std::int32_t tile_columns = 0;
  std::int32_t warps = 0;
  std::int32_t stages = 0;
  std::int32_t weight_cache = 0;
  KernelLaunch launch;  // unset for the generic launch
};
DgcQ8Band plan_dgc_q8_band(std::int32_t c, std::int32_t t, std::int32_t h = kDgcChannels);

// The add's finish: grid (H / 256 rounded up, T), 256 threads.
KernelLaunch plan_dgc_add_finish(std::int32_t t, std::int32_t channels = kDgcChannels);

}  // namespace ops
