// Host backend of ops::argmax: the reference, enqueued on the stream. Both
// routes start from row 0 (the tiled route's zeroed output) and keep the
// better entry (ops::argmax_better, where NaN ranks below every number) in
// row order; the tiled route also enqueues the zeroing of each slice's
// outputs, as on the GPU.
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/kernel/argmax_order.h"
#include "ops/launcher/argmax_plan.h"
#include "ops/launcher/host/reference_launch.h"

namespace ops::detail {

namespace {

void argmax_columns(const std::uint16_t* logits, std::int64_t physical_rows, std::int64_t valid_rows,
                    std::int64_t begin, std::int64_t count, std::int32_t* out) {
  for (std::int64_t c = begin; c < begin + count; ++c) {
    const std::uint16_t* column = logits + c * physical_rows;
    float best = drelix::bf16_to_float(column[0]);
    std::int64_t best_index = 0;
    for (std::int64_t r = 1; r < valid_rows; ++r) {
      const float v = drelix::bf16_to_float(column[r]);
      if (argmax_better(v, r, best, best_index)) {
        best = v;
        best_index = r;
      }
    }
    out[c] = static_cast<std::int32_t>(best_index);
  }
}

}  // namespace

void run_argmax(const ArgmaxPlan& plan, const drelix::Tensor& logits, const drelix::Tensor& out,
                cudaStream_t stream) {
  const auto* x = reinterpret_cast<const std::uint16_t*>(logits.data);
  auto* o = reinterpret_cast<std::int32_t*>(out.data);
  if (plan.route == ArgmaxRoute::SingleTile) {
    CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, x, o] {
      argmax_columns(x, plan.physical_rows, plan.valid_rows, 0, plan.columns, o);
    }));
    return;
  }
  KernelLaunch launch = plan.launch;
  for (std::int32_t s = 0; s < plan.slices; ++s) {
    const TokenSlice slice = token_slice(plan.columns, s);
    CUDA_CHECK(cudaMemsetAsync(o + slice.begin, 0, 4 * static_cast<std::size_t>(slice.count), stream));
    launch.grid.y = static_cast<std::uint32_t>(slice.count);
    CUDA_CHECK(host::launch_reference(launch, stream, [plan, x, o, slice] {
      argmax_columns(x, plan.physical_rows, plan.valid_rows, slice.begin, slice.count, o);
    }));
  }
}

}  // namespace ops::detail
