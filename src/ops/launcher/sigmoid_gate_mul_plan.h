#pragma once
// The launch plan of ops::sigmoid_mul and its backend run (defined by the
// device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class SigmoidMulRoute : std::uint8_t {
  Bf16x8 = 0,  // 16-byte packs: every address 16-byte aligned and n % 8 == 0
  Bf16x2 = 1,  // element pairs: every address 4-byte aligned
  Scalar = 2,
};

struct SigmoidMulPlan {
  SigmoidMulRoute route = SigmoidMulRoute::Scalar;
  std::int64_t elements = 0;
  KernelLaunch launch;
};

// Requires elements >= 1.
SigmoidMulPlan plan_sigmoid_mul(std::int64_t elements, std::uint64_t gate_data, std::uint64_t x_data);

void run_sigmoid_mul(const SigmoidMulPlan& plan, const drelix::Tensor& gate, const drelix::Tensor& x,
                     cudaStream_t stream);

}  // namespace ops::detail
