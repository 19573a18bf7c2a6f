#include "ops/gdn_gating_proj/gdn_norm_gating_proj.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "ops/gdn_gating_proj/gdn_gating_units.h"
#include "ops/launcher/rmsnorm.h"

namespace ops {
namespace {

using detail::GdnGatingOperands;
using detail::GdnGatingPlanKind;
using drelix::DType;
using drelix::Tensor;
using drelix::Weight;

constexpr const char* kOp = "gdn_norm_gating_proj";

void check_eps(float eps) {
  if (!(eps > 0.0f) || !std::isfinite(eps)) {
    throw std::invalid_argument("gdn_norm_gating_proj: eps must be positive and finite");
  }
}

bool gating_weight_ok(const Weight& w, std::int32_t n, std::int32_t k) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k) * 2;
  return n > 0 && k > 0 && w.qtype == drelix::QType::BF16 && w.layout == drelix::WeightLayout::Direct &&
         w.rank == 2 && w.rows == n && w.k == k && w.shape[0] == n && w.shape[1] == k && w.shape[2] == 1 &&
         w.shape[3] == 1 && w.padded_shape[0] == n && w.padded_shape[1] == k && w.payload_bytes >= bytes &&
         w.group == 0 && w.group_size == 0 && w.high == 0 && w.high_bytes == 0 && w.scales == 0 &&
         w.qdata != 0 && w.qdata % 16 == 0;
}

void check_weight(const Weight& w, std::int32_t n, std::int32_t k, const char* name) {
  if (!gating_weight_ok(w, n, k))
    throw std::invalid_argument(std::string("gdn_gating_proj: invalid ") + name);
}

void check_tensor(const Tensor& t, DType dtype, std::int32_t rows, std::int32_t cols, std::uint64_t alignment,
                  const char* name) {
  const bool ok = rows > 0 && cols > 0 && t.dtype == dtype && t.ne[0] == rows && t.ne[1] == cols &&
                  t.ne[2] == 1 && t.ne[3] == 1 && t.is_contiguous() && t.data != 0 && t.data % alignment == 0;
  if (!ok) throw std::invalid_argument(std::string(kOp) + ": invalid " + name);
}

void check_tensors(const GdnGatingOperands& o, std::int32_t heads, std::int32_t k) {
  const std::int32_t t = o.x.ne[1];
  check_tensor(o.x, DType::BF16, k, t, 16, "x");
  check_tensor(o.norm_weight, DType::BF16, k, 1, 16, "norm_weight");
  check_tensor(o.h, DType::BF16, k, t, 16, "h");
  check_tensor(o.A_log, DType::FP32, heads, 1, 4, "A_log");
  check_tensor(o.dt_bias, DType::FP32, heads, 1, 4, "dt_bias");
  check_tensor(o.g, DType::FP32, heads, t, 4, "g");
  check_tensor(o.beta, DType::FP32, heads, t, 4, "beta");
}

void check_device(const drelix::ExecutionDevice& device) {
  if (device.multiprocessor_count <= 0) {
    throw std::invalid_argument(std::string(kOp) + ": execution multiprocessor count must be positive");
  }
}

// Rows [first, first + rows) of a BF16 gating weight.
Weight row_view(const Weight& w, std::int32_t first, std::int32_t rows) {
  Weight v = w;
  const std::uint64_t offset = static_cast<std::uint64_t>(first) * static_cast<std::uint64_t>(w.k) * 2;
  v.qdata += offset;
  v.payload += offset;
  v.payload_bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(w.k) * 2;
  v.rows = v.shape[0] = v.padded_shape[0] = rows;
  return v;
}

// Norm, then the projection of h: split-K when the device holds its
// cooperative grid, otherwise (and for one split) the unsplit unit.
void norm_then_project(const GdnGatingOperands& o, const detail::GdnGatingPlan& plan, std::uint64_t workspace,
                       const drelix::ExecutionDevice& device) {
  ops::rmsnorm(o.x, o.norm_weight, o.eps, /*unit_offset_weight=*/true, o.h, device.stream);
  const detail::GdnGatingGeometry* geometry = detail::gdn_gating_geometry(o.g.ne[0], o.x.ne[0]);
  if (plan.splits > 1 && geometry != nullptr) {
    const auto slices = detail::plan_gdn_gating_splits(*geometry, plan.splits, o.x.ne[1],
                                                       detail::gdn_gating_token_variant(plan.full_tiles),
                                                       device.multiprocessor_count);
    if (!slices.empty())
      return detail::run_gdn_gating_splitk(o, plan.splits, slices, workspace, device.stream);
  }
  detail::run_gdn_gating_split1(o, detail::gdn_gating_token_variant(plan.full_tiles), device.stream);
}

