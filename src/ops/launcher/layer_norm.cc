/*
 * Checks the operands of a layer normalisation, chooses between two kernels and hands the plan to
 * the backend run. The entry checks types, eps and shapes first, returns early for empty input,
 * and only then looks at layout and addresses. The row count and alignment it derives from the
 * checked tensors decide the route and grid.
 */
#include "ops/launcher/layer_norm.h"

#include <cmath>
#include <stdexcept>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/layer_norm_plan.h"

namespace ops {

namespace detail {

LayerNormPlan plan_layer_norm(std::int64_t d, std::int64_t rows, float eps, bool aligned4) {
  LayerNormPlan plan;
  plan.d = d;
  plan.rows = rows;
  plan.eps = eps;
  // The warp kernel is chosen only for width 1152 with all four buffers 4-byte aligned; other
  // calls take the block kernel.
  if (d == 1152 && aligned4) {
    plan.route = LayerNormRoute::D1152Warp;
    plan.launch.kernel = "layer_norm_d1152_warp_kernel<128>";
    plan.launch.block.x = 128;
    // A block of 128 threads is four warps, one row each, so 10 rows need 3 blocks.
    plan.launch.grid.x = capped_blocks(rows, 4, kMaxGridX);
  } else {
    plan.route = LayerNormRoute::Block;
    plan.launch.kernel = "layer_norm_kernel<256>";
    plan.launch.block.x = 256;
    plan.launch.grid.x = capped_blocks(rows, 1, kMaxGridX);
  }
  return plan;
}

}  // namespace detail

void layer_norm(const drelix::Tensor& x, const drelix::Tensor& weight, const drelix::Tensor& bias, float eps,
                const drelix::Tensor& out, cudaStream_t stream) {
  using drelix::DType;
  detail::require(x.dtype == DType::BF16 && weight.dtype == DType::BF16 && bias.dtype == DType::BF16 &&
                      out.dtype == DType::BF16,
                  "layer_norm: x/weight/bias/out must be BF16");
  // The comparison also rejects NaN; isfinite rejects infinity.
  detail::require(eps > 0.0f && std::isfinite(eps), "layer_norm: eps must be positive and finite");
  const char* negative = "layer_norm: negative dimension";
  const char* overflow = "layer_norm: tensor size overflows int64";
  const std::int64_t n = detail::element_count(x, negative, overflow);
  // Called for the checks alone; the counts are not used.
  detail::element_count(weight, negative, overflow);
  detail::element_count(bias, negative, overflow);
  detail::element_count(out, negative, overflow);
  detail::require(detail::same_extents(x, out), "layer_norm: x/out shapes must match");
  auto is_row_vector = [&x](const drelix::Tensor& t) {
    return t.ne[0] == x.ne[0] && t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1;
  };
  detail::require(is_row_vector(weight) && is_row_vector(bias),
                  "layer_norm: weight/bias must have shape [x.ne[0]]");
  // Must precede the division by x.ne[0] below, which could be zero; empty tensors may therefore
  // have null data.
  if (n == 0) return;
  detail::require(x.is_contiguous() && weight.is_contiguous() && bias.is_contiguous() && out.is_contiguous(),
                  "layer_norm: tensors must be contiguous");
  detail::require(x.data != 0 && weight.data != 0 && bias.data != 0 && out.data != 0,
                  "layer_norm: tensor data must be non-null");
  const std::int64_t rows = n / x.ne[0];
  // Keeps the row count within the range plan_layer_norm requires.
  if (rows > 4294967295LL) throw std::overflow_error("layer_norm: launch grid exceeds CUDA limit");
  // BF16 values take two bytes, so a tensor may start on an address that is not a multiple of 4.
  const bool aligned4 = x.data % 4 == 0 && weight.data % 4 == 0 && bias.data % 4 == 0 && out.data % 4 == 0;
  detail::run_layer_norm(detail::plan_layer_norm(x.ne[0], rows, eps, aligned4), x, weight, bias, out, stream);
}

}  // namespace ops
