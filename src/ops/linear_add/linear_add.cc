/*
 * Validates one in-place residual update and hands it, by weight format, to a route in
 * ops::detail. linear_add checks the policy, the token count and both BF16 planes, then dispatch
 * checks the weight's layout, shape and alignment and calls the route. linear_add_workspace is the
 * planning side: it takes a token interval instead of tensors, puts both ends through the routes'
 * shape checks and returns scratch bytes, which can be nonzero for FP8 and NVFP4. A check that
 * fails here throws std::invalid_argument, and nothing is kept between calls.
 */
#include "ops/linear_add/linear_add.h"

#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "ops/linear/low_precision_weights.h"
#include "ops/linear_add/linear_add_routes.h"
#include "ops/linear_add/q8/q8_linear_add_plan.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;
using drelix::WeightLayout;

void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

// Null fails here, whereas multiple16 lets zero through. Q5 can use multiple16 on its weight
// planes because row_split and the test on w.high have already ruled out zero. An address such as
// 0x1008 leaves remainder 8 and fails both.
bool aligned16(std::uint64_t address) { return address != 0 && address % 16 == 0; }
bool multiple16(std::uint64_t address) { return address % 16 == 0; }

// BF16 {rows, t, 1, 1}, contiguous, non-null.
bool is_plane(const Tensor& t, std::int32_t rows, std::int32_t tokens) {
  // ne[0] is the row count and ne[1] the token count, so x for K 6144 and 8 tokens must be exactly
  // {6144, 8, 1, 1}.
  return t.dtype == DType::BF16 && t.ne[0] == rows && t.ne[1] == tokens && t.ne[2] == 1 && t.ne[3] == 1 &&
         t.is_contiguous() && t.data != 0;
}

// Compares one half-open byte range per tensor, which describes the storage only when it is
// contiguous, so is_plane has to run first. Touching ranges pass: 0x100 bytes at 0x1000 end at
// 0x1100, where the other tensor may begin.
bool disjoint(const Tensor& a, const Tensor& b) {
  return a.data + a.bytes() <= b.data || b.data + b.bytes() <= a.data;
}

// The row-split geometry shared by Q4, Q5 and Q8: storage equal to the view
// (padded K equal to K), FP16 group scales, code and scale planes present.
bool row_split(const Weight& w, std::int32_t group) {
  // The high plane is left to the caller, since Q5 needs one while Q4 and Q8 must have none.
  return w.layout == WeightLayout::RowSplit && w.scale_dtype == DType::FP16 && w.group == group &&
         w.group_size == group && w.padded_shape[0] == w.rows && w.padded_shape[1] == w.k && w.qdata != 0 &&
         w.scales != 0;
}

// Within a case the order is weight geometry, then shape, then alignment, so a weight that breaks
// several rules reports the first of them.
void dispatch(const Tensor& x, const Weight& w, const Tensor& r, ActivationPolicy policy,
              drelix::DeviceArena* workspace, cudaStream_t stream) {
  const int t = x.ne[1];
  switch (w.qtype) {
    case QType::BF16:
      require(w.layout == WeightLayout::Direct && w.qdata != 0, "linear_add: weight must be contiguous BF16");
      require(detail::bf16_linear_add_supported(w.rows, w.k, t), "linear_add: unsupported BF16 shape");
      require(aligned16(x.data) && aligned16(r.data) && aligned16(w.qdata),
              "linear_add: BF16 requires 16-byte x/residual/weight alignment");
      return detail::bf16_linear_add(x, w, r, stream);
    case QType::Q4_G64_FP16: {
      require(row_split(w, 64) && w.high == 0, "linear_add: weight must be Q4_G64_FP16 row-split");
      // The lookup doubles as the shape check: it throws for a shape or token count it does not
      // admit. It only returns a function pointer, so the alignment check below still comes before
      // any launch.
      const detail::LinearAddLauncher launch = detail::q4_linear_add_route(w.rows, w.k, t);
      require(aligned16(x.data) && aligned16(r.data) && aligned16(w.qdata) && aligned16(w.scales),
              "linear_add: Q4 requires 16-byte x/residual/code/scale alignment");
      return launch(x, w, r, stream);
    }
    case QType::Q5_G64_FP16:
      require(row_split(w, 64) && w.high != 0, "linear_add: weight must be Q5_G64_FP16 row-split");
      // This test knows nothing of T; the token count is checked inside the route by
      // q5_linear_add_check_interval.
      require(detail::q5_linear_add_supported(w.rows, w.k), "linear_add: unsupported Q5 shape");
      require(aligned16(x.data) && aligned16(r.data) && multiple16(w.qdata) && multiple16(w.high) &&
                  multiple16(w.scales),
              "linear_add: Q5 requires 16-byte x/residual/code/high/scale alignment");
      return detail::q5_linear_add(x, w, r, workspace, stream);
    case QType::Q8_G32_FP16:
      require(row_split(w, 32) && w.high == 0, "linear_add: weight must be Q8_G32_FP16 row-split");
      require(detail::q8_linear_add_supported(w.rows, w.k, w.padded_shape[1], t),
              "linear_add: unsupported Q8 shape");
      require(aligned16(x.data) && aligned16(r.data) && aligned16(w.qdata) && aligned16(w.scales),
              "linear_add: Q8 requires 16-byte x/residual/code/scale alignment");
      return detail::q8_linear_add(x, w, r, stream);
    case QType::NVFP4:
      detail::check_nvfp4_weight(w, "nvfp4 linear_add");
      // Searches the FP8 and NVFP4 tables together. The route looks the shape up again in its own
      // format's table.
      require(detail::low_precision_linear_add_supported(w.rows, w.k),
              "nvfp4 linear_add: unsupported weight shape");
      require(aligned16(x.data) && aligned16(r.data),
              "linear_add: NVFP4 requires 16-byte x/residual alignment");
      return detail::nvfp4_linear_add(x, w, r, policy, workspace, stream);
    case QType::FP8:
      detail::check_fp8_weight(w, "fp8 linear_add");
      require(detail::low_precision_linear_add_supported(w.rows, w.k),
              "fp8 linear_add: unsupported weight shape");
      require(aligned16(x.data) && aligned16(r.data),
              "linear_add: FP8 requires 16-byte x/residual alignment");
      return detail::fp8_linear_add(x, w, r, policy, workspace, stream);
    default:
      throw std::invalid_argument("linear_add: unsupported weight format");
  }
}

}  // namespace

