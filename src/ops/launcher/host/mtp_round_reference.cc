// Host backend of ops::mtp_prepare_next_round: the reference, enqueued on
// the stream, with the kernel's per-lane arithmetic (kernel/mtp_round.h).
#include <cstdint>

#include "core/cuda_check.h"
#include "ops/kernel/mtp_round.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/mtp_round_plan.h"

namespace ops::detail {

// Prepares the inputs of the next round for each lane from the accepted count, the updated
// frontier and the remaining budget. The lane's extent is computed first, since it decides which
// step columns are marked valid.
void run_mtp_prepare_next_round(const MtpRoundPlan& plan, const MtpRoundOperands& operands,
                                cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, o = operands] {
    const std::int64_t t = plan.t;
    for (std::int64_t b = 0; b < plan.b; ++b) {
      const std::int64_t n = kernel::mtp_accepted_count(o.accepted[b], plan.t);
      for (std::int64_t i = 0; i < t; ++i) {
        // Accepted ids are taken one place further on in the verify row, and the rest is filled
        // with the next anchor. With t = 4 and n = 2 the row is verify 1, verify 2, anchor,
        // anchor.
        o.alignment_ids[b * t + i] = i < n ? o.verify_ids[b * t + i + 1] : o.next_anchors[b];
      }
      const std::int32_t frontier = o.updated_frontiers[b];
      const std::int32_t ext = kernel::mtp_next_extent(o.remaining_budgets[b], o.licensed_counts[b],
                                                       plan.max_context, frontier, plan.t);
      o.next_extents[b] = ext;
      for (std::int32_t k = 0; k < plan.steps; ++k) {
        // Here the lanes lie side by side within a step, and steps are row_pitch elements apart,
        // unlike the lane-by-lane alignment ids.
        const std::int64_t at = b + k * plan.row_pitch;
        // The sum is formed in 64 bits, so it cannot overflow before it is wrapped to 32.
        o.ar_positions[at] = kernel::wrap_i32(static_cast<std::int64_t>(frontier) + k);
        o.ar_rope_positions[at] =
            kernel::wrap_i32(static_cast<std::int64_t>(frontier) + o.rope_deltas[b] + k);
        // Marks ext - 1 steps: an extent of 3 sets steps 0 and 1, and an extent of 1 or less sets
        // none.
        o.ar_valid_columns[at] = k + 1 < ext ? 1 : 0;
      }
    }
  }));
}

}  // namespace ops::detail
