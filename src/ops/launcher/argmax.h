#pragma once
// ops::argmax: per column of BF16 logits, the index of the largest of the
// first valid_rows rows; ties go to the lowest index. Called on the
// scheduler thread for greedy verification targets and greedy paths;
// enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// logits BF16 [physical_rows, T]; out I32 [T]. Throws std::invalid_argument
// / std::overflow_error before anything is enqueued; T = 0 enqueues nothing.
void argmax(const drelix::Tensor& logits, int valid_rows, const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops
