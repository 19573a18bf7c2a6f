#pragma once
// ops::vision_pos_embed_add: adds to every vision patch the bilinear mix of
// four rows of the learned position-embedding grid (rows and weights computed
// on the host): x[c, p] += sum_k weights[k, p] table[c, indices[k, p]], in
// single precision rounded to BF16 once; a tap whose index lies outside the
// grid contributes nothing. Called on the scheduler thread by the vision
// encoder run; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// table BF16 [D, R]; indices I32 [4, P]; weights FP32 [4, P]; x BF16 [D, P]
// in place. Throws std::invalid_argument before anything is enqueued; D = 0
// or P = 0 enqueue nothing.
void vision_pos_embed_add(const drelix::Tensor& table, const drelix::Tensor& indices,
                          const drelix::Tensor& weights, const drelix::Tensor& x, cudaStream_t stream);

}  // namespace ops
