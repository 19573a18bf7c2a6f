/*
 * Validates an in-place BF16 addition, picks the widest kernel that the two addresses and the
 * element count allow, and launches it. The plan depends on plain numbers only, so the choice can
 * be made without touching tensor data.
 */
#include "ops/launcher/residual_add.h"

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/residual_add_plan.h"

namespace ops {

namespace detail {

ResidualAddPlan plan_residual_add(std::int64_t elements, std::uint64_t x_data,
                                  std::uint64_t y_data) {
  ResidualAddPlan plan;
  plan.elements = elements;
  plan.launch.block = LaunchDim{256, 1, 1};
  const bool aligned16 = x_data % 16 == 0 && y_data % 16 == 0;
  const bool aligned4 = x_data % 4 == 0 && y_data % 4 == 0;
  // Alignment alone is not enough for the 16-byte route: with n = 12, 12 % 8 leaves 4 elements
  // over, so the pair route is taken.
  if (aligned16 && elements % 8 == 0) {
    plan.route = ResidualAddRoute::Bf16x8;
    plan.launch.kernel = "residual_add_bf16x8_kernel";
    plan.launch.grid.x = capped_blocks(elements, 2048, 4096);
  } else if (aligned4) {
    plan.route = ResidualAddRoute::Bf16x2;
    plan.launch.kernel = "residual_add_bf16x2_kernel";
    // This count is in pairs, whereas the other two routes count elements.
    plan.launch.grid.x = capped_blocks(elements / 2, 1024, 4096);
  } else {
    plan.route = ResidualAddRoute::Scalar;
    plan.launch.kernel = "residual_add_scalar_kernel";
    plan.launch.grid.x = capped_blocks(elements, 256, 4096);
  }
  return plan;
}

}  // namespace detail

void residual_add(const drelix::Tensor& x, const drelix::Tensor& y, cudaStream_t stream) {
  using drelix::DType;
  detail::require(x.dtype == DType::BF16 && y.dtype == DType::BF16,
                  "residual_add: y/x must be BF16");
  detail::require(detail::same_extents(x, y), "residual_add: y/x shapes must match");
  const std::int64_t n = detail::element_count(y, "residual_add: y/x dimensions must be nonnegative",
                                               "residual_add: tensor size overflows int64");
  // Leaving here, before the layout and null checks, lets an empty tensor carry a null address.
  if (n == 0) return;
  detail::require(x.is_contiguous() && y.is_contiguous(), "residual_add: y/x must be contiguous");
  detail::require(x.data != 0 && y.data != 0, "residual_add: y/x data must be non-null");
  detail::run_residual_add(detail::plan_residual_add(n, x.data, y.data), x, y, stream);
}

}  // namespace ops
