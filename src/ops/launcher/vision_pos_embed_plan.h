#pragma once
// The launch plan of ops::vision_pos_embed_add and its backend run (defined
// by the device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class VisionPosEmbedRoute : std::uint8_t {
  D1152Block = 0,  // vision_pos_embed_add_d1152_kernel<128>: a block per patch
  D1152Warp = 1,   // vision_pos_embed_add_d1152_warp_kernel: S warps per patch
  Generic = 2,     // vision_pos_embed_add_kernel: grid-stride over D x P
};

struct VisionPosEmbedPlan {
  VisionPosEmbedRoute route = VisionPosEmbedRoute::Generic;
  std::int64_t d = 0;
  std::int64_t rows = 0;     // R
  std::int64_t patches = 0;  // P
  std::int32_t warps_per_patch = 0;
  KernelLaunch launch;
};

// Requires d >= 1, rows >= 1, patches >= 1.
VisionPosEmbedPlan plan_vision_pos_embed_add(std::int64_t d, std::int64_t rows, std::int64_t patches,
                                             bool aligned4);

void run_vision_pos_embed_add(const VisionPosEmbedPlan& plan, const drelix::Tensor& table,
                              const drelix::Tensor& indices, const drelix::Tensor& weights,
                              const drelix::Tensor& x, cudaStream_t stream);

}  // namespace ops::detail
