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

struct DgcPartialTile {
  std::int32_t rows_tile = 0;
  std::int32_t token_tile = 0;
  std::int32_t splits = 0;
  KernelLaunch launch;
};

// The K-split partial projection for T = W x B tokens (1..128);
// std::logic_error "dynamic grouped conv prepare: invalid production tile"
// otherwise.
DgcPartialTile plan_dgc_partial(std::int32_t t);

// The reduce (BF16 path) or finish (NVFP4 path) launch: <8> with 128 threads
// for W <= 8, <16> with 256 threads above, grid (320, B).
KernelLaunch plan_dgc_prepare_finish(std::int32_t w, std::int32_t b, bool nvfp4);

// The Q8 output projection of the add for T tokens: the sliced-K band of the
// token count (T <= 88) or the generic Q8 MMA launch.
struct DgcQ8Band {
  bool generic = false;
  std::int32_t tile_columns = 0;
  std::int32_t warps = 0;
  std::int32_t stages = 0;
  std::int32_t weight_cache = 0;
  KernelLaunch launch;  // unset for the generic launch
};
DgcQ8Band plan_dgc_q8_band(std::int32_t c, std::int32_t t);

// The add's finish: grid (20, T), 256 threads.
KernelLaunch plan_dgc_add_finish(std::int32_t t);

}  // namespace ops
