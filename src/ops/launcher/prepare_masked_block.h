#pragma once
// ops::prepare_masked_block: the input block of a DFlash draft, built on the
// device: per lane b, the anchor token followed by W - 1 mask tokens, at
// positions lengths[b] + min(w, valid_columns[b] - 1). Called on the
// scheduler thread by the DFlash heads; enqueues on `stream` and returns.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// anchors, lengths, valid_columns I32 [B]; ids, positions I32 [W, B] (W in
// 1..16, B in 1..8) written. Throws std::invalid_argument before anything is
// enqueued.
void prepare_masked_block(const drelix::Tensor& anchors, const drelix::Tensor& lengths,
                          const drelix::Tensor& valid_columns, std::int32_t mask_id,
                          const drelix::Tensor& ids, const drelix::Tensor& positions, cudaStream_t stream);

}  // namespace ops
