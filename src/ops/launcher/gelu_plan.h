#pragma once
// The launch plan of ops::gelu and its backend run (defined by the device
// backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class GeluRoute : std::uint8_t {
  Bf16x8 = 0,  // gelu_bf16x8_kernel<tanh, 256>
  Bf16x2 = 1,  // gelu_bf16x2_kernel<tanh, 256>, odd last element separately
  Scalar = 2,  // gelu_kernel<tanh>
};

struct GeluPlan {
  GeluRoute route = GeluRoute::Scalar;
  bool tanh_form = false;
  std::int64_t elements = 0;
  KernelLaunch launch;
};

// Requires elements >= 1.
GeluPlan plan_gelu(std::int64_t elements, std::uint64_t x_data, bool tanh_form);

void run_gelu(const GeluPlan& plan, const drelix::Tensor& x, cudaStream_t stream);

}  // namespace ops::detail
