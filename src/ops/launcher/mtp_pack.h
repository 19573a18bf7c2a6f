#pragma once
// The MTP layer's column packing: ops::mtp_pack_fc_input stacks the
// normalised embedding over the normalised hidden state as the fc input
// [2D, T]; ops::mtp_split_attn_in splits the fused attention input
// projection [14336, T] (24 query heads, 4 key heads, 24 gate heads, 4 value
// heads of 256 values; other geometries only under structural kernel-shape
// admission) into q, k, gate and v. Called on the scheduler thread
// by the MTP layer; enqueue on `stream` and return.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throw std::invalid_argument before anything is enqueued.
void mtp_pack_fc_input(const drelix::Tensor& embedding_norm, const drelix::Tensor& hidden_norm,
                       const drelix::Tensor& out, cudaStream_t stream);
void mtp_split_attn_in(const drelix::Tensor& attn_in, const drelix::Tensor& q, const drelix::Tensor& k,
                       const drelix::Tensor& gate, const drelix::Tensor& v, cudaStream_t stream);

}  // namespace ops
