#include "ops/launcher/scatter.h"

#include <algorithm>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/scatter_plan.h"

namespace ops {

namespace detail {

ScatterPlan plan_scatter(std::int64_t d, std::int64_t columns, std::int64_t targets, std::uint64_t src_data,
                         std::uint64_t dst_data) {
  ScatterPlan plan;
  plan.d = d;
  plan.columns = columns;
  plan.targets = targets;
  plan.launch.grid.x = capped_blocks(columns, 1, kMaxGridX);
  if (d % 8 == 0 && src_data % 16 == 0 && dst_data % 16 == 0) {
    plan.route = ScatterRoute::Bf16x8;
    plan.launch.kernel = "scatter_bf16x8_kernel";
    plan.launch.block.x = 128;
  } else if (d % 2 != 0 || src_data % 4 != 0 || dst_data % 4 != 0) {
    plan.route = ScatterRoute::Scalar;
    plan.launch.kernel = "scatter_scalar_kernel";
    plan.launch.block.x = 256;
  } else {
    plan.route = ScatterRoute::Bf16x2;
    plan.launch.kernel = "scatter_bf16x2_kernel";
    plan.launch.block.x = 256;
  }
  return plan;
}

}  // namespace detail

void scatter(const drelix::Tensor& src, const drelix::Tensor& indices, const drelix::Tensor& dst,
             cudaStream_t stream) {
  using drelix::DType;
  detail::require(src.dtype == DType::BF16 && dst.dtype == DType::BF16 && indices.dtype == DType::I32,
                  "scatter: src/dst must be BF16 and indices must be I32");
  const std::int64_t d = src.ne[0];
  const std::int64_t v = src.ne[1];
  const std::int64_t t = dst.ne[1];
  detail::require(src.ne[2] == 1 && src.ne[3] == 1 && indices.ne[1] == 1 && indices.ne[2] == 1 &&
                      indices.ne[3] == 1 && dst.ne[2] == 1 && dst.ne[3] == 1 && dst.ne[0] == d &&
                      indices.ne[0] == v,
                  "scatter: expected src [D,V], indices [V], dst [D,T]");
  detail::require(d >= 0 && v >= 0 && t >= 0, "scatter: negative dimension");
  if (d == 0 || v == 0) return;
  detail::require(src.is_contiguous() && indices.is_contiguous() && dst.is_contiguous(),
                  "scatter: tensors must be contiguous");
  detail::require(src.data != 0 && indices.data != 0 && dst.data != 0,
                  "scatter: tensor data must be non-null");
  detail::run_scatter(detail::plan_scatter(d, v, t, src.data, dst.data), src, indices, dst, stream);
}

void scatter_bf16_batch(const drelix::Tensor& src, const drelix::Tensor& slots, const drelix::Tensor& counts,
                        const drelix::Tensor& dst, cudaStream_t stream) {
  using drelix::DType;
  const std::int64_t d = src.ne[0];
  const std::int64_t w = src.ne[1];
  const std::int64_t b = src.ne[2];
  const std::int64_t c = dst.ne[2];
  const auto lane_vector = [b](const drelix::Tensor& t) {
    return t.dtype == DType::I32 && t.ne[0] == b && t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1;
  };
  detail::require(src.dtype == DType::BF16 && dst.dtype == DType::BF16 && d > 0 && d % 8 == 0 && w > 0 &&
                      b > 0 && src.ne[3] == 1 && dst.ne[0] == d && dst.ne[1] == w && c > 0 &&
                      dst.ne[3] == 1 && lane_vector(slots) && lane_vector(counts),
                  "scatter_bf16_batch: invalid [D,W,B] to [D,W,C] geometry");
  detail::require(src.is_contiguous() && slots.is_contiguous() && counts.is_contiguous() && src.data != 0 &&
                      slots.data != 0 && counts.data != 0 && dst.data != 0 &&
                      detail::aligned_dense_columns(dst) && src.data % 16 == 0 && dst.data % 16 == 0,
                  "scatter_bf16_batch: tensors must have aligned dense-column storage");
  detail::run_scatter_bf16_batch(detail::plan_column_batch("scatter_bf16_batch_kernel", d, w, b, c), src,
                                 slots, counts, dst, stream);
}

}  // namespace ops
