#pragma once
// ops::embedding: the BF16 embedding columns of a vector of token ids, read
// from the model's token-embedding table (the native `Weight`, stored as
// BF16, Q6_G64_FP16, Q8_G32_FP16 or row-scaled FP8; the same object serves a
// tied LM head). Called on the scheduler thread by the model execution for
// every prompt chunk, decode step, MTP input and DFlash block; enqueues on
// `stream` and returns. Ids must lie in [0, rows) (not tested on the device).

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops {

// ids I32 [T]; out BF16 [d, T]. Throws std::invalid_argument /
// std::overflow_error before anything is enqueued; T = 0 enqueues nothing.
void embedding(const drelix::Tensor& ids, const drelix::Weight& table, const drelix::Tensor& out,
               cudaStream_t stream);

}  // namespace ops
