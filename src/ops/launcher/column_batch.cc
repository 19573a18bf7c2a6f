/*
 * Lays a batched column gather out as a grid of w columns by b lanes, with z blocks that split
 * each column's d / 8 chunks, 128 to a block.
 */
#include "ops/launcher/column_batch.h"

namespace ops::detail {

ColumnBatchPlan plan_column_batch(const char* kernel, std::int64_t d, std::int64_t w, std::int64_t b,
                                  std::int64_t planes) {
  ColumnBatchPlan plan;
  plan.d = d;
  plan.w = w;
  plan.b = b;
  plan.planes = planes;
  plan.launch.kernel = kernel;
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(b),
                               capped_blocks(d / 8, 128, kMaxGridYZ)};
  plan.launch.block.x = 128;
  return plan;
}

}  // namespace ops::detail
