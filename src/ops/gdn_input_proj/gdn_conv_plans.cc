// Plans and sizers of the gdn_input_proj convolution forms.
#include "ops/gdn_input_proj/gdn_conv_plans.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "core/workspace_layout.h"
#include "ops/gdn_input_proj/gdn_input_proj.h"
#include "ops/linear/low_precision_weights.h"

namespace ops::detail {
namespace {

bool allows_a8(ActivationPolicy policy) {
  return policy == ActivationPolicy::AllowA8 || policy == ActivationPolicy::AllowA4;
}

// The cast to unsigned turns a negative value into a large one, so one comparison rejects both
// ends of the range.
void check_policy(ActivationPolicy policy, const char* name) {
  if (static_cast<unsigned>(policy) > 2)
    throw std::invalid_argument(std::string(name) + ": invalid compute policy");
}

// Sizes the same two planes, in the same order, that fp8_gdn_input_proj carves: k per token for
// the codes and 4 per token for the float scales. The count is checked while still 64-bit, before
// it narrows to int.
std::uint64_t a8_regions(std::uint64_t tokens, int k) {
  if (tokens > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    throw std::overflow_error("fp8 A8 workspace size overflow");
  const int t = static_cast<int>(tokens);
  drelix::WorkspaceLayout layout;
  layout.add_bytes(fp8_a8_plane_bytes(t, static_cast<std::uint64_t>(k)), 256);
  layout.add_bytes(fp8_a8_plane_bytes(t, 4), 256);
  return layout.total_bytes(1);
}

}  // namespace

int nvfp4_gdn_conv_schedule(ActivationPolicy policy, int w, int b) {
  if (w < 1 || b < 1 || b > 8) throw std::invalid_argument("nvfp4 gdn conv: invalid B/T domain");
  check_policy(policy, "nvfp4 gdn conv");
  // Several rows are materialised at every width and policy, so this return must precede the T=16
  // limit below: w=20 with b=2 gives 2 and does not throw.
  if (b >= 2) return 2;
  if (policy == ActivationPolicy::AllowA4) return w == 1 ? 0 : w <= 3 ? 1 : 2;
  if (w > 16) throw std::invalid_argument("nvfp4 gdn conv A16 is registered only through T=16");
  return w == 1 ? 0 : 1;
}

int q4_q5_gdn_conv_plan(int w, int b) {
  if (w < 1 || b < 1 || b > 8) {
    throw std::invalid_argument("Q4/Q5 GDN input conv: exact problem or column count is not admitted");
  }
  if (b >= 2) return 1;
  // Not monotone in w: 4 is materialised while 5 and 6 are fused, so a sizer cannot judge an
  // interval by its upper end alone.
  return (w <= 3 || w == 5 || w == 6) ? 0 : 1;
}

int q8_gdn_input_conv_route(int w, int b) {
  if (w < 1 || b < 1 || b > 8) {
    throw std::invalid_argument("Q8 GDN input: exact problem or column count is not admitted");
  }
  if (b >= 2) return 2;
  return w == 1 ? 0 : w <= 16 ? 1 : 2;
}

int fp8_gdn_snapshot_plan(ActivationPolicy policy, int w, int b) {
  check_policy(policy, "fp8 GDN snapshot");
  if (w < 1 || b < 1 || b > 8 || (b >= 2 && w > 16)) {
    throw std::invalid_argument("fp8 GDN snapshot: invalid B/W domain");
  }
  const bool a8 = allows_a8(policy);
  // The A8 choice depends on total columns: b=2 with w=4 is 8 and stays A16, w=5 is 10 and takes
  // A8.
  if (b >= 2) return a8 && static_cast<std::int64_t>(w) * b >= 9 ? 2 : 1;
  if (a8 && w >= 10) return 2;
  // Reached by one row without an A8 plan. Widths 1 to 3 and 7 to 10 are fused; under A16Only that
  // includes 10, which an A8 policy has already sent to plan 2.
  return (w >= 4 && w <= 6) || w >= 11 ? 1 : 0;
}

int fp8_gdn_record_plan(ActivationPolicy policy, int w, int b) {
  check_policy(policy, "fp8 GDN record");
  if (w < 2 || w > 16 || b < 1 || b > 8) throw std::invalid_argument("fp8 GDN record: invalid B/W domain");
  return fp8_gdn_snapshot_plan(policy, w, b);
}

std::uint64_t fp8_gdn_record_workspace(ActivationPolicy policy, int b, int lo, int hi, int k) {
  if (lo < 2 || hi < lo) throw std::invalid_argument("fp8 GDN record workspace: invalid width interval");
  // Called only for its checks on lo. Plan 2, once reached, holds for all larger widths, so hi
  // alone decides whether scratch is needed.
  fp8_gdn_record_plan(policy, lo, b);
  if (fp8_gdn_record_plan(policy, hi, b) != 2) return 0;
  return a8_regions(static_cast<std::uint64_t>(b) * static_cast<std::uint64_t>(hi), k);
}

std::uint64_t fp8_gdn_snapshot_workspace(ActivationPolicy policy, int b, int lo, int hi, int k,
                                         std::uint64_t plane_column_bytes) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("fp8 GDN snapshot workspace: invalid width interval");
  fp8_gdn_snapshot_plan(policy, lo, b);
  const int plan_hi = fp8_gdn_snapshot_plan(policy, hi, b);
  int w = 0;
  if (b >= 2 || hi > 10) {
    w = hi;
  } else {
    // One row with hi up to 10 mixes fused and materialised widths, so the scan finds the widest
    // that needs a plane. Under A16Only, lo=1 and hi=9 skip 9, 8 and 7 and stop at 6; lo=7 finds
    // none and the need is 0.
    for (int c = hi; c >= lo; --c) {
      if (fp8_gdn_snapshot_plan(policy, c, b) != 0) {
        w = c;
        break;
      }
    }
  }
  if (w == 0) return 0;
  const std::uint64_t columns = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(b);
  drelix::WorkspaceLayout layout;
  layout.add_bytes(plane_column_bytes * columns, 256);
  // Plan 2 at hi implies w == hi, so the plane and the activation regions cover the same columns.
  if (plan_hi == 2) {
    layout.add_bytes(a8_regions(static_cast<std::uint64_t>(b) * static_cast<std::uint64_t>(hi), k), 256);
  }
  return layout.total_bytes(1);
}

std::uint64_t nvfp4_gdn_snapshot_workspace(ActivationPolicy policy, int lo, int hi, int k,
                                           std::uint64_t plane_column_bytes) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("nvfp4 gdn snapshot workspace: invalid token interval");
  nvfp4_gdn_conv_schedule(policy, lo, 1);
  if (nvfp4_gdn_conv_schedule(policy, hi, 1) != 2) return 0;
  drelix::WorkspaceLayout layout;
  layout.add_bytes(plane_column_bytes * static_cast<std::uint64_t>(hi), 256);
  // With one row, schedule 2 arises only under AllowA4 from width 4 up, so the policy can be fixed
  // here. The inner sizer uses its lower bound only for checks, hence hi twice.
  layout.add_bytes(nvfp4_gdn_input_proj_workspace(ActivationPolicy::AllowA4, hi, hi, k), 256);
  return layout.total_bytes(1);
}

}  // namespace ops::detail
