#include "ops/launcher/sigmoid_gate_mul.h"

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/sigmoid_gate_mul_plan.h"

namespace ops {

namespace detail {

SigmoidMulPlan plan_sigmoid_mul(std::int64_t elements, std::uint64_t gate_data, std::uint64_t x_data) {
  SigmoidMulPlan plan;
  plan.elements = elements;
  plan.launch.block = LaunchDim{256, 1, 1};
  const bool aligned16 = gate_data % 16 == 0 && x_data % 16 == 0;
  const bool aligned4 = gate_data % 4 == 0 && x_data % 4 == 0;
  if (aligned16 && elements % 8 == 0) {
    plan.route = SigmoidMulRoute::Bf16x8;
    plan.launch.kernel = "sigmoid_gate_mul_bf16x8_kernel";
    plan.launch.grid.x = capped_blocks(elements, 2048, 4096);
  } else if (aligned4) {
    plan.route = SigmoidMulRoute::Bf16x2;
    plan.launch.kernel = "sigmoid_gate_mul_bf16x2_kernel";
    plan.launch.grid.x = capped_blocks(elements / 2, 1024, 4096);
  } else {
    plan.route = SigmoidMulRoute::Scalar;
    plan.launch.kernel = "sigmoid_gate_mul_scalar_kernel";
    plan.launch.grid.x = capped_blocks(elements, 256, 4096);
  }
  return plan;
}

}  // namespace detail

void sigmoid_mul(const drelix::Tensor& gate, const drelix::Tensor& x, cudaStream_t stream) {
  using drelix::DType;
  detail::require(gate.dtype == DType::BF16 && x.dtype == DType::BF16, "sigmoid_mul: gate/x must be BF16");
  detail::require(detail::same_extents(gate, x), "sigmoid_mul: gate/x shapes must match");
  const std::int64_t n = detail::element_count(x, "sigmoid_mul: gate/x dimensions must be nonnegative",
                                               "sigmoid_mul: tensor size overflows int64");
  if (n == 0) return;
  detail::require(gate.is_contiguous() && x.is_contiguous(), "sigmoid_mul: gate/x must be contiguous");
  detail::require(gate.data != 0 && x.data != 0, "sigmoid_mul: gate/x data must be non-null");
  detail::run_sigmoid_mul(detail::plan_sigmoid_mul(n, gate.data, x.data), gate, x, stream);
}

}  // namespace ops
