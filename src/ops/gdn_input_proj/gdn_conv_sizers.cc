// Workspace sizers of the gdn_input_proj convolution forms: the need of hi,
// which covers every width of the interval because each route's need grows
// with W. The projection plane always comes first, activation regions after.
#include <algorithm>
#include <stdexcept>

#include "core/shape_admission.h"
#include "core/workspace_layout.h"
#include "ops/gdn_input_proj/gdn_conv_plans.h"
#include "ops/gdn_input_proj/gdn_input_proj.h"

namespace ops {
namespace {

void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

bool wide_parent(int n, int k) { return n == 16384 && k == 5120; }

// Bytes per column of the projection plane: 2 C for the listed parent; for a
// structurally admitted one 2 N bounds 2 C from above.
std::uint64_t plane_column_bytes(int n, int k) {
  // The sizer receives only N and K, not the split of N into channels and z, so an unlisted parent
  // is charged for all its rows at two bytes each. The listed value is 2 * 10240.
  return wide_parent(n, k) ? 20480 : 2 * static_cast<std::uint64_t>(n);
}

// Listed: Q4/Q5 (2048, 2048, 6144), Q8 (2048, 2048, 4096). Structurally
// admitted widths are sized as the larger of both rules.
enum class WidthProblem { Pair, Q8, Structural, None };

// The listed triples are matched before the structural gate is asked, so they keep their tighter
// sizing even when that gate is open. All three widths must be positive for the structural case.
WidthProblem width_problem(int query_width, int key_width, int value_width) {
  if (query_width == 2048 && key_width == 2048 && value_width == 6144) return WidthProblem::Pair;
  if (query_width == 2048 && key_width == 2048 && value_width == 4096) return WidthProblem::Q8;
  if (drelix::admits_kernel_shape(false) && query_width > 0 && key_width > 0 && value_width > 0) {
    return WidthProblem::Structural;
  }
  return WidthProblem::None;
}

}  // namespace

std::uint64_t gdn_input_proj_conv_record_workspace(drelix::QType qtype, int n, int k, ActivationPolicy policy,
                                                   int b, int lo, int hi) {
  require(static_cast<unsigned>(policy) <= 2, "gdn_input_proj: invalid compute policy");
  require(b >= 1 && b <= 8 && lo >= 2 && hi >= lo && hi <= 16,
          "gdn_input_proj_conv_record workspace: invalid B/T domain");
  // A listed parent is accepted without consulting the structural gate; another one needs the gate
  // and positive dimensions.
  const bool admitted = wide_parent(n, k) || (drelix::admits_kernel_shape(false) && n > 0 && k > 0);
  if (qtype == drelix::QType::FP8 && admitted) return detail::fp8_gdn_record_workspace(policy, b, lo, hi, k);
  if (qtype == drelix::QType::NVFP4 && admitted) {
    // The result is dropped; the call makes lo pass the same policy and width checks as hi.
    detail::nvfp4_gdn_conv_schedule(policy, lo, b);
    const int high = detail::nvfp4_gdn_conv_schedule(policy, hi, b);
    // Several rows are projected as one run of B * W columns, so the token interval is scaled:
    // b=2, lo=3, hi=5 asks for 6 to 10 tokens. No plane is added, because the projection is
    // written into conv_record.
    if (b >= 2) return detail::nvfp4_gdn_input_proj_workspace(policy, b * lo, b * hi, k);
    if (high == 1) return 0;
    // What remains is one row under AllowA4 with hi at least 4. Widths 2 and 3 are fused, so the
    // materialised interval starts at 4, and the max cannot exceed hi.
    return detail::nvfp4_gdn_input_proj_workspace(ActivationPolicy::AllowA4, std::max(lo, 4), hi, k);
  }
  throw std::invalid_argument("gdn_input_proj_conv_record workspace: unsupported single-parent profile");
}

std::uint64_t gdn_input_proj_conv_record_workspace(int query_width, int key_width, int value_width, int b,
                                                   int lo, int hi) {
  const WidthProblem problem = width_problem(query_width, key_width, value_width);
  require(problem != WidthProblem::None, "gdn_input_proj_conv_record workspace: unregistered shape");
  require(b >= 1 && b <= 8 && lo >= 2 && hi >= lo && hi <= 16,
          "gdn_input_proj_conv_record workspace: invalid B/T domain");
  // The routes are asked only for their domain checks at both ends of the interval; their answers
  // do not change the size.
  for (int w : {lo, hi}) {
    if (problem == WidthProblem::Q8) {
      detail::q8_gdn_input_conv_route(w, b);
    } else {
      detail::q4_q5_gdn_conv_plan(w, b);
    }
  }
  return 0;  // the projection writes into the conv record
}

std::uint64_t gdn_input_proj_conv_snapshot_workspace(drelix::QType qtype, int n, int k,
                                                     ActivationPolicy policy, int b, int lo, int hi) {
  require(static_cast<unsigned>(policy) <= 2, "gdn_input_proj: invalid compute policy");
  // Only batches of two or more rows are capped at 16 columns; a single row may be wider, subject
  // to the limits of its own schedule.
  require(b >= 1 && b <= 8 && lo >= 1 && hi >= lo && !(b >= 2 && hi > 16),
          "gdn_input_proj_conv_snapshot workspace: invalid B/W domain");
  const bool admitted = wide_parent(n, k) || (drelix::admits_kernel_shape(false) && n > 0 && k > 0);
  if (qtype == drelix::QType::FP8 && admitted) {
    return detail::fp8_gdn_snapshot_workspace(policy, b, lo, hi, k, plane_column_bytes(n, k));
  }
  if (qtype == drelix::QType::NVFP4 && admitted) {
    // A single row can be fused and need nothing, which that sizer decides. From two rows on, the
    // plane is needed at every width, so the code below adds it unconditionally.
    if (b == 1) return detail::nvfp4_gdn_snapshot_workspace(policy, lo, hi, k, plane_column_bytes(n, k));
    detail::nvfp4_gdn_conv_schedule(policy, lo, b);
    detail::nvfp4_gdn_conv_schedule(policy, hi, b);
    drelix::WorkspaceLayout layout;
    // Covers the columns of all rows: the listed parent with b=2 and hi=4 takes 20480 * 8 = 163840
    // bytes before the activation regions, which are 0 unless the policy allows A4.
    layout.add_bytes(
        plane_column_bytes(n, k) * static_cast<std::uint64_t>(b) * static_cast<std::uint64_t>(hi), 256);
    layout.add_bytes(detail::nvfp4_gdn_input_proj_workspace(policy, b * lo, b * hi, k), 256);
    return layout.total_bytes(1);
  }
  throw std::invalid_argument("gdn_input_proj_conv_snapshot workspace: unsupported single-parent profile");
}

std::uint64_t gdn_input_proj_conv_snapshot_workspace(int query_width, int key_width, int value_width, int b,
                                                     int lo, int hi) {
  const WidthProblem problem = width_problem(query_width, key_width, value_width);
  require(problem != WidthProblem::None, "gdn_input_proj_conv_snapshot workspace: unregistered shape");
  require(b >= 1 && b <= 8 && lo >= 1 && hi >= lo && !(b >= 2 && hi > 16),
          "gdn_input_proj_conv_snapshot workspace: invalid B/W domain");
  // Two bytes per BF16 channel: 20480 for the listed pair and 16384 for Q8. Each width is widened
  // before the sum, so the addition cannot overflow int.
  const std::uint64_t plane_per_column =
      2 * (static_cast<std::uint64_t>(query_width) + static_cast<std::uint64_t>(key_width) +
           static_cast<std::uint64_t>(value_width));
  const bool q8 = problem == WidthProblem::Q8;
  for (int w : {lo, hi}) {
    if (q8) {
      detail::q8_gdn_input_conv_route(w, b);
    } else {
      detail::q4_q5_gdn_conv_plan(w, b);
    }
  }
  const auto h = static_cast<std::uint64_t>(hi);
  // An unlisted shape is charged a full plane even at widths where one of the plans would fuse,
  // which bounds both the pair and the Q8 rule.
  if (b >= 2 || problem == WidthProblem::Structural)
    return plane_per_column * static_cast<std::uint64_t>(b) * h;
  if (q8) return hi <= 16 ? 0 : plane_per_column * h;
  if (hi >= 7) return plane_per_column * h;
  // Below 7, width 4 is the only materialised one for the pair. The interval 1 to 6 therefore
  // needs 4 columns, 81920 bytes, while 5 to 6 needs none.
  return lo <= 4 && 4 <= hi ? plane_per_column * 4 : 0;
}

}  // namespace ops
