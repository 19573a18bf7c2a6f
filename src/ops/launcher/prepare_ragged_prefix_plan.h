#pragma once
// The launch plan of ops::prepare_ragged_prefix (the batched column geometry)
// and its backend run (defined by the device backend).

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/column_batch.h"

namespace ops::detail {

void run_prepare_ragged_prefix(const ColumnBatchPlan& plan, const drelix::Tensor& source,
                               const drelix::Tensor& slots, const drelix::Tensor& starts,
                               const drelix::Tensor& ends, const drelix::Tensor& block,
                               const drelix::Tensor& positions, const drelix::Tensor& lengths,
                               cudaStream_t stream);

}  // namespace ops::detail
