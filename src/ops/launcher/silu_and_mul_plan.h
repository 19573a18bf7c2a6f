#pragma once
// The launch plan of ops::silu_mul and its backend run (defined by the device
// backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class SiluMulRoute : std::uint8_t {
  Pairs = 0,         // gate and up contiguous, every address 4-byte aligned
  Scalar = 1,        // gate and up contiguous, some address not 4-byte aligned
  Dim0Split = 2,     // gate and up [D, T] views with packed rows: token-sliced
  StridedInput = 3,  // any other layout of gate or up (full 4-D strides)
};

struct SiluMulPlan {
  SiluMulRoute route = SiluMulRoute::StridedInput;
  std::int64_t elements = 0;
  std::int32_t slices = 1;  // Dim0Split: token slices, grid.y = slice tokens
  KernelLaunch launch;      // Dim0Split: the launch of the first slice
};

// Requires out.elements() >= 1 and equal extents of gate, up and out.
SiluMulPlan plan_silu_mul(const drelix::Tensor& gate, const drelix::Tensor& up, const drelix::Tensor& out);

void run_silu_mul(const SiluMulPlan& plan, const drelix::Tensor& gate, const drelix::Tensor& up,
                  const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops::detail
