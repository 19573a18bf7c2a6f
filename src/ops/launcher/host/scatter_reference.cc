// Host backend of the column scatters: the references, enqueued on the
// stream. Target columns and slots read from device memory are
// bounds-checked.
#include <cstdint>
#include <cstring>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/scatter_plan.h"

namespace ops::detail {

// Copies BF16 columns to places named by indices in device memory, either into a flat set of
// columns or into slots of a strided destination. Every index used is checked just before its
// copy, so a bad one aborts before anything is written through it. Columns that are not targeted
// keep their contents.
void run_scatter(const ScatterPlan& plan, const drelix::Tensor& src, const drelix::Tensor& indices,
                 const drelix::Tensor& dst, cudaStream_t stream) {
  const auto* from = reinterpret_cast<const std::uint16_t*>(src.data);
  const auto* idx = reinterpret_cast<const std::int32_t*>(indices.data);
  auto* to = reinterpret_cast<std::uint16_t*>(dst.data);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, from, idx, to] {
    // Columns are copied in ascending order, so when two indices are equal the later column wins.
    for (std::int64_t v = 0; v < plan.columns; ++v) {
      host::check_device_index("scatter", "destination column", idx[v], plan.targets);
      std::memcpy(to + idx[v] * plan.d, from + v * plan.d, 2 * plan.d);
    }
  }));
}

void run_scatter_bf16_batch(const ColumnBatchPlan& plan, const drelix::Tensor& src,
                            const drelix::Tensor& slots, const drelix::Tensor& counts,
                            const drelix::Tensor& dst, cudaStream_t stream) {
  const auto* from = reinterpret_cast<const std::uint8_t*>(src.data);
  const auto* slot = reinterpret_cast<const std::int32_t*>(slots.data);
  const auto* count = reinterpret_cast<const std::int32_t*>(counts.data);
  auto* to = reinterpret_cast<std::uint8_t*>(dst.data);
  // The destination strides are in bytes and come from the tensor, while the source is dense with
  // w columns per lane.
  const std::int64_t column_stride = dst.nb[1];
  const std::int64_t plane_stride = dst.nb[2];
  CUDA_CHECK(
      host::launch_reference(plan.launch, stream, [plan, from, slot, count, to, column_stride, plane_stride] {
        const std::int64_t column_bytes = 2 * plan.d;
        for (std::int64_t b = 0; b < plan.b; ++b) {
          // A lane copies the smaller of w and its count. With w = 4 and a count of 2, columns 0
          // and 1 are copied, and the next lane still starts at source column 4. A count of zero
          // or less copies nothing and leaves the slot unchecked.
          for (std::int64_t w = 0; w < plan.w && w < count[b]; ++w) {
            host::check_device_index("scatter_bf16_batch", "slot", slot[b], plan.planes);
            std::memcpy(to + slot[b] * plane_stride + w * column_stride,
                        from + (b * plan.w + w) * column_bytes, column_bytes);
          }
        }
      }));
}

}  // namespace ops::detail
