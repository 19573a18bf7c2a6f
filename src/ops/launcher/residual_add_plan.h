#pragma once
// The launch plan of ops::residual_add and its backend run. The plan is pure
// host code; `run_residual_add` is provided by the device backend (the CUDA
// kernels, or the host reference enqueued on the stream).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class ResidualAddRoute : std::uint8_t {
  Bf16x8 = 0,  // 16-byte packs: every address 16-byte aligned and n % 8 == 0
  Bf16x2 = 1,  // element pairs: every address 4-byte aligned
  Scalar = 2,
};

struct ResidualAddPlan {
  ResidualAddRoute route = ResidualAddRoute::Scalar;
  std::int64_t elements = 0;
  KernelLaunch launch;
};

// Requires elements >= 1.
ResidualAddPlan plan_residual_add(std::int64_t elements, std::uint64_t x_data,
                                  std::uint64_t y_data);

// Enqueues the planned work on `stream`. Defined by the device backend.
void run_residual_add(const ResidualAddPlan& plan, const drelix::Tensor& x,
                      const drelix::Tensor& y, cudaStream_t stream);

}  // namespace ops::detail
