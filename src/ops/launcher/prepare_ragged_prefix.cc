/*
 * Checks the seven tensors of a ragged gather against D and W of the source and B of the block,
 * then launches the batched column plan. Shapes are settled before addresses and strides are
 * looked at, and nothing is enqueued until both groups pass.
 */
#include "ops/launcher/prepare_ragged_prefix.h"

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/prepare_ragged_prefix_plan.h"

namespace ops {

void prepare_ragged_prefix(const drelix::Tensor& source, const drelix::Tensor& slots,
                           const drelix::Tensor& starts, const drelix::Tensor& ends,
                           const drelix::Tensor& block, const drelix::Tensor& positions,
                           const drelix::Tensor& lengths, cudaStream_t stream) {
  using drelix::DType;
  const std::int64_t d = source.ne[0];
  const std::int64_t w = source.ne[1];
  const std::int64_t b = block.ne[2];
  // The test uses b before it is known to be positive; the condition below checks b > 0 ahead of
  // the first call.
  const auto lane_vector = [b](const drelix::Tensor& t) {
    return t.dtype == DType::I32 && t.ne[0] == b && t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1 &&
           t.is_contiguous() && t.data != 0;
  };
  // D must be a multiple of 8 because 8 BF16 values fill 16 bytes, so every column is a whole
  // number of 16-byte vectors.
  detail::require(source.dtype == DType::BF16 && block.dtype == DType::BF16 && d > 0 && d % 8 == 0 && w > 0 &&
                      source.ne[2] > 0 && source.ne[3] == 1 && block.ne[0] == d && block.ne[1] == w &&
                      b > 0 && block.ne[3] == 1 && positions.dtype == DType::I32 && positions.ne[0] == w &&
                      positions.ne[1] == b && positions.ne[2] == 1 && positions.ne[3] == 1 &&
                      lane_vector(slots) && lane_vector(starts) && lane_vector(ends) && lane_vector(lengths),
                  "prepare_ragged_prefix: invalid tensor geometry");
  detail::require(source.data != 0 && block.data != 0 && block.is_contiguous() && positions.is_contiguous() &&
                      positions.data != 0 && detail::aligned_dense_columns(source) && block.data % 16 == 0,
                  "prepare_ragged_prefix: tensors must have aligned dense-column storage");
  // B and the source's plane count are passed separately, since the batch need not have as many
  // lanes as the store has slots.
  detail::run_prepare_ragged_prefix(
      detail::plan_column_batch("prepare_ragged_prefix_kernel", d, w, b, source.ne[2]), source, slots, starts,
      ends, block, positions, lengths, stream);
}

}  // namespace ops
