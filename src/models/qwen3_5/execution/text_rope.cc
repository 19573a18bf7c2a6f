/*
 * Both entries run the axis-map check before they enqueue a rotation, so a refused mapping throws
 * with the tensors untouched; they differ only in rotating a pair or one tensor.
 */
#include "models/qwen3_5/execution/text_rope.h"

#include <stdexcept>

#include "models/qwen3_5/program/program_config.h"
#include "ops/launcher/rope.h"

namespace drelix::models::qwen3_5::execution {

void check_mrope_axis_mapping(const Tensor& positions, const RopeConfig& rope) {
  if (positions.ne[1] != 3) return;
  // An empty table passes, since there is nothing to compare. Six entries pass only as 0, 1, 2, 0,
  // 1, 2; a table 0, 0, 1, 1, 2, 2 throws at i = 1.
  for (std::size_t i = 0; i < rope.axis_table.size(); ++i) {
    if (rope.axis_table[i] != i % 3) {
      throw std::invalid_argument("text RoPE: this MRoPE axis mapping has no native route");
    }
  }
}

void apply_text_rope(const Tensor& positions, const RopeConfig& rope, const Tensor& query, const Tensor& key,
                     cudaStream_t stream) {
  check_mrope_axis_mapping(positions, rope);
  ops::rope(positions, checked_tensor_dim(rope.rotary_dim), rope.rope_theta, query, key, stream);
}

void apply_text_rope_single(const Tensor& positions, const RopeConfig& rope, const Tensor& tensor,
                            cudaStream_t stream) {
  check_mrope_axis_mapping(positions, rope);
  ops::rope_tensor(positions, checked_tensor_dim(rope.rotary_dim), rope.rope_theta, tensor, stream);
}

}  // namespace drelix::models::qwen3_5::execution
