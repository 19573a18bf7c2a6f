/*
 * Validates a SwiGLU call and hands it to the route of its weight format, or sizes the scratch
 * such a call needs. The call path first classifies the operand extents into a profile, then uses
 * that profile both to refuse bad shapes and to decide which formats may pass. Format-specific
 * checks follow, and only then does a route run. The sizing path has no tensors to inspect, so it
 * repeats the admission on plain extents and lets the route planners throw for what they do not
 * accept. Neither path keeps state between calls.
 */
#include "ops/linear_swiglu/linear_swiglu.h"

#include <stdexcept>

#include "core/shape_admission.h"
#include "ops/linear/low_precision_weights.h"
#include "ops/linear_swiglu/linear_swiglu_routes.h"
#include "ops/linear_swiglu/linear_swiglu_unit_pending.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_plan.h"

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

enum class Profile { None, A, B, Structural };

// The problem's profile from the operand extents; Structural is a
// structurally valid problem outside the two listed ones, admitted only where
// the backend admits unlisted shapes.
Profile profile_of(const Tensor& x, const Weight& w, const Tensor& out) {
  // The padded extents must equal the logical ones, so a weight with padding rows or columns ends
  // as None.
  const bool storage = w.padded_shape[0] == w.rows && w.padded_shape[1] == w.k && w.padded_shape[2] == 1 &&
                       w.padded_shape[3] == 1;
  // Doubling the output count, rather than halving the rows, also refuses odd row counts: 7 rows
  // with 3 outputs compares 6 to 7. The widening keeps the product from overflowing int.
  const bool consistent = storage && w.k > 0 && w.rows > 0 && x.ne[0] == w.k &&
                          2 * static_cast<std::int64_t>(out.ne[0]) == w.rows;
  if (!consistent) return Profile::None;
  if (detail::linear_swiglu_profile_a(w.rows, w.k)) return Profile::A;
  if (detail::linear_swiglu_profile_b(w.rows, w.k)) return Profile::B;
  // The listed pairs are tested first, so a listed problem keeps its own profile even where
  // unlisted shapes are admitted.
  return drelix::admits_kernel_shape(false) ? Profile::Structural : Profile::None;
}

bool row_split_geometry(const Weight& w) {
  return w.layout == WeightLayout::RowSplit && w.scale_dtype == DType::FP16 && w.rank == 2 &&
         w.shape[0] == w.rows && w.shape[1] == w.k && w.shape[2] == 1 && w.shape[3] == 1 && w.qdata != 0 &&
         w.scales != 0;
}

// A plain BF16 [2F, K] weight: only under structural admission, where the
// host backend computes it with the reference algebra (no kernel unit reads
// that format).
bool bf16_geometry(const Weight& w) {
  // Two bytes per element, widened before multiplying: 8 rows of 32 columns need 512 bytes. A
  // larger payload is accepted.
  const std::uint64_t bytes = 2 * static_cast<std::uint64_t>(w.rows) * static_cast<std::uint64_t>(w.k);
  return w.layout == WeightLayout::Direct && w.rank == 2 && w.shape[0] == w.rows && w.shape[1] == w.k &&
         w.shape[2] == 1 && w.shape[3] == 1 && w.payload_bytes >= bytes && w.qdata != 0 && w.qdata % 16 == 0;
}

bool admitted_format(const Weight& w, Profile profile) {
  // Profile B fails this test, which leaves Q8 as its one admitted format. The Q8 case does not
  // look at the profile because the caller has already refused None.
  const bool wide = profile == Profile::A || profile == Profile::Structural;
  switch (w.qtype) {
    case QType::BF16:
      return profile == Profile::Structural && bf16_geometry(w);
    case QType::Q4_G64_FP16:
      return wide && w.group == 64 && w.group_size == 64 && row_split_geometry(w);
    case QType::Q8_G32_FP16:
      return w.group == 32 && w.group_size == 32 && w.high == 0 && w.high_bytes == 0 && row_split_geometry(w);
    case QType::NVFP4:
    // Only the profile is decided here; the entry runs the format's own weight check before
    // calling the route.
    case QType::FP8:
      return wide;
    default:
      return false;
  }
}

}  // namespace

