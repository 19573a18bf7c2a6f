#pragma once
// Device-resident I32 counters that captured graphs read on the device:
// ops::increment_i32_scalar adds 1 (wrap-around), ops::set_i32_scalar stores
// a value. Called on the scheduler thread; enqueue on `stream` and return.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// Throw std::invalid_argument before anything is enqueued.
void increment_i32_scalar(const drelix::Tensor& scalar, cudaStream_t stream);
void set_i32_scalar(const drelix::Tensor& destination, std::int32_t value, cudaStream_t stream);

}  // namespace ops
