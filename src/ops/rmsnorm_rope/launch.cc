#include <stdexcept>
#include <string>

#include "ops/launcher/entry_checks.h"
#include "ops/rmsnorm_rope/launch_plan.h"
#include "ops/rmsnorm_rope/rmsnorm_rope.h"

namespace ops {

namespace detail {

RmsNormRopePlan plan_rmsnorm_rope(std::int32_t w, std::int32_t b) {
  RmsNormRopePlan plan;
  plan.w = w;
  plan.b = b;
  plan.launch.kernel = "rmsnorm_rope_d128_kernel<true>";
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>(w * b), 5, 1};
  plan.launch.block.x = 256;
  return plan;
}

namespace {

bool has_extents(const drelix::Tensor& t, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return t.ne[0] == a && t.ne[1] == b && t.ne[2] == c && t.ne[3] == d;
}

void require_operand(const drelix::Tensor& t, drelix::DType dtype, bool shape_ok, const char* name) {
  if (t.dtype == dtype && shape_ok && t.is_contiguous() && t.data != 0 && t.data % 4 == 0) return;
  throw std::invalid_argument(std::string("rmsnorm_rope: invalid ") + name);
}

}  // namespace

}  // namespace detail

void rmsnorm_rope(const drelix::Tensor& positions, const drelix::Tensor& q_norm_weight,
                  const drelix::Tensor& k_norm_weight, const drelix::Tensor& q, const drelix::Tensor& k,
                  cudaStream_t stream) {
  using drelix::DType;
  constexpr std::int32_t kD = detail::kRmsNormRopeHeadDim;
  const std::int32_t w = q.ne[2];
  const std::int32_t b = q.ne[3];
  detail::require(w >= 2 && w <= 16, "rmsnorm_rope: pair W must be 2..16");
  detail::require(b >= 1 && b <= 8, "rmsnorm_rope: pair B must be 1..8");
  detail::require_operand(q, DType::BF16, detail::has_extents(q, kD, detail::kRmsNormRopeQHeads, w, b), "q");
  detail::require_operand(k, DType::BF16, detail::has_extents(k, kD, detail::kRmsNormRopeKHeads, w, b), "k");
  detail::require_operand(q_norm_weight, DType::BF16, detail::has_extents(q_norm_weight, kD, 1, 1, 1),
                          "q norm weight");
  detail::require_operand(k_norm_weight, DType::BF16, detail::has_extents(k_norm_weight, kD, 1, 1, 1),
                          "k norm weight");
  detail::require_operand(positions, DType::I32, detail::has_extents(positions, w, b, 1, 1), "positions");
  const std::int64_t q_n = q.elements();
  const std::int64_t k_n = k.elements();
  const auto overlaps_q_or_k = [&](const drelix::Tensor& other) {
    const std::int64_t n = other.elements();
    return detail::overlaps(q, q_n, other, n) || detail::overlaps(k, k_n, other, n);
  };
  detail::require(!detail::overlaps(q, q_n, k, k_n) && !overlaps_q_or_k(positions) &&
                      !overlaps_q_or_k(q_norm_weight) && !overlaps_q_or_k(k_norm_weight),
                  "rmsnorm_rope: pair mutable tensors overlap another operand");
  detail::run_rmsnorm_rope(detail::plan_rmsnorm_rope(w, b), positions, q_norm_weight, k_norm_weight, q, k,
                           stream);
}

}  // namespace ops
