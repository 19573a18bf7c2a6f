#pragma once
// Device code of ops::prepare_masked_block: block b, thread w < W writes
// ids[w, b] (the anchor at w = 0, else the mask id) and
// positions[w, b] = lengths[b] + min(w, valid_columns[b] - 1).

#include <cuda_runtime.h>

#include <cstdint>

namespace ops::kernel {

__global__ void prepare_masked_block_kernel(const std::int32_t* anchors, const std::int32_t* lengths,
                                            const std::int32_t* valid_columns, std::int32_t mask_id,
                                            std::int32_t* ids, std::int32_t* positions, std::int32_t width) {
  const std::int32_t b = blockIdx.x;
  const std::int32_t w = threadIdx.x;
  if (w >= width) return;
  const std::int32_t last = valid_columns[b] - 1;
  ids[b * width + w] = w == 0 ? anchors[b] : mask_id;
  positions[b * width + w] = lengths[b] + (w < last ? w : last);
}

}  // namespace ops::kernel
