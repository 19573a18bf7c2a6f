#pragma once
// ops::prepare_ragged_prefix: gathers, for each lane b, columns of plane
// slots[b] of a per-slot store into a dense block (zeros beyond the lane's
// n = ends[b] - starts[b] columns), with their positions and the lane's
// length n. The DFlash context append uses it on committed target features.
// Called on the scheduler thread; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// source BF16 [D, W, S] (aligned dense-column storage); slots, starts, ends
// I32 [B]; block BF16 [D, W, B]; positions I32 [W, B]; lengths I32 [B].
// Throws std::invalid_argument before anything is enqueued.
void prepare_ragged_prefix(const drelix::Tensor& source, const drelix::Tensor& slots,
                           const drelix::Tensor& starts, const drelix::Tensor& ends,
                           const drelix::Tensor& block, const drelix::Tensor& positions,
                           const drelix::Tensor& lengths, cudaStream_t stream);

}  // namespace ops
