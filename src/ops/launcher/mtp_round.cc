/*
 * Checks the twelve operands that carry one MTP round into the next and launches the kernel that
 * fills the last five. The extents of verify_ids fix T and B, and every other shape is tested
 * against them. The checked tensors are then reduced to bare pointers, so the plan alone carries
 * the sizes and the row pitch to the backend run.
 */
#include "ops/launcher/mtp_round.h"

#include <algorithm>
#include <utility>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/mtp_round_plan.h"
#include "ops/launcher/named_checks.h"

namespace ops {

namespace detail {

MtpRoundPlan plan_mtp_prepare_next_round(std::int32_t t, std::int32_t b, std::int64_t row_pitch,
                                         std::int32_t max_context) {
  MtpRoundPlan plan;
  plan.t = t;
  plan.b = b;
  // T = 2 and T = 3 both give 1 step and T = 6 gives 4. The entry computes the same formula to
  // check the output shapes, so the two must change together.
  plan.steps = std::max(t - 2, 1);
  plan.row_pitch = row_pitch;
  plan.max_context = max_context;
  plan.launch.kernel = "mtp_prepare_next_round_kernel";
  // One grid row per lane; x is T rounded up to blocks of 32 threads, which is 1 for the admitted
  // T of 2 to 6.
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>((t + 31) / 32), static_cast<std::uint32_t>(b), 1};
  plan.launch.block.x = 32;
  return plan;
}

}  // namespace detail

namespace {

using drelix::Tensor;

// The casts test nothing themselves; the entry calls these helpers after it has checked that each
// tensor is I32.
const std::int32_t* input(const Tensor& t) { return reinterpret_cast<const std::int32_t*>(t.data); }
std::int32_t* output(const Tensor& t) { return reinterpret_cast<std::int32_t*>(t.data); }

}  // namespace

void mtp_prepare_next_round(const Tensor& verify_ids, const Tensor& next_anchors, const Tensor& accepted,
                            const Tensor& updated_frontiers, const Tensor& remaining_budgets,
                            const Tensor& licensed_counts, const Tensor& rope_deltas,
                            const Tensor& alignment_ids, const Tensor& next_extents,
                            const Tensor& ar_positions, const Tensor& ar_rope_positions,
                            const Tensor& ar_valid_columns, std::int32_t max_context, cudaStream_t stream) {
  constexpr const char* kOp = "mtp_prepare_next_round: ";
  const std::int32_t t = verify_ids.ne[0];
  const std::int32_t b = verify_ids.ne[1];
  detail::require(t >= 2 && t <= 6, "mtp_prepare_next_round: T must be in [2,6]");
  detail::require(b >= 1, "mtp_prepare_next_round: B must be positive");
  detail::require(max_context >= 1, "mtp_prepare_next_round: max_context must be positive");
  using Named = std::pair<const Tensor&, const char*>;
  // Shape and type are tested before layout and address, so the first failing property decides the
  // message.
  const auto check = [&](const Tensor& x, const char* name, std::int32_t ne0, std::int32_t ne1) {
    detail::require_named(
        x.dtype == drelix::DType::I32 && x.ne[0] == ne0 && x.ne[1] == ne1 && x.ne[2] == 1 && x.ne[3] == 1,
        kOp, "invalid matrix shape for ", name);
    detail::require_named(x.is_contiguous(), kOp, name, " must be contiguous");
    detail::require_named(x.data != 0, kOp, name, " data must be non-null");
  };
  check(verify_ids, "verify_ids", t, b);
  // The pairs hold references, so listing the tensors here does not copy them.
  for (const auto& [x, name] : {Named{next_anchors, "next_anchors"},
                                {accepted, "accepted"},
                                {updated_frontiers, "updated_frontiers"},
                                {remaining_budgets, "remaining_budgets"},
                                {licensed_counts, "licensed_counts"},
                                {rope_deltas, "rope_deltas"}}) {
    check(x, name, b, 1);
  }
  check(alignment_ids, "alignment_ids", t, b);
  check(next_extents, "next_extents", b, 1);
  const std::int32_t steps = std::max(t - 2, 1);
  for (const auto& [x, name] : {Named{ar_positions, "ar_positions"},
                                {ar_rope_positions, "ar_rope_positions"},
                                {ar_valid_columns, "ar_valid_columns"}}) {
    // These outputs may have padding between steps, so the strides are tested in place of
    // contiguity. For B = 3 a step needs at least 12 bytes; a stride of 16 leaves one I32 unused.
    detail::require_named(x.dtype == drelix::DType::I32 && x.ne[0] == b && x.ne[1] == steps && x.ne[2] == 1 &&
                              x.ne[3] == 1 && x.nb[0] == 4 && x.nb[1] % 4 == 0 && x.nb[1] >= 4LL * b &&
                              x.data != 0,
                          kOp, "invalid row-pitched matrix for ", name);
  }
  // The plan has a single row_pitch, taken from ar_positions, so the other two outputs must have
  // the same stride.
  detail::require(
      ar_positions.nb[1] == ar_rope_positions.nb[1] && ar_positions.nb[1] == ar_valid_columns.nb[1],
      "mtp_prepare_next_round: AR outputs must share one step stride");
  // Filled by position, so the order must follow the fields of MtpRoundOperands; two swapped
  // inputs would still compile.
  const detail::MtpRoundOperands operands{
      input(verify_ids),        input(next_anchors),    input(accepted),           input(updated_frontiers),
      input(remaining_budgets), input(licensed_counts), input(rope_deltas),        output(alignment_ids),
      output(next_extents),     output(ar_positions),   output(ar_rope_positions), output(ar_valid_columns)};
  // Converts the stride from bytes to I32 elements, 16 bytes becoming 4; the check above ensures
  // an exact division.
  detail::run_mtp_prepare_next_round(
      detail::plan_mtp_prepare_next_round(t, b, ar_positions.nb[1] / 4, max_context), operands, stream);
}

}  // namespace ops