void linear_swiglu(const Tensor& x, const Weight& weight, const Tensor& out, ActivationPolicy policy,
                   drelix::DeviceArena* workspace, cudaStream_t stream) {
  // The cast turns a negative enum value into a large unsigned one, so one comparison covers both
  // ends of the range.
  require(static_cast<unsigned>(policy) <= 2, "linear_swiglu: invalid compute policy");
  require(x.dtype == DType::BF16 && out.dtype == DType::BF16, "linear_swiglu: x/out must be BF16");
  // Computed ahead of the shape check, which folds a None profile into the same error message as
  // bad token extents.
  const Profile profile = profile_of(x, weight, out);
  require(x.ne[1] >= 1 && x.ne[2] == 1 && x.ne[3] == 1 && out.ne[2] == 1 && out.ne[3] == 1 &&
              out.ne[1] == x.ne[1] && profile != Profile::None,
          "linear_swiglu: invalid tensor shape");
  require(x.is_contiguous() && out.is_contiguous(), "linear_swiglu: x/out must be contiguous");
  require(x.data != 0 && x.data % 16 == 0 && out.data != 0 && out.data % 16 == 0,
          "linear_swiglu: x/out must be non-null and 16-byte aligned");
  require(admitted_format(weight, profile), "linear_swiglu: unsupported weight");
  switch (weight.qtype) {
    case QType::FP8:
      detail::check_fp8_weight(weight, "fp8 linear_swiglu");
      return detail::fp8_linear_swiglu(x, weight, out, policy, workspace, stream);
    case QType::NVFP4:
      detail::check_nvfp4_weight(weight, "nvfp4 linear_swiglu");
      return detail::nvfp4_linear_swiglu(x, weight, out, policy, workspace, stream);
    case QType::Q8_G32_FP16:
      // Q8 asks for 16-byte aligned scales, whereas the Q4 case below accepts 4-byte alignment.
      // The Q8, BF16 and Q4 routes take no policy: it is validated above but does not affect them.
      require(weight.qdata % 16 == 0 && weight.scales % 16 == 0,
              "linear_swiglu: required code/scale alignment is missing");
      return detail::q8_linear_swiglu(x, weight, out, stream);
    case QType::BF16:
      return detail::launch_linear_swiglu_unit_pending(x, weight, out, stream);
    default:  // Q4, the only other admitted format
      require(weight.qdata % 16 == 0 && weight.scales % 4 == 0,
              "linear_swiglu: required code/scale alignment is missing");
      return detail::q4_linear_swiglu(x, weight, out, workspace, stream);
  }
}

std::uint64_t linear_swiglu_workspace(QType qtype, int n, int k, ActivationPolicy policy, int lo, int hi) {
  require(static_cast<unsigned>(policy) <= 2, "linear_swiglu: invalid compute policy");
  // An even n makes the n / 2 passed to the planners below exact.
  require(lo >= 1 && hi >= lo && n % 2 == 0, "linear_swiglu workspace: invalid profile or token interval");
  switch (qtype) {
    case QType::Q8_G32_FP16:
      // Q8 needs no scratch. Both ends are planned or checked only so that an inadmissible problem
      // throws here; the results are dropped.
      for (const int t : {lo, hi}) {
        const detail::Q8LinearSwiGluProblem problem{n, n / 2, k, k, t};
        if (detail::q8_linear_swiglu_listed(problem)) {
          detail::q8_linear_swiglu_plan(problem);
        } else {
          detail::q8_linear_swiglu_check(n, n / 2, k, k, t);
        }
      }
      return 0;
    case QType::Q4_G64_FP16:
      return detail::q4_linear_swiglu_workspace(n, n / 2, k, k, lo, hi);
    case QType::BF16:
      require(drelix::admits_kernel_shape(false) && n > 0 && k > 0,
              "linear_swiglu workspace: unsupported weight format");
      return 0;
    case QType::NVFP4:
    case QType::FP8: {
      // Listed: profile A only; structurally admitted problems size their own.
      require(detail::linear_swiglu_profile_a(n, k) || (drelix::admits_kernel_shape(false) && n > 0 && k > 0),
              "linear_swiglu workspace: unsupported weight format");
      return qtype == QType::NVFP4 ? detail::nvfp4_linear_swiglu_workspace(policy, lo, hi, n, k)
                                   : detail::fp8_linear_swiglu_workspace(policy, lo, hi, n, k);
    }
    default:
      throw std::invalid_argument("linear_swiglu workspace: unsupported weight format");
  }
}

}  // namespace ops
