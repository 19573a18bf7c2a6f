#pragma once
// Launch plans of the position and scalar operations and their backend runs
// (defined by the device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

struct I32VectorPlan {
  std::int64_t elements = 0;
  std::int32_t value = 0;  // fill: the start; set: the value
  KernelLaunch launch;
};

// Requires elements >= 1: grid ceil(n / 256), 256 threads.
I32VectorPlan plan_i32_vector(const char* kernel, std::int64_t elements, std::int32_t value);
// One block of one thread.
I32VectorPlan plan_i32_scalar(const char* kernel, std::int32_t value);

void run_fill_i32_positions(const I32VectorPlan& plan, const drelix::Tensor& positions, cudaStream_t stream);
void run_offset_i32_positions(const I32VectorPlan& plan, const drelix::Tensor& source,
                              const drelix::Tensor& delta, const drelix::Tensor& destination,
                              cudaStream_t stream);
void run_increment_i32_scalar(const I32VectorPlan& plan, const drelix::Tensor& scalar, cudaStream_t stream);
void run_set_i32_scalar(const I32VectorPlan& plan, const drelix::Tensor& destination, cudaStream_t stream);

}  // namespace ops::detail
