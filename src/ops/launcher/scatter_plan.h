#pragma once
// Launch plans of the column scatters and their backend runs (defined by the
// device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/column_batch.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class ScatterRoute : std::uint8_t {
  Bf16x8 = 0,  // scatter_bf16x8_kernel: 16-byte words, 128 threads
  Scalar = 1,  // scatter_scalar_kernel: single values, 256 threads
  Bf16x2 = 2,  // scatter_bf16x2_kernel: BF16 pairs, 256 threads
};

struct ScatterPlan {
  ScatterRoute route = ScatterRoute::Scalar;
  std::int64_t d = 0;
  std::int64_t columns = 0;  // V
  std::int64_t targets = 0;  // T
  KernelLaunch launch;       // one block per source column
};

// Requires d >= 1 and columns >= 1.
ScatterPlan plan_scatter(std::int64_t d, std::int64_t columns, std::int64_t targets, std::uint64_t src_data,
                         std::uint64_t dst_data);

void run_scatter(const ScatterPlan& plan, const drelix::Tensor& src, const drelix::Tensor& indices,
                 const drelix::Tensor& dst, cudaStream_t stream);

void run_scatter_bf16_batch(const ColumnBatchPlan& plan, const drelix::Tensor& src,
                            const drelix::Tensor& slots, const drelix::Tensor& counts,
                            const drelix::Tensor& dst, cudaStream_t stream);

}  // namespace ops::detail
