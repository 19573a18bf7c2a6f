/*
 * Adds a bias vector to the rows of a BF16 matrix in place, in two steps. add_bias checks the
 * operands and derives the row count, then plan_add_bias picks a kernel and grid from the shape
 * and the two addresses, and run_add_bias enqueues the result. The planner touches no device
 * memory; it uses the addresses for their alignment alone.
 */
#include "ops/launcher/add_bias.h"

#include <algorithm>

#include "ops/launcher/add_bias_plan.h"
#include "ops/launcher/entry_checks.h"

namespace ops {

namespace detail {

AddBiasPlan plan_add_bias(std::int64_t d, std::int64_t rows, std::uint64_t bias_data, std::uint64_t x_data) {
  AddBiasPlan plan;
  plan.d = d;
  plan.rows = rows;
  plan.elements = d * rows;
  plan.launch.block = LaunchDim{256, 1, 1};
  const bool aligned16 = bias_data % 16 == 0 && x_data % 16 == 0;
  const bool aligned4 = bias_data % 4 == 0 && x_data % 4 == 0;
  const std::uint32_t column_blocks = capped_blocks(d, 2048, kMaxGridX);
  // The row limit keeps grid.y legal: 262140 rows at four per block make 65535 blocks, CUDA's
  // maximum in y.
  if (d % 8 == 0 && aligned16 && plan.elements <= 33554432 && rows <= 262140) {
    plan.launch.grid.x = column_blocks;
    if (rows < 1024) {
      plan.route = AddBiasRoute::Bf16x8OneRow;
      plan.launch.kernel = "add_bias_bf16x8_kernel<256, 1>";
      plan.launch.grid.y = static_cast<std::uint32_t>(rows);
    } else {
      plan.route = AddBiasRoute::Bf16x8FourRows;
      plan.launch.kernel = "add_bias_bf16x8_kernel<256, 4>";
      // Rounds up so that a partial last group gets a block: 1025 rows give 257.
      plan.launch.grid.y = static_cast<std::uint32_t>((rows + 3) / 4);
    }
  } else if (d % 2 != 0 || !aligned4 || rows > 2147483647) {
    // An odd d cannot be split into pairs, and pairs need four-byte addresses, so these cases run
    // over a flat element index.
    plan.route = AddBiasRoute::Scalar;
    plan.launch.kernel = "add_bias_kernel";
    plan.launch.grid.x = capped_blocks(plan.elements, 256, kMaxGridX);
  } else {
    plan.route = AddBiasRoute::Bf16x2;
    plan.launch.kernel = "add_bias_bf16x2_kernel<256>";
    plan.launch.grid.x = column_blocks;
    plan.launch.grid.y = static_cast<std::uint32_t>(std::min<std::int64_t>(rows, kMaxGridYZ));
  }
  return plan;
}

}  // namespace detail

void add_bias(const drelix::Tensor& bias, const drelix::Tensor& x, cudaStream_t stream) {
  using drelix::DType;
  detail::require(bias.dtype == DType::BF16 && x.dtype == DType::BF16, "add_bias: bias/x must be BF16");
  const char* negative = "add_bias: negative dimension";
  const char* overflow = "add_bias: tensor size overflows int64";
  detail::element_count(bias, negative, overflow);
  const std::int64_t n = detail::element_count(x, negative, overflow);
  detail::require(bias.ne[0] == x.ne[0] && bias.ne[1] == 1 && bias.ne[2] == 1 && bias.ne[3] == 1,
                  "add_bias: bias must have shape [x.ne[0]]");
  // Must precede the division by x.ne[0] below, which may be zero here. It also lets empty tensors
  // carry null data.
  if (n == 0) return;
  detail::require(bias.is_contiguous() && x.is_contiguous(), "add_bias: bias/x must be contiguous");
  detail::require(bias.data != 0 && x.data != 0, "add_bias: bias/x data must be non-null");
  detail::run_add_bias(detail::plan_add_bias(x.ne[0], n / x.ne[0], bias.data, x.data), bias, x, stream);
}

}  // namespace ops
