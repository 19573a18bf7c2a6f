#pragma once
// The launch plan of ops::layer_norm and its backend run (defined by the
// device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class LayerNormRoute : std::uint8_t {
  D1152Warp = 0,  // layer_norm_d1152_warp_kernel<128>: one warp per row
  Block = 1,      // layer_norm_kernel<256>: one block per row
};

struct LayerNormPlan {
  LayerNormRoute route = LayerNormRoute::Block;
  std::int64_t d = 0;
  std::int64_t rows = 0;
  float eps = 0.0f;
  KernelLaunch launch;  // grid capped at the CUDA limit; kernels loop over rows
};

// Requires d >= 1 and 1 <= rows <= 4294967295.
LayerNormPlan plan_layer_norm(std::int64_t d, std::int64_t rows, float eps, bool aligned4);

void run_layer_norm(const LayerNormPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                    const drelix::Tensor& bias, const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops::detail
