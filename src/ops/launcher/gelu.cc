/*
 * Validates an in-place GELU, picks the widest kernel that the address and element count allow,
 * and passes the plan to the backend run.
 */
#include "ops/launcher/gelu.h"

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/gelu_plan.h"

namespace ops {

namespace detail {

GeluPlan plan_gelu(std::int64_t elements, std::uint64_t x_data, bool tanh_form) {
  GeluPlan plan;
  plan.elements = elements;
  plan.tanh_form = tanh_form;
  plan.launch.block = LaunchDim{256, 1, 1};
  // The limit is 2048 x 16384 elements, exactly what the capped grid covers at 2048 a block, so
  // this route never needs more blocks than its cap.
  if (x_data % 16 == 0 && elements % 8 == 0 && elements <= 33554432) {
    plan.route = GeluRoute::Bf16x8;
    plan.launch.kernel = tanh_form ? "gelu_bf16x8_kernel<true, 256>" : "gelu_bf16x8_kernel<false, 256>";
    plan.launch.grid.x = capped_blocks(elements, 2048, 16384);
  } else if (x_data % 4 == 0 && elements >= 2) {
    plan.route = GeluRoute::Bf16x2;
    plan.launch.kernel = tanh_form ? "gelu_bf16x2_kernel<true, 256>" : "gelu_bf16x2_kernel<false, 256>";
    // Counts pairs, so 9 elements give 4 and the odd one is outside the count; the test for at
    // least 2 elements guarantees one pair.
    plan.launch.grid.x = capped_blocks(elements / 2, 1024, kMaxGridX);
  } else {
    plan.route = GeluRoute::Scalar;
    plan.launch.kernel = tanh_form ? "gelu_kernel<true>" : "gelu_kernel<false>";
    plan.launch.grid.x = capped_blocks(elements, 256, kMaxGridX);
  }
  return plan;
}

}  // namespace detail

void gelu(const drelix::Tensor& x, int approximate, cudaStream_t stream) {
  detail::require(x.dtype == drelix::DType::BF16, "gelu: x must be BF16");
  const std::int64_t n =
      detail::element_count(x, "gelu: negative dimension", "gelu: tensor size overflows int64");
  // Returns before the contiguity and null tests, so an empty tensor may have null data.
  if (n == 0) return;
  detail::require(x.is_contiguous(), "gelu: x must be contiguous");
  detail::require(x.data != 0, "gelu: x data must be non-null");
  detail::run_gelu(detail::plan_gelu(n, x.data, approximate == 1), x, stream);
}

}  // namespace ops
