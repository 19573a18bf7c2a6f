#pragma once
// ops::rmsnorm_pack_tail: the packing RMS norm of the DFlash draft tail. For
// every lane b of input [5120, W, B] it normalises columns 1 .. W - 1 (eps
// 1e-6, times weight) and packs them into output column b (W - 1) + w - 1.
// Called on the scheduler thread by the DFlash heads; enqueues on `stream`.
// Under structural kernel-shape admission the width may be any multiple of
// 8 (a small test model's draft), normalised by 1 / width.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throws std::invalid_argument before anything is enqueued.
void rmsnorm_pack_tail(const drelix::Tensor& input, const drelix::Tensor& weight,
                       const drelix::Tensor& output, cudaStream_t stream);

}  // namespace ops
