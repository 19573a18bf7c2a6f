// Entry of dynamic_grouped_conv_prepare: checks in their fixed order, the
// RMS norm, then the path of the kernel projection's format.
#include <cmath>
#include <stdexcept>

#include "ops/dynamic_grouped_conv/dgc_checks.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_run.h"
#include "ops/launcher/rmsnorm.h"
#include "ops/linear/linear.h"
#include "ops/linear/low_precision_weights.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;

constexpr const char* kOp = "dynamic grouped conv prepare";

void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

// The four delta blocks of H / 16 rows each, for H channels.
std::int32_t projection_rows(std::int32_t h) { return h / 4; }

std::uint64_t bf16_projection_bytes(std::int32_t h) {
  return static_cast<std::uint64_t>(projection_rows(h)) * static_cast<std::uint64_t>(h) * 2;
}

bool is_bf16_projection(const Weight& w, std::int32_t h) {
  const std::int32_t rows = projection_rows(h);
  return w.qtype == QType::BF16 && w.layout == drelix::WeightLayout::Direct &&
         w.payload_bytes >= bf16_projection_bytes(h) && w.high_bytes == 0 && w.rank == 2 && w.rows == rows &&
         w.k == h && w.shape[0] == rows && w.shape[1] == h && w.padded_shape[0] == rows &&
         w.padded_shape[1] == h && w.high == 0 && w.scales == 0 && w.group == 0 && w.group_size == 0 &&
         w.qdata != 0 && w.qdata % 16 == 0;
}

}  // namespace

void dynamic_grouped_conv_prepare(const Tensor& residual, const Tensor& norm_weight, float eps,
                                  const Tensor& base_kernel, const Weight& kernel_projection_weight,
                                  const Tensor& prepared, const Tensor& finish_delta,
                                  drelix::DeviceArena& workspace, cudaStream_t stream) {
  const std::int32_t h = residual.ne[0], w = residual.ne[1], b = residual.ne[2];
  require(w >= 2 && w <= 16, "dynamic grouped conv prepare: W must be in [2,16]");
  require(eps > 0.0f && std::isfinite(eps), "dynamic grouped conv prepare: eps must be positive and finite");
  require(b >= 1 && b <= 8, "dynamic grouped conv prepare: B must be in [1,8]");
  require(dgc_admits_channels(h) && detail::is_dgc_tensor(residual, {h, w, b}),
          "dynamic grouped conv prepare: invalid residual");
  require(detail::is_dgc_tensor(norm_weight, {h}), "dynamic grouped conv prepare: invalid norm_weight");
  require(detail::is_dgc_tensor(base_kernel, {h, 2, 2}), "dynamic grouped conv prepare: invalid base_kernel");
  require(detail::is_dgc_tensor(prepared, {h, w, b}), "dynamic grouped conv prepare: invalid prepared");
  require(detail::is_dgc_tensor(finish_delta, {h / 16, 2, w, b}),
          "dynamic grouped conv prepare: invalid finish_delta");
  const Weight& kp = kernel_projection_weight;
  const bool nvfp4 = kp.qtype == QType::NVFP4;
  require(nvfp4 ? kp.rows == projection_rows(h) && kp.k == h : is_bf16_projection(kp, h),
          "dynamic grouped conv prepare: invalid kernel_projection_weight");
  detail::require_disjoint(
      kOp, {detail::dgc_range("residual", residual),
            detail::dgc_range("norm_weight", norm_weight),
            detail::dgc_range("base_kernel", base_kernel),
            {"kernel_projection_weight", kp.qdata, nvfp4 ? kp.payload_bytes : bf16_projection_bytes(h)},
            detail::dgc_range("prepared", prepared),
            detail::dgc_range("finish_delta", finish_delta),
            detail::dgc_arena_range(workspace)});
  if (nvfp4) detail::check_nvfp4_weight(kp, kOp);
  detail::require_dgc_prepare_units(nvfp4);

  const std::int32_t t = w * b;
  const detail::DgcPrepareCall call{base_kernel, prepared, finish_delta, w, b, h};
  const Tensor rows_in = residual.view({h, t});
  const Tensor rows_out = prepared.view({h, t});
  const drelix::ArenaMark mark = workspace.mark();
  if (nvfp4) {
    const Tensor projection = workspace.allocate_tensor(DType::BF16, {projection_rows(h), t});
    rmsnorm(rows_in, norm_weight, eps, false, rows_out, stream);
    linear_a16(rows_out, kp, projection, stream);
    detail::run_dgc_prepare_nvfp4_finish(call, projection, stream);
    return;
  }
  const DgcPartialTile tile = plan_dgc_partial(t, projection_rows(h));
  const Tensor partial = workspace.allocate_tensor(DType::FP32, {projection_rows(h), t, tile.splits});
  rmsnorm(rows_in, norm_weight, eps, false, rows_out, stream);
  detail::run_dgc_prepare_bf16(call, kp, tile, partial, stream);
}

std::uint64_t dynamic_grouped_conv_prepare_workspace(std::int32_t w_lo, std::int32_t w_hi, std::int32_t b_lo,
                                                     std::int32_t b_hi) {
  require(w_lo >= 2 && w_hi <= 16 && w_hi >= w_lo && b_lo >= 1 && b_hi <= 8 && b_hi >= b_lo,
          "dynamic grouped conv prepare workspace: invalid W/B interval");
  std::uint64_t most = 0;
  for (std::int32_t w = w_lo; w <= w_hi; ++w) {
    for (std::int32_t b = b_lo; b <= b_hi; ++b) {
      const std::uint64_t t = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(b);
      most = std::max(most, t * (t < 49 ? 40960 : 20480));
    }
  }
  return most;
}

}  // namespace ops
