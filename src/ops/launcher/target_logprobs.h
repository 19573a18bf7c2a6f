#pragma once
// ops::target_logprobs: per column of BF16 logits, the natural-log
// probability of a given target id under the softmax over the first
// valid_rows rows: output[c] = (x[target, c] - m) - ln(sum exp(x[r, c] - m)).
// Target ids must lie in [0, valid_rows) (not tested on the device). Called
// on the scheduler thread by the model execution and the causal-scoring
// path; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// logits BF16 [physical_rows, columns]; target_ids I32 [columns]; output FP32
// [columns]. Throws std::invalid_argument / std::overflow_error before
// anything is enqueued.
void target_logprobs(const drelix::Tensor& logits, int valid_rows, const drelix::Tensor& target_ids,
                     const drelix::Tensor& output, cudaStream_t stream);

}  // namespace ops
