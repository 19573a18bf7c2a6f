/*
 * Plans and launches the kernels that fill or shift a vector of I32 positions. Both entries put
 * their operands through one shared vector test, add their own range, shape or aliasing rules, and
 * then pass a plan with the element count and a start value to the backend run.
 */
#include "ops/launcher/position.h"

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/position_plan.h"

namespace ops {

namespace detail {

I32VectorPlan plan_i32_vector(const char* kernel, std::int64_t elements, std::int32_t value) {
  I32VectorPlan plan;
  plan.elements = elements;
  plan.value = value;
  plan.launch.kernel = kernel;
  // One thread per element, so 1000 positions take 4 blocks of 256.
  plan.launch.grid.x = capped_blocks(elements, 256, kMaxGridX);
  plan.launch.block.x = 256;
  return plan;
}

// Sets no grid or block, leaving the plan's defaults for the single element.
I32VectorPlan plan_i32_scalar(const char* kernel, std::int32_t value) {
  I32VectorPlan plan;
  plan.elements = 1;
  plan.value = value;
  plan.launch.kernel = kernel;
  return plan;
}

namespace {

// Empty vectors fail here, so unlike layer_norm these entries reject zero elements with an
// exception.
bool i32_vector(const drelix::Tensor& t) {
  return t.dtype == drelix::DType::I32 && t.ne[0] > 0 && t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1 &&
         t.is_contiguous() && t.data != 0;
}

}  // namespace

}  // namespace detail

void fill_i32_positions(const drelix::Tensor& positions, std::int32_t start, cudaStream_t stream) {
  detail::require(detail::i32_vector(positions),
                  "fill_i32_positions positions must be a non-empty contiguous I32 vector");
  const std::int64_t n = positions.ne[0];
  // n is 64-bit, so the sum cannot wrap. From start 2147483640, 7 positions pass and end at
  // 2147483646, while 8 are refused.
  detail::require(start >= 0 && start + n <= 2147483647LL,
                  "fill_i32_positions: range is outside non-negative I32");
  detail::run_fill_i32_positions(detail::plan_i32_vector("fill_i32_positions_kernel", n, start), positions,
                                 stream);
}

void offset_i32_positions(const drelix::Tensor& source, const drelix::Tensor& delta,
                          const drelix::Tensor& destination, cudaStream_t stream) {
  detail::require(detail::i32_vector(source),
                  "offset_i32_positions source must be a non-empty contiguous I32 vector");
  detail::require(detail::i32_vector(delta),
                  "offset_i32_positions delta must be a non-empty contiguous I32 vector");
  detail::require(delta.ne[0] == 1, "offset_i32_positions delta must be an I32 scalar");
  detail::require(detail::i32_vector(destination),
                  "offset_i32_positions destination must be a non-empty contiguous I32 vector");
  detail::require(destination.ne[0] == source.ne[0],
                  "offset_i32_positions: source and destination shapes differ");
  // The delta is read while positions are written, so sharing its address could change it part way
  // through.
  detail::require(destination.data != delta.data, "offset_i32_positions: delta must not alias destination");
  // The delta lives on the device and is passed as a tensor, so the plan's value is just 0.
  detail::run_offset_i32_positions(detail::plan_i32_vector("offset_i32_positions_kernel", source.ne[0], 0),
                                   source, delta, destination, stream);
}

}  // namespace ops