void linear_add(const Tensor& x, const Weight& weight, const Tensor& residual_out, ActivationPolicy policy,
                drelix::DeviceArena* workspace, cudaStream_t stream) {
  // The unsigned cast lets one comparison enforce the range 0 to 2, as a negative value would wrap
  // to a large number and fail.
  require(static_cast<unsigned>(policy) <= 2, "linear_add: invalid compute policy");
  const std::int32_t t = x.ne[1];
  // Zero tokens is an error, not an empty call. T is read from x, so the later is_plane checks in
  // effect hold residual_out to the token count of x.
  require(t >= 1, "linear_add: T must be positive");
  require(is_plane(x, weight.k, t), "linear_add: invalid x");
  require(is_plane(residual_out, weight.rows, t), "linear_add: invalid residual_out");
  // residual_out is written while x is still an input, so with shared bytes a finished token could
  // change activations not yet read.
  require(disjoint(x, residual_out), "linear_add: x and residual_out must not overlap");
  dispatch(x, weight, residual_out, policy, workspace, stream);
}

std::uint64_t linear_add_workspace(QType qtype, int n, int k, ActivationPolicy policy, int lo, int hi) {
  require(static_cast<unsigned>(policy) <= 2, "linear_add: invalid compute policy");
  require(lo >= 1 && hi >= lo, "linear_add workspace: invalid token interval");
  switch (qtype) {
    case QType::BF16:
      // The returned band is dropped; the calls are made for their exception. The two ends are
      // enough because BF16 admission sets no upper limit on T.
      detail::bf16_linear_add_band(n, k, lo);
      detail::bf16_linear_add_band(n, k, hi);
      return 0;
    case QType::Q4_G64_FP16:
      detail::q4_linear_add_route(n, k, lo);
      detail::q4_linear_add_route(n, k, hi);
      return 0;
    case QType::Q8_G32_FP16:
      // Listed shapes go through the planner, whose result is dropped, and the others through the
      // plain admission check. K is passed as padded K too, which matches what row_split demands
      // of a real weight.
      for (const int t : {lo, hi}) {
        const detail::Q8LinearAddProblem problem{n, k, k, t};
        if (detail::q8_linear_add_listed(problem)) {
          detail::q8_linear_add_plan(problem);
        } else {
          detail::q8_linear_add_check(n, k, k, t);
        }
      }
      return 0;
    case QType::Q5_G64_FP16:
      detail::q5_linear_add_check_interval(n, k, k, lo, hi);
      return 0;
    case QType::NVFP4:
      require(detail::low_precision_linear_add_supported(n, k),
              "linear_add workspace: unsupported NVFP4 profile");
      return detail::nvfp4_linear_add_workspace(n, k, policy, lo, hi);
    case QType::FP8:
      require(detail::low_precision_linear_add_supported(n, k),
              "linear_add workspace: unsupported FP8 profile");
      return detail::fp8_linear_add_workspace(n, k, policy, lo, hi);
    default:
      throw std::invalid_argument("linear_add workspace: unsupported weight format");
  }
}

}  // namespace ops
