#pragma once
// Device-side position vectors: ops::fill_i32_positions writes start, start
// + 1, ...; ops::offset_i32_positions adds a device-resident delta to every
// position (32-bit wrap-around; source may be the destination). Called on
// the scheduler thread by the prefill and the captured decode loops; enqueue
// on `stream` and return.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throw std::invalid_argument before anything is enqueued.
void fill_i32_positions(const drelix::Tensor& positions, std::int32_t start, cudaStream_t stream);
void offset_i32_positions(const drelix::Tensor& source, const drelix::Tensor& delta,
                          const drelix::Tensor& destination, cudaStream_t stream);

}  // namespace ops
