// Entry of linear_dynamic_grouped_conv_add: checks in their fixed order, the
// output projection of the weight's format into the workspace, then the
// second convolution added into the residual.
#include <stdexcept>

#include "core/shape_admission.h"
#include "ops/dynamic_grouped_conv/dgc_checks.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_run.h"
#include "ops/linear/linear.h"
#include "ops/linear/low_precision_weights.h"
#include "ops/linear/q8/q8_bands.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;

constexpr const char* kOp = "linear dynamic grouped conv add";

void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

bool valid_c(std::int32_t c) { return dgc_admits_input_width(c); }

bool is_q8_projection(const Weight& w, std::int32_t c, std::int32_t h) {
  const std::uint64_t rows = static_cast<std::uint64_t>(h);
  const std::uint64_t codes = rows * static_cast<std::uint64_t>(c);
  const std::uint64_t scales = static_cast<std::uint64_t>(c / 32) * rows * 2;
  return w.qtype == QType::Q8_G32_FP16 && w.layout == drelix::WeightLayout::RowSplit &&
         w.scale_dtype == DType::FP16 && w.group == 32 && w.group_size == 32 && w.rank == 2 && w.rows == h &&
         w.shape[0] == h && w.padded_shape[0] == h && w.k == c && w.shape[1] == c && w.padded_shape[1] == c &&
         w.high == 0 && w.high_bytes == 0 && w.payload_bytes >= codes + scales && w.qdata != 0 &&
         w.qdata % 16 == 0 && w.scales != 0 && w.scales % 16 == 0;
}

// A plain BF16 [H, C] weight, only under structural shape admission (the
// permissive host): no kernel unit reads it, the host reference computes it.
bool is_bf16_projection(const Weight& w, std::int32_t c, std::int32_t h) {
  const std::uint64_t bytes = 2 * static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(c);
  return drelix::admits_kernel_shape(false) && w.qtype == QType::BF16 &&
         w.layout == drelix::WeightLayout::Direct && w.rank == 2 && w.rows == h && w.k == c &&
         w.shape[0] == h && w.shape[1] == c && w.shape[2] == 1 && w.shape[3] == 1 &&
         w.payload_bytes >= bytes && w.qdata != 0 && w.qdata % 16 == 0;
}

}  // namespace

void linear_dynamic_grouped_conv_add(const Tensor& x, const Weight& projection_weight,
                                     const Tensor& base_kernel, const Tensor& finish_delta,
                                     const Tensor& residual, drelix::DeviceArena& workspace,
                                     cudaStream_t stream) {
  const std::int32_t w = x.ne[1], c = x.ne[0], b = x.ne[2];
  require(w >= 2 && w <= 16, "linear dynamic grouped conv add: W must be in [2,16]");
  require(valid_c(c), "linear dynamic grouped conv add: C must be 4096 or 17408");
  require(b >= 1 && b <= 8, "linear dynamic grouped conv add: B must be in [1,8]");
  require(detail::is_dgc_tensor(x, {c, w, b}), "linear dynamic grouped conv add: invalid x");
  // The residual's channel count H sets the other shapes when admitted;
  // otherwise the built width does, so the residual fails in its own turn.
  const std::int32_t h = dgc_admits_channels(residual.ne[0]) ? residual.ne[0] : kDgcChannels;
  require(detail::is_dgc_tensor(base_kernel, {h, 2, 2}),
          "linear dynamic grouped conv add: invalid base_kernel");
  require(detail::is_dgc_tensor(finish_delta, {h / 16, 2, w, b}),
          "linear dynamic grouped conv add: invalid finish_delta");
  require(dgc_admits_channels(h) && detail::is_dgc_tensor(residual, {h, w, b}),
          "linear dynamic grouped conv add: invalid residual");
  const Weight& pw = projection_weight;
  const bool nvfp4 = pw.qtype == QType::NVFP4;
  const bool bf16 = pw.qtype == QType::BF16;
  require(nvfp4  ? pw.rows == h && pw.k == c
          : bf16 ? is_bf16_projection(pw, c, h)
                 : is_q8_projection(pw, c, h),
          "linear dynamic grouped conv add: invalid projection_weight");
  const std::uint64_t cc = static_cast<std::uint64_t>(c), hh = static_cast<std::uint64_t>(h);
  const std::uint64_t code_bytes = nvfp4 ? cc / 2 * hh : bf16 ? 2 * cc * hh : cc * hh;
  const std::uint64_t scale_bytes = nvfp4 ? cc / 16 * hh : bf16 ? 0 : cc / 32 * hh * 2;
  detail::require_disjoint(kOp, {detail::dgc_range("x", x),
                                 {"projection_weight codes", pw.qdata, code_bytes},
                                 {"projection_weight scales", pw.scales, scale_bytes},
                                 detail::dgc_range("base_kernel", base_kernel),
                                 detail::dgc_range("finish_delta", finish_delta),
                                 detail::dgc_range("residual", residual),
                                 detail::dgc_arena_range(workspace)});
  if (nvfp4) detail::check_nvfp4_weight(pw, kOp);
  detail::require_dgc_add_units(nvfp4);

  const std::int32_t t = w * b;
  const Tensor x_rows = x.view({c, t});
  if (nvfp4 || bf16) {
    const drelix::ArenaMark mark = workspace.mark();
    const Tensor y = workspace.allocate_tensor(DType::BF16, {h, t});
    linear_a16(x_rows, pw, y, stream);
    detail::run_dgc_add_finish(y, base_kernel, finish_delta, residual, w, stream);
    return;
  }
  // The Q8 launcher repeats its own profile checks.
  require(valid_c(c), "linear dynamic grouped conv add: C must be 4096 or 17408");
  require(w >= 2 && w <= 16 && b >= 1 && b <= 8, "linear dynamic grouped conv add: invalid W/B profile");
  const DgcQ8Band band = plan_dgc_q8_band(c, t, h);
  const drelix::ArenaMark mark = workspace.mark();
  const Tensor y = workspace.allocate_tensor(DType::BF16, {h, t});
  if (band.linear) {
    linear_a16(x_rows, pw, y, stream);
  } else if (band.generic) {
    // The generic Q8 MMA launch (64 x 64 tiles, K tiles of 128) serves any
    // T; the linear layer's table has no 5120 x 4096 Q8 row.
    detail::launch_q8_mma_64x64_k128(x_rows, pw, y, stream);
  } else {
    detail::run_dgc_q8_projection(x_rows, pw, band, y, stream);
  }
  detail::run_dgc_add_finish(y, base_kernel, finish_delta, residual, w, stream);
}

std::uint64_t linear_dynamic_grouped_conv_add_workspace(std::int32_t c, std::int32_t w_lo, std::int32_t w_hi,
                                                        std::int32_t b_lo, std::int32_t b_hi) {
  require(w_lo >= 2 && w_hi <= 16 && w_hi >= w_lo && b_lo >= 1 && b_hi <= 8 && b_hi >= b_lo,
          "linear dynamic grouped conv add workspace: invalid W/B interval");
  require(valid_c(c), "linear dynamic grouped conv add: C must be 4096 or 17408");
  return static_cast<std::uint64_t>(w_hi) * static_cast<std::uint64_t>(b_hi) * 10240;
}

}  // namespace ops
