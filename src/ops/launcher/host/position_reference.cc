// Host backend of the position and scalar operations: the references,
// enqueued on the stream (32-bit wrap-around as on the device).
#include <cstdint>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/position_plan.h"

namespace ops::detail {

namespace {

// Fills, shifts, increments and sets 32-bit integers in device memory, each operation as one work
// item on the stream. Values in tensors are read when the work runs, not when it is enqueued, so
// they reflect the work queued earlier on the same stream.
std::int32_t* i32(const drelix::Tensor& t) { return reinterpret_cast<std::int32_t*>(t.data); }

// Adding as unsigned makes overflow wrap, where a signed overflow would be undefined: 2147483647 +
// 1 gives -2147483648.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

void run_fill_i32_positions(const I32VectorPlan& plan, const drelix::Tensor& positions, cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, p = i32(positions)] {
    // The index is 64-bit, so the sum is too, and the cast then narrows it. A value of 5 with
    // three elements gives 5, 6, 7.
    for (std::int64_t i = 0; i < plan.elements; ++i) p[i] = static_cast<std::int32_t>(plan.value + i);
  }));
}

void run_offset_i32_positions(const I32VectorPlan& plan, const drelix::Tensor& source,
                              const drelix::Tensor& delta, const drelix::Tensor& destination,
                              cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(plan.launch, stream,
                                    [plan, s = i32(source), d = i32(delta), o = i32(destination)] {
                                      // Read once before the loop, so the same offset applies to
                                      // every element even if the destination overlaps the delta.
                                      const std::int32_t offset = *d;
                                      for (std::int64_t i = 0; i < plan.elements; ++i)
                                        o[i] = wrapping_add(s[i], offset);
                                    }));
}

void run_increment_i32_scalar(const I32VectorPlan& plan, const drelix::Tensor& scalar, cudaStream_t stream) {
  // Reads and writes the scalar inside the work item, so increments queued one after another on a
  // stream add up.
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [p = i32(scalar)] { *p = wrapping_add(*p, 1); }));
}

void run_set_i32_scalar(const I32VectorPlan& plan, const drelix::Tensor& destination, cudaStream_t stream) {
  // The value is copied out of the plan at enqueue time and does not depend on the plan's
  // lifetime.
  CUDA_CHECK(host::launch_reference(plan.launch, stream,
                                    [value = plan.value, p = i32(destination)] { *p = value; }));
}

}  // namespace ops::detail
