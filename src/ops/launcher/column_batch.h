#pragma once
// Shared by the batched column gathers (scatter_bf16_batch,
// prepare_ragged_prefix): their storage condition and their launch geometry.
//
// The aligned dense-column storage of the batched column gathers: BF16,
// element stride 2 bytes, column and plane strides multiples of 16 bytes,
// data address a multiple of 16 and D a multiple of 8, so every column is a
// whole number of 16-byte chunks. The tensor need not be contiguous.

#include <cstdint>

#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

inline bool aligned_dense_columns(const drelix::Tensor& t) {
  return t.dtype == drelix::DType::BF16 && t.nb[0] == 2 && t.nb[1] % 16 == 0 && t.nb[2] % 16 == 0 &&
         t.data % 16 == 0 && t.ne[0] % 8 == 0;
}

// Geometry of the batched column gathers: D values a column (a multiple of
// 8), W columns a lane, B lanes; grid (W, B, chunk blocks), 128 threads.
struct ColumnBatchPlan {
  std::int64_t d = 0;
  std::int64_t w = 0;
  std::int64_t b = 0;
  std::int64_t planes = 0;  // planes of the slot-indexed tensor
  KernelLaunch launch;
};

// Requires d, w, b >= 1 and d % 8 == 0.
ColumnBatchPlan plan_column_batch(const char* kernel, std::int64_t d, std::int64_t w, std::int64_t b,
                                  std::int64_t planes);

}  // namespace ops::detail
