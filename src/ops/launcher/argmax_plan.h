#pragma once
// The launch plan of ops::argmax and its backend run (defined by the device
// backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class ArgmaxRoute : std::uint8_t {
  SingleTile = 0,   // argmax_kernel: one 512-thread block per column
  TiledAtomic = 1,  // per token slice: zero the outputs, argmax_tiled_atomic_kernel
};

struct ArgmaxPlan {
  ArgmaxRoute route = ArgmaxRoute::SingleTile;
  std::int64_t physical_rows = 0;
  std::int64_t valid_rows = 0;
  std::int64_t columns = 0;
  std::int32_t tile = 0;    // tiled: rows (and threads) per block
  std::int32_t slices = 1;  // tiled: token slices
  KernelLaunch launch;      // tiled: the launch of the first slice
};

// Requires 1 <= valid_rows <= physical_rows and columns >= 1.
ArgmaxPlan plan_argmax(std::int64_t physical_rows, std::int64_t valid_rows, std::int64_t columns);

void run_argmax(const ArgmaxPlan& plan, const drelix::Tensor& logits, const drelix::Tensor& out,
                cudaStream_t stream);

}  // namespace ops::detail
