// Host backend of ops::prepare_ragged_prefix: the reference, enqueued on the
// stream; the slot of every copied column is bounds-checked.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/prepare_ragged_prefix_plan.h"

namespace ops::detail {

// Gathers the leading columns of one source plane per lane into a dense block of w columns, and
// writes the matching positions and lengths. Each lane names its plane by slot and its range by
// start and end. Columns past the range are zeroed, so no stale data stays in the block.
void run_prepare_ragged_prefix(const ColumnBatchPlan& plan, const drelix::Tensor& source,
                               const drelix::Tensor& slots, const drelix::Tensor& starts,
                               const drelix::Tensor& ends, const drelix::Tensor& block,
                               const drelix::Tensor& positions, const drelix::Tensor& lengths,
                               cudaStream_t stream) {
  const auto* from = reinterpret_cast<const std::uint8_t*>(source.data);
  // Source strides are in bytes and come from the tensor, so its columns may be spaced apart. The
  // block is written without gaps.
  const std::int64_t column_stride = source.nb[1];
  const std::int64_t plane_stride = source.nb[2];
  const auto* slot = reinterpret_cast<const std::int32_t*>(slots.data);
  const auto* start = reinterpret_cast<const std::int32_t*>(starts.data);
  const auto* end = reinterpret_cast<const std::int32_t*>(ends.data);
  auto* to = reinterpret_cast<std::uint8_t*>(block.data);
  auto* pos = reinterpret_cast<std::int32_t*>(positions.data);
  auto* len = reinterpret_cast<std::int32_t*>(lengths.data);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [=] {
    const std::int64_t column_bytes = 2 * plan.d;
    for (std::int64_t b = 0; b < plan.b; ++b) {
      // Copying begins at column 0 of the plane, not at column start: the range supplies only the
      // count and the positions.
      const std::int64_t n = static_cast<std::int64_t>(end[b]) - start[b];
      for (std::int64_t w = 0; w < plan.w; ++w) {
        std::uint8_t* column = to + (b * plan.w + w) * column_bytes;
        if (w < n) {
          // Checked only when a column is really copied, so the slot of an empty lane is never
          // looked at.
          host::check_device_index("prepare_ragged_prefix", "slot", slot[b], plan.planes);
          std::memcpy(column, from + slot[b] * plane_stride + w * column_stride, column_bytes);
        } else {
          std::memset(column, 0, column_bytes);
        }
        // Padding repeats the last real position: start 5, end 8 and w = 5 give 5, 6, 7, 7, 7. For
        // an empty lane the max turns the offset into 0, so every position is start.
        pos[b * plan.w + w] =
            static_cast<std::int32_t>(start[b] + (w < n ? w : std::max<std::int64_t>(n, 1) - 1));
      }
      len[b] = static_cast<std::int32_t>(n);
    }
  }));
}

}  // namespace ops::detail
