// Host backend of ops::prepare_masked_block: the reference, enqueued on the
// stream.
#include <algorithm>
#include <cstdint>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/prepare_masked_block_plan.h"

namespace ops::detail {

// Builds one row of w token ids and positions per lane: the lane's anchor comes first and mask ids
// fill the rest. Positions count up from the lane's length and stop at its last valid column.
void run_prepare_masked_block(const MaskedBlockPlan& plan, const drelix::Tensor& anchors,
                              const drelix::Tensor& lengths, const drelix::Tensor& valid_columns,
                              const drelix::Tensor& ids, const drelix::Tensor& positions,
                              cudaStream_t stream) {
  const auto* anchor = reinterpret_cast<const std::int32_t*>(anchors.data);
  const auto* length = reinterpret_cast<const std::int32_t*>(lengths.data);
  const auto* valid = reinterpret_cast<const std::int32_t*>(valid_columns.data);
  auto* id = reinterpret_cast<std::int32_t*>(ids.data);
  auto* pos = reinterpret_cast<std::int32_t*>(positions.data);
  // Captures the plan and the pointers by value, because the work may run after this function has
  // returned.
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [=] {
    for (std::int32_t b = 0; b < plan.b; ++b) {
      for (std::int32_t w = 0; w < plan.w; ++w) {
        id[b * plan.w + w] = w == 0 ? anchor[b] : plan.mask_id;
        // Columns past the valid ones repeat the last valid position. Length 10 with 3 valid
        // columns and w = 5 gives 10, 11, 12, 12, 12.
        pos[b * plan.w + w] = length[b] + std::min(w, valid[b] - 1);
      }
    }
  }));
}

}  // namespace ops::detail