void run(const GdnGatingOperands& o, drelix::DeviceArena& workspace, const drelix::ExecutionDevice& device) {
  const detail::GdnGatingPlan plan = detail::plan_gdn_gating(o.g.ne[0], o.x.ne[0], o.x.ne[1]);
  const drelix::ArenaMark mark(&workspace);
  switch (plan.kind) {
    case GdnGatingPlanKind::FusedNormGating:
      return detail::run_gdn_norm_gating_27(o, device.stream);
    case GdnGatingPlanKind::FusedNormSplitK: {
      const std::uint64_t scratch = workspace.allocate(plan.total_bytes, 256).address;
      const auto slices =
          detail::plan_gdn_gating_splits(detail::kGdnGating35, 32, o.x.ne[1],
                                         detail::kGdnGatingPredicatedTokens, device.multiprocessor_count);
      if (!slices.empty()) return detail::run_gdn_gating_small_t(o, scratch, device.stream);
      return norm_then_project(o, detail::GdnGatingPlan{}, 0, device);
    }
    case GdnGatingPlanKind::NormThenProject: {
      const std::uint64_t scratch =
          plan.schedule_bytes != 0 ? workspace.allocate(plan.schedule_bytes, 256).address : 0;
      return norm_then_project(o, plan, scratch, device);
    }
  }
  throw std::logic_error("BF16 GDN gating: unknown schedule");
}

}  // namespace

void gdn_norm_gating_proj(const Tensor& x, const Tensor& norm_weight, float eps, const Weight& ab_weight,
                          const Tensor& A_log, const Tensor& dt_bias, drelix::DeviceArena& workspace,
                          const Tensor& h, const Tensor& g, const Tensor& beta,
                          const drelix::ExecutionDevice& device) {
  check_eps(eps);
  const bool listed =
      (ab_weight.rows == 96 && ab_weight.k == 5120) || (ab_weight.rows == 64 && ab_weight.k == 2048);
  const bool structural = drelix::admits_kernel_shape(false) && ab_weight.rows > 0 && ab_weight.rows % 2 == 0;
  if (!listed && !structural) throw std::invalid_argument("gdn_gating_proj: unsupported ab_weight geometry");
  const std::int32_t heads = ab_weight.rows / 2, k = ab_weight.k;
  check_weight(ab_weight, 2 * heads, k, "ab_weight");
  GdnGatingOperands o{x,
                      norm_weight,
                      h,
                      A_log,
                      dt_bias,
                      g,
                      beta,
                      row_view(ab_weight, 0, heads),
                      row_view(ab_weight, heads, heads),
                      eps};
  check_tensors(o, heads, k);
  check_device(device);
  run(o, workspace, device);
}

void gdn_norm_gating_proj(const Tensor& x, const Tensor& norm_weight, float eps, const Weight& a_weight,
                          const Weight& b_weight, const Tensor& A_log, const Tensor& dt_bias,
                          drelix::DeviceArena& workspace, const Tensor& h, const Tensor& g,
                          const Tensor& beta, const drelix::ExecutionDevice& device) {
  check_eps(eps);
  std::int32_t heads = 48, k = 5120;
  if (!(a_weight.rows == heads && a_weight.k == k) && drelix::admits_kernel_shape(false)) {
    heads = a_weight.rows;
    k = a_weight.k;
  }
  GdnGatingOperands o{x, norm_weight, h, A_log, dt_bias, g, beta, a_weight, b_weight, eps};
  check_tensors(o, heads, k);
  check_weight(a_weight, heads, k, "a_weight");
  check_weight(b_weight, heads, k, "b_weight");
  check_device(device);
  run(o, workspace, device);
}

}  // namespace ops
